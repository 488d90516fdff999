#pragma once

// Real mail servers for a test, on loopback only: Dovecot (IMAP, users from a passwd-file, one
// Maildir each) and tests/servers/smtp_to_maildir.py (aiosmtpd), which delivers into Dovecot's
// Maildirs. Both run as children of the test, on ports free at the time, and end with it: stop()
// (also from the destructor), and a parent-death signal should the test itself die.
// Started with Logins::PasswordOrOAuth2, both also take OAuth2 access tokens (SASL XOAUTH2 and
// OAUTHBEARER): the ones setTokens() lists, which Dovecot learns from
// tests/servers/token_introspection.py (RFC 7662) and the SMTP server reads itself.

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// Skips a test when the servers of `start` (a MailServers::Start) are not installed, fails it
// when they would not start.
#define REQUIRE_MAIL_SERVERS(start)                                                                \
    do {                                                                                           \
        if ((start).outcome == mailservers::MailServers::Outcome::Missing)                         \
            QSKIP(qPrintable((start).why));                                                        \
        QVERIFY2((start).outcome == mailservers::MailServers::Outcome::Started,                    \
                 qPrintable((start).why));                                                         \
    } while (false)

namespace mailservers {

// Ends a child process of the test (SIGTERM, then SIGKILL after 10 s) and waits for it.
inline void endChild(std::unique_ptr<QProcess> &process)
{
    if (!process)
        return;
    process->terminate();
    if (!process->waitForFinished(10000)) {
        process->kill();
        process->waitForFinished();
    }
    process.reset();
}

// The users every server knows, all with this password.
inline const QStringList Users{QStringLiteral("anna"), QStringLiteral("ben")};
inline const QByteArray Password = "Tulip-s3cret-4711";

class MailServers {
public:
    enum class Outcome { Started, Missing, Failed };
    struct Start {
        Outcome outcome = Outcome::Failed;
        QString why; // what is missing or what failed
    };

    enum class Logins {
        Password,         // PLAIN and LOGIN with the users' password
        PasswordOrOAuth2, // also XOAUTH2 and OAUTHBEARER with a token of setTokens()
    };

    MailServers() = default;
    ~MailServers() { stop(); }
    MailServers(const MailServers &) = delete;
    MailServers &operator=(const MailServers &) = delete;

    // Starts both servers in a new temporary directory. Missing: a program is not installed.
    [[nodiscard]] Start start(Logins logins = Logins::Password)
    {
        const QString dovecot = QStandardPaths::findExecutable(
            QStringLiteral("dovecot"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                        QStringLiteral("/usr/local/sbin")});
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        const QString python = pythonWithAiosmtpd();
        if (dovecot.isEmpty() || python.isEmpty() || openssl.isEmpty())
            return {Outcome::Missing,
                    QStringLiteral("Dovecot, Python's aiosmtpd or openssl is not installed "
                                   "(scripts/install-deps installs dovecot-imapd, "
                                   "python3-aiosmtpd and openssl)")};
        m_dir = std::make_unique<QTemporaryDir>();
        if (!m_dir->isValid())
            return {Outcome::Failed, QStringLiteral("no temporary directory")};
        if (const QString why = prepare(openssl); !why.isEmpty())
            return {Outcome::Failed, why};
        if (logins == Logins::PasswordOrOAuth2)
            if (const QString why = startIntrospection(python); !why.isEmpty())
                return {Outcome::Failed, why};
        // A port found free may be taken before Dovecot binds it: then try other ports.
        QString why;
        for (int attempt = 0; attempt < 3 && !m_dovecot; ++attempt)
            why = startDovecot(dovecot);
        if (!m_dovecot)
            return {Outcome::Failed, why};
        why = startSmtp(python);
        if (!why.isEmpty())
            return {Outcome::Failed, why};
        return {Outcome::Started, {}};
    }

    // Ends both servers and waits for them.
    void stop()
    {
        end(m_smtp);
        end(m_dovecot);
        end(m_introspection);
    }

    // Ends Dovecot alone (a server gone away); its mail stays.
    void stopImap() { end(m_dovecot); }
    // Starts Dovecot again on the same ports, with `extraConfig` added to its configuration
    // ("imap_capability = IMAP4rev1" for a server that offers less). Returns why it failed, or
    // nothing.
    [[nodiscard]] QString restartImap(const QString &extraConfig = {})
    {
        end(m_dovecot);
        const QString dovecot = QStandardPaths::findExecutable(
            QStringLiteral("dovecot"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                        QStringLiteral("/usr/local/sbin")});
        return startDovecot(dovecot, Ports::Keep, extraConfig);
    }

    [[nodiscard]] bool running() const { return m_smtp && m_dovecot; }

    // Logins::PasswordOrOAuth2: the access tokens both servers take from now on, each for its
    // user (token, user); every other token is refused, also one listed before.
    void setTokens(const QList<std::pair<QByteArray, QString>> &tokens) const
    {
        QByteArray lines;
        for (const auto &[token, user] : tokens)
            lines += token + ' ' + user.toUtf8() + '\n';
        // Renamed over the old one, so that a server never reads half a file or none.
        const QString path = tokensPath();
        const QString next = path + QStringLiteral(".new");
        if (!write(next, lines) ||
            ::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()) != 0)
            qFatal("cannot write %s", qPrintable(path));
    }

    // Logins::PasswordOrOAuth2: how many tokens Dovecot asked the introspection endpoint about.
    [[nodiscard]] int introspections() const
    {
        QFile log(tokensPath() + QStringLiteral(".requests"));
        return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : 0;
    }

    // Plain-text URLs (the servers offer no STARTTLS on SMTP, a certificate nobody trusts on IMAP).
    [[nodiscard]] QString smtpUrl() const { return url("smtp", m_smtpPort) + "/?tls=none"; }
    [[nodiscard]] QString imapUrl() const { return url("imap", m_imapPort) + "/?tls=none"; }
    [[nodiscard]] quint16 smtpPort() const { return m_smtpPort; }
    [[nodiscard]] quint16 imapPort() const { return m_imapPort; }
    [[nodiscard]] quint16 imapsPort() const { return m_imapsPort; }
    [[nodiscard]] static QString url(const char *scheme, quint16 port)
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port);
    }

    // The message files in a user's INBOX on the server.
    [[nodiscard]] QStringList inbox(const QString &user) const
    {
        QStringList files;
        for (const char *sub : {"new", "cur"}) {
            const QDir dir(maildir(user) + u'/' + QLatin1String(sub));
            for (const QString &name : dir.entryList(QDir::Files))
                files.append(dir.filePath(name));
        }
        return files;
    }

    // Puts mail straight into a user's INBOX, or into the folder `folder` (see createFolder), as
    // the SMTP server or a server-side filter delivers it.
    void deliver(const QString &user, const QByteArray &raw, const QString &folder = {}) const
    {
        static int counter = 0;
        const QString box = folderDir(user, folder);
        const QString name =
            QStringLiteral("%1.Q%2.test").arg(QDateTime::currentMSecsSinceEpoch()).arg(++counter);
        const QString temporary = box + QStringLiteral("/tmp/") + name;
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly) || file.write(raw) != raw.size())
            qFatal("cannot write %s", qPrintable(temporary));
        file.close();
        giveToMailUser(temporary);
        if (!QFile::rename(temporary, box + QStringLiteral("/new/") + name))
            qFatal("cannot deliver %s", qPrintable(temporary));
    }

    // Puts a message into a user's INBOX as another mail program left it: seen by it, with the
    // Maildir flags `flags` ("S" seen, "F" flagged, "T" marked deleted, in that order of letters).
    void place(const QString &user, const QByteArray &raw, const QByteArray &flags) const
    {
        static int counter = 0;
        const QString name = QStringLiteral("%1.P%2.elsewhere:2,%3")
                                 .arg(QDateTime::currentMSecsSinceEpoch())
                                 .arg(++counter)
                                 .arg(QString::fromLatin1(flags));
        const QString temporary = maildir(user) + QStringLiteral("/tmp/") + name;
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly) || file.write(raw) != raw.size())
            qFatal("cannot write %s", qPrintable(temporary));
        file.close();
        giveToMailUser(temporary);
        if (!QFile::rename(temporary, maildir(user) + QStringLiteral("/cur/") + name))
            qFatal("cannot place %s", qPrintable(temporary));
    }

    // The message files of a user's folder `name` (a Maildir++ folder ".name"), or of INBOX.
    [[nodiscard]] QStringList folder(const QString &user, const QString &name) const
    {
        QStringList files;
        for (const char *sub : {"new", "cur"}) {
            const QDir dir(folderDir(user, name) + u'/' + QLatin1String(sub));
            for (const QString &entry : dir.entryList(QDir::Files))
                files.append(dir.filePath(entry));
        }
        return files;
    }

    // The messages of INBOX by their Maildir base name, each with its flags ("" for none, also
    // while it waits in new/): what another mail program sees of them.
    [[nodiscard]] QMap<QString, QString> inboxFlags(const QString &user) const
    {
        QMap<QString, QString> flags;
        for (const QString &path : inbox(user)) {
            const QString name = QFileInfo(path).fileName();
            const qsizetype info = name.indexOf(QStringLiteral(":2,"));
            flags.insert(info < 0 ? name : name.left(info),
                         info < 0 ? QString() : name.mid(info + 3));
        }
        return flags;
    }

    // Makes Dovecot number a user's INBOX anew under another UIDVALIDITY, as a server does when
    // a mailbox is restored or rebuilt: its UID list and indexes are replaced.
    void renumberInbox(const QString &user) const
    {
        const QDir box(maildir(user));
        QFile list(box.filePath(QStringLiteral("dovecot-uidlist")));
        quint64 validity = 0;
        if (list.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> header = list.readLine().split(' ');
            for (const QByteArray &field : header)
                if (field.startsWith('V'))
                    validity = field.mid(1).toULongLong();
            list.close();
        }
        for (const QString &index : box.entryList({QStringLiteral("dovecot.index*")}, QDir::Files))
            QFile::remove(box.filePath(index));
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            list.write(QStringLiteral("3 V%1 N1 G%2\n")
                           .arg(validity + 1000)
                           .arg(QStringLiteral("0123456789abcdef0123456789abcdef"))
                           .toLatin1()) < 0)
            qFatal("cannot renumber %s", qPrintable(box.path()));
        list.close();
        giveToMailUser(list.fileName());
    }

    // While on, the SMTP server answers every message with "451 try again later".
    void setSmtpDeferring(bool on) const
    {
        const QString flag = dir() + QStringLiteral("/smtp-defer");
        if (on) {
            QFile file(flag);
            if (!file.open(QIODevice::WriteOnly))
                qFatal("cannot write %s", qPrintable(flag));
        } else {
            QFile::remove(flag);
        }
    }

    // Makes the folder `folder` (a plain name) of a user, as Dovecot keeps it: the Maildir
    // "<INBOX>/.<folder>".
    void createFolder(const QString &user, const QString &folder) const
    {
        for (const char *sub : {"", "/tmp", "/new", "/cur"}) {
            const QString path = folderDir(user, folder) + QLatin1String(sub);
            if (!QDir().mkpath(path))
                qFatal("cannot create %s", qPrintable(path));
            giveToMailUser(path);
        }
    }

    // Empties every user's INBOX and other folders.
    void clear() const
    {
        for (const QString &user : Users) {
            for (const QString &file : inbox(user))
                QFile::remove(file);
            const QDir box(maildir(user));
            for (const QString &sub : box.entryList(
                     {QStringLiteral(".*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
                QDir(box.filePath(sub)).removeRecursively();
        }
    }

    // A port of 127.0.0.1 on which nothing listens (just now).
    [[nodiscard]] static quint16 freePort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            qFatal("no free port on 127.0.0.1");
        return probe.serverPort();
    }

    // A user's Maildir (its INBOX): the SMTP server delivers into new/, Dovecot moves what it has
    // seen into cur/ and removes what is expunged.
    [[nodiscard]] QString maildir(const QString &user) const
    {
        return dir() + QStringLiteral("/mail/") + user;
    }

private:
    enum class Ports { New, Keep };

    [[nodiscard]] QString dir() const { return m_dir->path(); }
    [[nodiscard]] QString folderDir(const QString &user, const QString &folder) const
    {
        return folder.isEmpty() ? maildir(user) : maildir(user) + QStringLiteral("/.") + folder;
    }

    static void end(std::unique_ptr<QProcess> &server) { endChild(server); }
    [[nodiscard]] static QString serversDir()
    {
        return QStringLiteral(QUORVEL_TEST_DATA "/../servers");
    }

    // As root, Dovecot will not give mail to uid 0: the mail belongs to "nobody" then.
    void giveToMailUser(const QString &path) const
    {
        if (::geteuid() == 0 && ::chown(QFile::encodeName(path).constData(), m_mailUid, m_mailGid))
            qFatal("cannot give %s to the mail user", qPrintable(path));
    }

    // Users, Maildirs and the certificate. Returns why it failed, or nothing.
    [[nodiscard]] QString prepare(const QString &openssl)
    {
        QString internalUser;
        QString internalGroup;
        QString loginUser;
        if (::geteuid() == 0) {
            if (!::getpwnam("dovenull") || !::getpwnam("dovecot"))
                return QStringLiteral("the users dovenull and dovecot are needed");
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody)
                return QStringLiteral("the user nobody is needed");
            m_mailUid = nobody->pw_uid;
            m_mailGid = nobody->pw_gid;
            internalUser = internalGroup = QStringLiteral("dovecot");
            loginUser = QStringLiteral("dovenull");
            // "nobody" must reach its Maildirs inside the test's directory.
            QFile::setPermissions(dir(),
                                  QFile::permissions(dir()) | QFile::ExeGroup | QFile::ExeOther);
        } else {
            // Unprivileged, Dovecot runs every part of itself as the current user.
            const passwd *me = ::getpwuid(::geteuid());
            if (!me)
                return QStringLiteral("the current user has no name");
            m_mailUid = me->pw_uid;
            internalUser = loginUser = QString::fromLocal8Bit(me->pw_name);
            const group *myGroup = ::getgrgid(::getegid());
            if (!myGroup)
                return QStringLiteral("the current group has no name");
            m_mailGid = myGroup->gr_gid;
            internalGroup = QString::fromLocal8Bit(myGroup->gr_name);
        }
        QByteArray passwd;
        for (const QString &user : Users) {
            for (const char *sub : {"", "/tmp", "/new", "/cur"}) {
                const QString path = maildir(user) + QLatin1String(sub);
                if (!QDir().mkpath(path))
                    return QStringLiteral("cannot create %1").arg(path);
                giveToMailUser(path);
            }
            passwd += QStringLiteral("%1:{PLAIN}%2:%3:%4::%5::\n")
                          .arg(user, QString::fromUtf8(Password))
                          .arg(m_mailUid)
                          .arg(m_mailGid)
                          .arg(maildir(user))
                          .toUtf8();
        }
        giveToMailUser(dir() + QStringLiteral("/mail"));
        if (!write(dir() + QStringLiteral("/passwd"), passwd))
            return QStringLiteral("cannot write the passwd file");
        m_settings = {{"DIR", dir()},
                      {"INTERNAL_USER", internalUser},
                      {"INTERNAL_GROUP", internalGroup},
                      {"LOGIN_USER", loginUser}};

        QProcess certificate;
        certificate.setProcessChannelMode(QProcess::MergedChannels);
        certificate.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                    "/CN=quorvel-test.invalid", "-keyout", dir() + "/key.pem",
                                    "-out", dir() + "/cert.pem"});
        if (!certificate.waitForFinished(60000) || certificate.exitCode() != 0)
            return QStringLiteral("openssl cannot make a certificate: %1")
                .arg(QString::fromLocal8Bit(certificate.readAll()));
        return {};
    }

    [[nodiscard]] QString startDovecot(const QString &program, Ports ports = Ports::New,
                                       const QString &extraConfig = {})
    {
        if (ports == Ports::New) {
            m_imapPort = freePort();
            m_imapsPort = freePort();
        }
        QFile in(serversDir() + QStringLiteral("/dovecot.conf.in"));
        if (!in.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read %1").arg(in.fileName());
        QString conf = QString::fromUtf8(in.readAll());
        auto settings = m_settings;
        settings.append({"IMAP_PORT", QString::number(m_imapPort)});
        settings.append({"IMAPS_PORT", QString::number(m_imapsPort)});
        for (const auto &[name, value] : settings)
            conf.replace(QStringLiteral("@%1@").arg(QLatin1String(name)), value);
        conf += extraConfig + u'\n';
        const QString confPath = dir() + QStringLiteral("/dovecot.conf");
        if (!write(confPath, conf.toUtf8()))
            return QStringLiteral("cannot write %1").arg(confPath);
        QFile::remove(dir() + QStringLiteral("/dovecot.log"));

        auto process = child();
        process->start(program, {QStringLiteral("-F"), QStringLiteral("-c"), confPath});
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            // Waiting for it to end paces the loop; ending here means it could not start.
            if (process->state() == QProcess::NotRunning || process->waitForFinished(50)) {
                QFile log(dir() + QStringLiteral("/dovecot.log"));
                (void)log.open(QIODevice::ReadOnly);
                return QStringLiteral("Dovecot did not start: %1 %2")
                    .arg(QString::fromLocal8Bit(process->readAll()),
                         QString::fromLocal8Bit(log.readAll()));
            }
            if (accepts(m_imapPort) && accepts(m_imapsPort)) {
                m_dovecot = std::move(process);
                return {};
            }
        }
        return QStringLiteral("Dovecot did not listen within 30 seconds");
    }

    [[nodiscard]] QString tokensPath() const { return dir() + QStringLiteral("/tokens"); }

    [[nodiscard]] QString startSmtp(const QString &python)
    {
        QStringList arguments{serversDir() + QStringLiteral("/smtp_to_maildir.py"),
                              QStringLiteral("--users"), dir() + QStringLiteral("/passwd"),
                              QStringLiteral("--mail"), dir() + QStringLiteral("/mail")};
        if (m_introspection)
            arguments << QStringLiteral("--tokens") << tokensPath();
        arguments << QStringLiteral("--defer-file") << dir() + QStringLiteral("/smtp-defer");
        return startListening(python, arguments, QStringLiteral("the SMTP server"), m_smtp,
                              m_smtpPort);
    }

    // The introspection endpoint and the oauth2 passdb that Dovecot's configuration includes.
    [[nodiscard]] QString startIntrospection(const QString &python)
    {
        setTokens({});
        quint16 port = 0;
        if (const QString why = startListening(
                python,
                {serversDir() + QStringLiteral("/token_introspection.py"),
                 QStringLiteral("--tokens"), tokensPath()},
                QStringLiteral("the token introspection endpoint"), m_introspection, port);
            !why.isEmpty())
            return why;
        const QString passdb = dir() + QStringLiteral("/oauth2-passdb.conf");
        const bool written =
            write(passdb, QStringLiteral("introspection_mode = post\n"
                                         "introspection_url = http://127.0.0.1:%1/introspect\n"
                                         "force_introspection = yes\n"
                                         "username_attribute = username\n"
                                         "active_attribute = active\n"
                                         "active_value = true\n"
                                         "timeout_msecs = 10000\n")
                              .arg(port)
                              .toUtf8()) &&
            write(dir() + QStringLiteral("/oauth2.conf"),
                  QStringLiteral("auth_mechanisms = plain login xoauth2 oauthbearer\n"
                                 "passdb {\n"
                                 "  driver = oauth2\n"
                                 "  mechanisms = xoauth2 oauthbearer\n"
                                 "  args = %1\n"
                                 "}\n")
                      .arg(passdb)
                      .toUtf8());
        return written ? QString() : QStringLiteral("cannot write the oauth2 passdb");
    }

    // Starts a server script that prints "listening PORT" once it listens.
    [[nodiscard]] static QString startListening(const QString &python, const QStringList &arguments,
                                                const QString &what,
                                                std::unique_ptr<QProcess> &server, quint16 &port)
    {
        auto process = child();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(python, arguments);
        const QDeadlineTimer deadline(30000);
        while (!process->canReadLine() && process->state() != QProcess::NotRunning &&
               !deadline.hasExpired())
            process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        const QByteArray line = process->readLine().trimmed();
        if (!line.startsWith("listening "))
            return QStringLiteral("%1 did not start (%2)").arg(what, QString::fromUtf8(line));
        port = quint16(line.mid(10).toUInt());
        server = std::move(process);
        return {};
    }

    // A server process that gets SIGTERM should the test die without stopping it.
    [[nodiscard]] static std::unique_ptr<QProcess> child()
    {
        auto process = std::make_unique<QProcess>();
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        return process;
    }

    [[nodiscard]] static bool accepts(quint16 port)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(1000);
    }

    [[nodiscard]] static bool write(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    // A Python 3 that can import aiosmtpd (Debian's package installs it for /usr/bin/python3,
    // which need not be the first python3 on PATH), or nothing.
    [[nodiscard]] static QString pythonWithAiosmtpd()
    {
        QStringList candidates{QStringLiteral("/usr/bin/python3")};
        const QString onPath = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (!onPath.isEmpty())
            candidates << onPath;
        for (const QString &python : candidates) {
            QProcess probe;
            probe.start(python, {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")});
            if (probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
                probe.exitCode() == 0)
                return python;
        }
        return {};
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QList<std::pair<const char *, QString>> m_settings;
    std::unique_ptr<QProcess> m_dovecot;
    std::unique_ptr<QProcess> m_smtp;
    std::unique_ptr<QProcess> m_introspection;
    quint16 m_smtpPort = 0;
    quint16 m_imapPort = 0;
    quint16 m_imapsPort = 0;
    uid_t m_mailUid = 0;
    gid_t m_mailGid = 0;
};

} // namespace mailservers
