#pragma once

// Two computers on one machine for the end-to-end tests and the road benchmark: each has a home
// and a mail-store profile of its own and runs the real program as a child process, driven by an
// unattended script (app/Unattended.h); items are made and read with the `mailstore` command.
// The mail travels through a local post office or through real servers on loopback (Dovecot and
// an SMTP server, tests/mailstore/MailServers.h). B's own store is a vdir store (a directory of
// .ics, .vcf and Maildir files in its home, Computer::vdir) when QUORVEL_E2E_STORE is "vdir";
// A always keeps the SQLite store.

#include "support/MailServers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <memory>

namespace e2e {

enum class Transport { PostOffice, Servers };

inline const QString Calendar = QStringLiteral("Personal Folders/Calendar");
// Where B keeps A's calendar once it has accepted the share.
inline const QString BensCalendar = Calendar + QStringLiteral("/Anna's Calendar");

// The entry id of the item with this subject in a folder listing (Computer::items), or empty.
inline QString findSubject(const QMap<QString, QString> &items, const QString &subject)
{
    for (auto it = items.begin(); it != items.end(); ++it)
        if (it.value() == subject)
            return it.key();
    return {};
}

// What a `mailstore` command printed: its tab-separated lines.
struct Output {
    int exitCode = -1;
    QList<QStringList> rows;
    QString error;
};

// Runs a command-line tool to its end (at most a minute) in `environment`: its tab-separated lines.
[[nodiscard]] inline Output runTool(const QString &program, const QStringList &args,
                                    const QProcessEnvironment &environment)
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(program, args);
    Output out;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        out.error = QStringLiteral("%1 %2 did not end").arg(program, args.join(u' '));
        return out;
    }
    out.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    out.error = QString::fromUtf8(p.readAllStandardError()).trimmed();
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n'))
        if (!line.isEmpty())
            out.rows.append(line.split(u'\t'));
    return out;
}

class Computer {
public:
    Computer(QString name, QString address, const QString &root)
        : m_name(std::move(name)), m_address(std::move(address)), m_home(root + u'/' + m_name)
    {
        for (const char *sub : {"", "/.config", "/.cache", "/run", "/.local/share"})
            QDir().mkpath(m_home + QLatin1String(sub));
        QFile::setPermissions(m_home + QStringLiteral("/run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ~Computer() { stop(); }
    Computer(const Computer &) = delete;
    Computer &operator=(const Computer &) = delete;

    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] const QString &address() const { return m_address; }
    [[nodiscard]] const QString &home() const { return m_home; }
    [[nodiscard]] QString profile() const { return m_home + QStringLiteral("/profile"); }
    // The directory of the profile's own store when it is a vdir store (see init).
    [[nodiscard]] QString vdir() const { return m_home + QStringLiteral("/vdir"); }
    [[nodiscard]] QString settingsDir() const
    {
        return m_home + QStringLiteral("/.local/share/Drumel/Quorvel for Outlook");
    }
    [[nodiscard]] QString inboxDir() const { return settingsDir() + QStringLiteral("/Inbox"); }
    // Whether the computer's programs reach the session bus the test runs in (its Secret Service,
    // for the calendar service's password), or none at all (the default: no Secret Service of
    // the machine is ever asked).
    enum class SessionBus { None, TheTests };
    void setSessionBus(SessionBus bus) { m_bus = bus; }

    // What the program printed on standard error so far (its messages and Qt's).
    [[nodiscard]] const QString &said() const { return m_said; }

    // Runs `mailstore` on this computer's profile; at most a minute.
    [[nodiscard]] Output mailstore(const QStringList &args) const
    {
        return runTool(QStringLiteral(MAILSTORE_PROGRAM),
                       QStringList{"--profile", profile()} + args, environment());
    }

    // Entry id to subject of every item of a folder; empty when the folder cannot be listed.
    [[nodiscard]] QMap<QString, QString> items(const QString &folder) const
    {
        QMap<QString, QString> found;
        for (const QStringList &row : mailstore({"list", "--folder", folder}).rows)
            if (row.size() >= 3)
                found.insert(row.at(0), row.at(2));
        return found;
    }

    // How many item files of packages the program has looked at since it started: the import
    // shows a status text after each, whether the item was written or left as the rights say.
    [[nodiscard]] int importedItems() const
    {
        return int(m_said.count(QStringLiteral("Quorvel: status: Items last imported on")));
    }

    // True when no package waits in the work folder: what arrived has been imported.
    [[nodiscard]] bool inboxSettled() const
    {
        return QDir(inboxDir())
            .entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)
            .isEmpty();
    }

    // Whether this run keeps the default send/receive interval of a profile with mail servers:
    // QUORVEL_E2E_INTERVAL is "default" (else they poll every second).
    [[nodiscard]] static bool defaultInterval()
    {
        return qgetenv("QUORVEL_E2E_INTERVAL") == "default";
    }

    // Makes the profile: the post office at `postOffice`, or the servers' SMTP and IMAP with this
    // computer's user and a password command that reads a file (polling every second, see
    // defaultInterval). OwnStore::Vdir: its own store is
    // a vdir store in vdir().
    enum class OwnStore { Sqlite, Vdir };
    [[nodiscard]] Output init(Transport transport, const QString &postOffice,
                              const mailservers::MailServers *servers,
                              OwnStore store = OwnStore::Sqlite) const
    {
        QStringList args{"init", "--address", m_address, "--name", m_name};
        if (store == OwnStore::Vdir)
            args << "--vdir" << vdir();
        if (transport == Transport::PostOffice) {
            args << "--post-office" << postOffice;
        } else {
            const QString secret = m_home + QStringLiteral("/password");
            QFile file(secret);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(mailservers::Password + '\n') != mailservers::Password.size() + 1)
                qFatal("cannot write %s", qPrintable(secret));
            args << "--smtp" << servers->smtpUrl() << "--imap" << servers->imapUrl() << "--user"
                 << m_name << "--password-command" << QStringLiteral("cat '%1'").arg(secret);
            // A poll every second, unless the run keeps the profile's own interval (a minute),
            // where only IDLE brings mail in quickly.
            if (!defaultInterval())
                args << "--interval"
                     << "1";
        }
        return mailstore(args);
    }

    // Starts the program with these unattended steps (tab-separated lines, see Unattended.h);
    // `crashAt` arms a crash point ("<name>" or "<name>=<n>", platform/CrashPoints.h).
    void start(const QStringList &script, const QString &crashAt = {})
    {
        stop();
        const QString scriptFile = m_home + QStringLiteral("/unattended.txt");
        QFile file(scriptFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write((script.join(u'\n') + u'\n').toUtf8()) < 0)
            qFatal("cannot write %s", qPrintable(scriptFile));
        file.close();
        m_said.clear();
        m_program = std::make_unique<QProcess>();
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("QUORVEL_UNATTENDED"), scriptFile);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!crashAt.isEmpty())
            env.insert(QStringLiteral("QUORVEL_CRASH_AT"), crashAt);
        m_program->setProcessEnvironment(env);
        // Should the test die, its programs end with it.
        m_program->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        QObject::connect(
            m_program.get(), &QProcess::readyReadStandardError, m_program.get(),
            [this] { m_said += QString::fromUtf8(m_program->readAllStandardError()); });
        m_program->start(QStringLiteral(QUORVEL_PROGRAM), {});
    }

    // True once the program has run its script and waits for work.
    [[nodiscard]] bool ready() const { return m_said.contains(QStringLiteral("Quorvel: ready")); }
    [[nodiscard]] bool running() const
    {
        return m_program && m_program->state() != QProcess::NotRunning;
    }

    // Ends the program at once (SIGKILL), as a crash or a frozen program's kill would, and waits
    // for it.
    void kill()
    {
        if (!m_program)
            return;
        m_program->kill();
        m_program->waitForFinished();
        m_said += QString::fromUtf8(m_program->readAllStandardError());
        m_program.reset();
    }

    // Ends the program as the desktop session does (SIGTERM) and waits for it.
    void stop()
    {
        if (!m_program)
            return;
        if (m_program->state() != QProcess::NotRunning) {
            m_program->terminate();
            if (!m_program->waitForFinished(20000)) {
                m_program->kill();
                m_program->waitForFinished();
            }
        }
        m_said += QString::fromUtf8(m_program->readAllStandardError());
        m_program.reset();
    }

private:
    [[nodiscard]] QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home + QStringLiteral("/run"));
        env.insert(QStringLiteral("MAILSTORE_PROFILE"), profile());
        if (m_bus == SessionBus::None)
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=/nonexistent/quorvel-test-bus"));
        return env;
    }

    QString m_name;
    QString m_address;
    QString m_home;
    QString m_said;
    SessionBus m_bus = SessionBus::None;
    std::unique_ptr<QProcess> m_program;
};

// Anna (A) and Ben (B) with their mail between them, ready to start their programs.
class TwoComputers {
    // Declared first, so they outlive the programs that use them.
    QTemporaryDir m_dir;
    mailservers::MailServers m_servers;
    Transport m_transport = Transport::PostOffice;

public:
    // Why the computers could not be made ready, or nothing. `skipped` is set when the servers
    // are not installed.
    // Whose own store is a vdir store: B's when the run says so (bInVdir), or both.
    enum class VdirStores { AsTheRunSays, Both };
    [[nodiscard]] QString prepare(Transport transport, bool *skipped,
                                  VdirStores vdirStores = VdirStores::AsTheRunSays)
    {
        *skipped = false;
        m_transport = transport;
        if (!m_dir.isValid())
            return QStringLiteral("no temporary directory");
        if (transport == Transport::Servers) {
            const auto started = m_servers.start();
            if (started.outcome != mailservers::MailServers::Outcome::Started) {
                *skipped = started.outcome == mailservers::MailServers::Outcome::Missing;
                return started.why;
            }
        }
        const QString domain = transport == Transport::PostOffice ? QStringLiteral("@demo.test")
                                                                  : QStringLiteral("@example.test");
        a = std::make_unique<Computer>(QStringLiteral("anna"), "anna" + domain, m_dir.path());
        b = std::make_unique<Computer>(QStringLiteral("ben"), "ben" + domain, m_dir.path());
        for (Computer *c : {a.get(), b.get()}) {
            const bool vdir = vdirStores == VdirStores::Both || (c == b.get() && bInVdir());
            const Output made =
                c->init(transport, m_dir.filePath("post-office"), &m_servers,
                        vdir ? Computer::OwnStore::Vdir : Computer::OwnStore::Sqlite);
            if (made.exitCode != 0)
                return QStringLiteral("mailstore init for %1: %2").arg(c->name(), made.error);
        }
        return {};
    }

    // Whether this run gives B a vdir store: QUORVEL_E2E_STORE is "vdir".
    [[nodiscard]] static bool bInVdir() { return qgetenv("QUORVEL_E2E_STORE") == "vdir"; }

    // The post office's directory (one Maildir per address).
    [[nodiscard]] QString postOffice() const { return m_dir.filePath("post-office"); }

    // A directory of this run's own, for what a test keeps.
    [[nodiscard]] QString scratch(const QString &name) const { return m_dir.filePath(name); }

    // The directories where mail to `c` lies until its program takes it: its post-office Maildir's
    // new/, or its server Maildir's new/ and cur/ (where Dovecot moves what a session has seen).
    [[nodiscard]] QStringList drop(const Computer &c) const
    {
        if (m_transport == Transport::PostOffice)
            return {postOffice() + u'/' + c.address() + QStringLiteral("/new")};
        const QString box = m_servers.maildir(c.name());
        return {box + QStringLiteral("/new"), box + QStringLiteral("/cur")};
    }

    // True when no mail to `c` waits on its drop.
    [[nodiscard]] bool dropEmpty(const Computer &c) const
    {
        for (const QString &directory : drop(c))
            if (!QDir(directory).entryList(QDir::Files).isEmpty())
                return false;
        return true;
    }

    std::unique_ptr<Computer> a;
    std::unique_ptr<Computer> b;
};

// The steps of a share line: the folder, the address and the rights Modify, Read, Write.
inline QString shareLine(const QString &folder, const QString &address, const char *modify,
                         const char *read, const char *write)
{
    return QStringList{"share", folder, address, modify, read, write}.join(u'\t');
}

} // namespace e2e
