// The vdir store beside the programs whose files it holds: khal, khard, todoman and vdirsyncer,
// each run for real on a store of its own, with a configuration in the test's own directory.
// What the store writes, they show as the item says; what they write, the store takes as one
// change. A program that is not installed skips its tests (scripts/install-deps installs them).

#include "mailstore/vdir/VdirStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

using namespace mailstore;
using namespace mailstore::vdir;

namespace {

// Named properties of a message, as a test row gives them.
using Properties = QMap<QString, QString>;

// The property that names the time zone an appointment was made in (its Start and End are UTC):
// the TZID of its DTSTART.
const QString TimeZoneProperty = QStringLiteral("TimeZoneDescription");

// What a program printed.
struct Ran {
    int exitCode = -1;
    QString out;
    QString err;
    [[nodiscard]] QByteArray said() const { return (out + u'\n' + err).toUtf8(); }
};

QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QLatin1String(iso), Qt::ISODate).toUTC();
}

// The UTC time of a time property as the store keeps it; invalid when it holds none.
QDateTime timeOf(const MessageData &m, const char *name)
{
    return QDateTime::fromString(m.properties.value(QLatin1String(name)), Qt::ISODateWithMs)
        .toUTC();
}

QString journalText(Store &store, qint64 after)
{
    static const char *names[] = {"", "created", "copied", "deleted", "modified", "moved"};
    QStringList events;
    for (const JournalEntry &e : store.journalAfter(after))
        events.append(QString::fromLatin1(names[int(e.event)]));
    return events.join(u' ');
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Writes the way editors and khal do: a hidden new file renamed over the old one.
bool writeByRename(const QString &path, const QByteArray &data)
{
    const QFileInfo info(path);
    const QString temporary = info.absolutePath() + QStringLiteral("/.new-") + info.fileName();
    return writeAll(temporary, data) && ::rename(QFile::encodeName(temporary).constData(),
                                                 QFile::encodeName(path).constData()) == 0;
}

// The .ics files of a directory, hidden ones left out.
QStringList icsFiles(const QString &directory)
{
    return QDir(directory).entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name);
}

} // namespace

class TestVdirPrograms : public QObject {
    Q_OBJECT

    // Each test's own: the store with its default folders as directories, the programs' homes
    // and configurations.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Store> m_store;

    [[nodiscard]] QString path(const QString &relative) const { return m_dir->filePath(relative); }
    [[nodiscard]] QString root() const { return path(QStringLiteral("vdir")); }
    [[nodiscard]] VdirStore &mirror() const { return *VdirStore::of(*m_store); }
    [[nodiscard]] FolderData folder(DefaultFolder code) const
    {
        return *m_store->defaultFolder(code);
    }
    [[nodiscard]] QString directory(DefaultFolder code) const
    {
        return root() + u'/' + folder(code).name;
    }

    // The installed program, or empty; `names` in the order they are tried (Debian installs
    // todoman's "todo" as "todoman").
    static QString program(const QStringList &names)
    {
        for (const QString &name : names) {
            const QString found = QStandardPaths::findExecutable(name);
            if (!found.isEmpty())
                return found;
        }
        return {};
    }

    // Runs a program with the test's home, in UTC (so that only its configuration sets the time
    // zone it shows) and with nothing on its standard input: at most a minute.
    [[nodiscard]] Ran run(const QString &program, const QStringList &args,
                          const QMap<QString, QString> &more = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = path(QStringLiteral("home"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        for (auto it = more.cbegin(); it != more.cend(); ++it)
            env.insert(it.key(), it.value());
        QProcess p;
        p.setProcessEnvironment(env);
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(program, args);
        Ran ran;
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            ran.err = QStringLiteral("%1 did not end").arg(program);
            return ran;
        }
        ran.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        ran.out = QString::fromUtf8(p.readAllStandardOutput());
        ran.err = QString::fromUtf8(p.readAllStandardError());
        return ran;
    }

    // khal on the store's calendar ("store"), in Europe/Berlin, times as 24-hour "HH:MM".
    [[nodiscard]] QString khalConfig() const
    {
        const QString file = path(QStringLiteral("khal.conf"));
        const QString text = QStringLiteral("[calendars]\n[[store]]\npath = %1\ntype = calendar\n\n"
                                            "[locale]\nlocal_timezone = Europe/Berlin\n"
                                            "default_timezone = Europe/Berlin\n"
                                            "timeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                                            "longdateformat = %Y-%m-%d\n"
                                            "datetimeformat = %Y-%m-%d %H:%M\n"
                                            "longdatetimeformat = %Y-%m-%d %H:%M\n\n"
                                            "[sqlite]\npath = %2\n")
                                 .arg(directory(olFolderCalendar), path(QStringLiteral("khal.db")));
        if (!writeAll(file, text.toUtf8()))
            qFatal("cannot write %s", qPrintable(file));
        return file;
    }

    // khard on the store's contacts ("store"); it never opens an editor.
    [[nodiscard]] QString khardConfig() const
    {
        const QString file = path(QStringLiteral("khard.conf"));
        const QString text =
            QStringLiteral("[addressbooks]\n[[store]]\npath = %1\n\n"
                           "[general]\ndebug = no\ndefault_action = list\neditor = /bin/false\n"
                           "merge_editor = /bin/false\n\n"
                           "[contact table]\ndisplay = formatted_name\ngroup_by_addressbook = no\n"
                           "reverse = no\nshow_nicknames = no\nshow_uids = no\nsort = last_name\n"
                           "localize_dates = no\npreferred_phone_number_type = pref, cell, home\n"
                           "preferred_email_address_type = pref, work, home\n\n"
                           "[vcard]\npreferred_version = 3.0\nsearch_in_source_files = no\n"
                           "skip_unparsable = no\n")
                .arg(directory(olFolderContacts));
        if (!writeAll(file, text.toUtf8()))
            qFatal("cannot write %s", qPrintable(file));
        return file;
    }

    // todoman on every task folder of the store (its lists are named by their directories).
    [[nodiscard]] QString todomanConfig() const
    {
        const QString file = path(QStringLiteral("todoman.py"));
        const QString text = QStringLiteral("path = \"%1/*\"\ndate_format = \"%Y-%m-%d\"\n"
                                            "time_format = \"%H:%M\"\ndefault_list = \"Tasks\"\n"
                                            "cache_path = \"%2\"\n")
                                 .arg(root(), path(QStringLiteral("todoman.db")));
        if (!writeAll(file, text.toUtf8()))
            qFatal("cannot write %s", qPrintable(file));
        return file;
    }

    // Saves an appointment in the store's calendar, made in Europe/Berlin unless `more` says
    // otherwise (a property of `more` with an empty value is left out).
    MessageData saveAppointment(const QString &subject, const QDateTime &start,
                                const QDateTime &end, const Properties &more = {})
    {
        MessageData m;
        m.folderId = folder(olFolderCalendar).id;
        m.messageClass = QStringLiteral("IPM.Appointment");
        m.subject = subject;
        m.properties.insert(QStringLiteral("Start"), start.toUTC().toString(Qt::ISODateWithMs));
        m.properties.insert(QStringLiteral("End"), end.toUTC().toString(Qt::ISODateWithMs));
        m.properties.insert(TimeZoneProperty, QStringLiteral("Europe/Berlin"));
        for (auto it = more.cbegin(); it != more.cend(); ++it) {
            if (it.value().isEmpty())
                m.properties.remove(it.key());
            else
                m.properties.insert(it.key(), it.value());
        }
        m_store->save(m);
        return m;
    }

    // The one item a rescan journaled as new, checked to be the only change; null when not so.
    std::optional<MessageData> onlyCreated(qint64 after)
    {
        const VdirStore::ScanReport report = mirror().rescan();
        const QList<JournalEntry> entries = m_store->journalAfter(after);
        if (report.created != 1 || report.changes() != 1 || entries.size() != 1 ||
            entries.front().event != JournalEvent::Created) {
            qWarning("rescan: %d changes, journal: %s", int(report.changes()),
                     qPrintable(journalText(*m_store, after)));
            return std::nullopt;
        }
        return m_store->message(m_store->messageNumber(entries.front().entryId));
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(path(QStringLiteral("home/.config"))));
        m_store = VdirStore::create(path(QStringLiteral("vdir.store")), QStringLiteral("Files"),
                                    root(), Store::Folders::Defaults);
        QVERIFY(VdirStore::of(*m_store));
    }

    void cleanup()
    {
        m_store.reset();
        m_dir.reset();
    }

    // An appointment the store wrote, as khal shows it in Europe/Berlin: one hour ahead of UTC
    // in winter, two in summer.
    void khalShowsWhatTheStoreSaved_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("end");
        // Beside Start, End, the zone Europe/Berlin and the location "Room 4".
        QTest::addColumn<Properties>("more");
        QTest::addColumn<QString>("shown");
        QTest::newRow("winter, CET")
            << utc("2027-01-15T08:00:00Z") << utc("2027-01-15T09:00:00Z") << Properties{}
            << "2027-01-15 09:00|2027-01-15 10:00|Review|Room 4";
        QTest::newRow("summer, CEST")
            << utc("2027-07-15T08:00:00Z") << utc("2027-07-15T09:00:00Z") << Properties{}
            << "2027-07-15 10:00|2027-07-15 11:00|Review|Room 4";
        QTest::newRow("past midnight in Berlin")
            << utc("2027-01-15T22:30:00Z") << utc("2027-01-15T23:30:00Z") << Properties{}
            << "2027-01-15 23:30|2027-01-16 00:30|Review|Room 4";
        QTest::newRow("in UTC, no zone")
            << utc("2027-01-15T08:00:00Z") << utc("2027-01-15T09:00:00Z")
            << Properties{{TimeZoneProperty, ""}}
            << "2027-01-15 09:00|2027-01-15 10:00|Review|Room 4";
        QTest::newRow("all day") << utc("2027-01-15T00:00:00Z") << utc("2027-01-16T00:00:00Z")
                                 << Properties{{TimeZoneProperty, ""}, {"AllDayEvent", "True"}}
                                 << "2027-01-15|2027-01-15|Review|Room 4";
    }
    void khalShowsWhatTheStoreSaved()
    {
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, end);
        QFETCH(Properties, more);
        QFETCH(QString, shown);
        const QString khal = program({QStringLiteral("khal")});
        if (khal.isEmpty())
            QSKIP("khal is not installed (Debian package khal)");
        more.insert(QStringLiteral("Location"), QStringLiteral("Room 4"));
        (void)saveAppointment(QStringLiteral("Review"), start, end, more);
        const Ran listed =
            run(khal, {"-c", khalConfig(), "list", "--once", "-df", "", "-f",
                       "{start}|{end}|{title}|{location}", "2027-01-01", "2027-12-31"});
        QVERIFY2(listed.exitCode == 0, listed.said().constData());
        QCOMPARE(listed.out.trimmed(), shown);
    }

    // An event khal makes is one new appointment, at the UTC time of the zone khal wrote it in.
    void khalNewIsOneCreatedAppointment_data()
    {
        QTest::addColumn<QStringList>("when");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("end");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("allDay");
        QTest::newRow("winter, the default zone")
            << QStringList{"2027-01-16", "10:00", "11:30"} << utc("2027-01-16T09:00:00Z")
            << utc("2027-01-16T10:30:00Z") << "Europe/Berlin"
            << "False";
        QTest::newRow("summer, the default zone")
            << QStringList{"2027-07-16", "10:00", "11:30"} << utc("2027-07-16T08:00:00Z")
            << utc("2027-07-16T09:30:00Z") << "Europe/Berlin"
            << "False";
        QTest::newRow("winter, New York")
            << QStringList{"2027-01-16", "10:00", "11:30", "America/New_York"}
            << utc("2027-01-16T15:00:00Z") << utc("2027-01-16T16:30:00Z") << "America/New_York"
            << "False";
        QTest::newRow("all day") << QStringList{"2027-01-16"} << utc("2027-01-16T00:00:00Z")
                                 << utc("2027-01-17T00:00:00Z") << ""
                                 << "True";
    }
    void khalNewIsOneCreatedAppointment()
    {
        QFETCH(QStringList, when);
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, end);
        QFETCH(QString, zone);
        QFETCH(QString, allDay);
        const QString khal = program({QStringLiteral("khal")});
        if (khal.isEmpty())
            QSKIP("khal is not installed (Debian package khal)");
        const qint64 seq = m_store->lastJournalSeq();
        const Ran made =
            run(khal, QStringList{"-c", khalConfig(), "new", "-a", "store", "-l", "Room 4"} + when +
                          QStringList{"Made by khal"});
        QVERIFY2(made.exitCode == 0, made.said().constData());
        QCOMPARE(icsFiles(directory(olFolderCalendar)).size(), 1);
        const std::optional<MessageData> m = onlyCreated(seq);
        QVERIFY(m);
        QCOMPARE(m->folderId, folder(olFolderCalendar).id);
        QCOMPARE(m->messageClass, QStringLiteral("IPM.Appointment"));
        QCOMPARE(m->subject, QStringLiteral("Made by khal"));
        QCOMPARE(m->properties.value(QStringLiteral("Location")), QStringLiteral("Room 4"));
        QCOMPARE(timeOf(*m, "Start"), start);
        QCOMPARE(timeOf(*m, "End"), end);
        QCOMPARE(m->properties.value(TimeZoneProperty), zone);
        QCOMPARE(m->properties.value(QStringLiteral("AllDayEvent")), allDay);
        // A second look finds nothing more.
        QCOMPARE(mirror().rescan().changes(), 0);
    }

    // A contact the store wrote, as khard lists it and lists its phone numbers.
    void khardShowsWhatTheStoreSaved_data()
    {
        QTest::addColumn<Properties>("properties");
        // Each number with the type khard gives it.
        QTest::addColumn<Properties>("phones");
        // The one number the list shows: the preferred one (mobile, then home, then the rest).
        QTest::addColumn<QString>("listedPhone");
        QTest::newRow("one mobile phone") << Properties{{"MobileTelephoneNumber", "+49 170 5678"}}
                                          << Properties{{"+49 170 5678", "cell"}} << "+49 170 5678";
        QTest::newRow("a business and a mobile phone")
            << Properties{{"BusinessTelephoneNumber", "+49 30 1234"},
                          {"MobileTelephoneNumber", "+49 170 5678"}}
            << Properties{{"+49 30 1234", "work"}, {"+49 170 5678", "cell"}} << "+49 170 5678";
        QTest::newRow("a home and a business phone")
            << Properties{{"HomeTelephoneNumber", "+49 30 9876"},
                          {"BusinessTelephoneNumber", "+49 30 1234"}}
            << Properties{{"+49 30 9876", "home"}, {"+49 30 1234", "work"}} << "+49 30 9876";
    }
    void khardShowsWhatTheStoreSaved()
    {
        QFETCH(Properties, properties);
        QFETCH(Properties, phones);
        QFETCH(QString, listedPhone);
        const QString khard = program({QStringLiteral("khard")});
        if (khard.isEmpty())
            QSKIP("khard is not installed (Debian package khard)");
        MessageData m;
        m.folderId = folder(olFolderContacts).id;
        m.messageClass = QStringLiteral("IPM.Contact");
        m.subject = QStringLiteral("Anna Berg");
        m.properties = properties;
        m.properties.insert(QStringLiteral("FullName"), QStringLiteral("Anna Berg"));
        m.properties.insert(QStringLiteral("FirstName"), QStringLiteral("Anna"));
        m.properties.insert(QStringLiteral("LastName"), QStringLiteral("Berg"));
        m_store->save(m);
        const QString config = khardConfig();

        const Ran listed = run(khard, {"-c", config, "list"});
        QVERIFY2(listed.exitCode == 0, listed.said().constData());
        QVERIFY2(listed.out.contains(u"Anna Berg"), listed.said().constData());
        QVERIFY2(listed.out.contains(listedPhone), listed.said().constData());

        // "NUMBER\tNAME\tTYPE", one line per number.
        const Ran numbers = run(khard, {"-c", config, "phone", "--parsable", "Anna"});
        QVERIFY2(numbers.exitCode == 0, numbers.said().constData());
        Properties found;
        for (const QString &line : numbers.out.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(u'\t');
            QVERIFY2(fields.size() == 3, qPrintable(line));
            QCOMPARE(fields.at(1), QStringLiteral("Anna Berg"));
            const QString type = phones.value(fields.at(0));
            QVERIFY2(fields.at(2).contains(type.isEmpty() ? QStringLiteral("?") : type,
                                           Qt::CaseInsensitive),
                     qPrintable(line));
            found.insert(fields.at(0), type);
        }
        QCOMPARE(found, phones);

        const Ran shown = run(khard, {"-c", config, "show", "Anna"});
        QVERIFY2(shown.exitCode == 0, shown.said().constData());
        for (auto it = phones.cbegin(); it != phones.cend(); ++it)
            QVERIFY2(shown.out.contains(it.key()), shown.said().constData());
    }

    // A contact khard makes from a template is one new contact with its name and number.
    void khardNewIsOneCreatedContact()
    {
        const QString khard = program({QStringLiteral("khard")});
        if (khard.isEmpty())
            QSKIP("khard is not installed (Debian package khard)");
        const QString input = path(QStringLiteral("contact.yaml"));
        QVERIFY(writeAll(input, "First name: Ben\nLast name: Kurz\n"
                                "Phone:\n    cell: +49 171 2222\n"));
        const qint64 seq = m_store->lastJournalSeq();
        const Ran made = run(khard, {"-c", khardConfig(), "new", "-a", "store", "-i", input});
        QVERIFY2(made.exitCode == 0, made.said().constData());
        const std::optional<MessageData> m = onlyCreated(seq);
        QVERIFY(m);
        QCOMPARE(m->folderId, folder(olFolderContacts).id);
        QCOMPARE(m->messageClass, QStringLiteral("IPM.Contact"));
        QCOMPARE(m->properties.value(QStringLiteral("FirstName")), QStringLiteral("Ben"));
        QCOMPARE(m->properties.value(QStringLiteral("LastName")), QStringLiteral("Kurz"));
        QCOMPARE(m->properties.value(QStringLiteral("MobileTelephoneNumber")),
                 QStringLiteral("+49 171 2222"));
    }

    // A task the store wrote is on todoman's list, and marking it done there completes it.
    void todomanListsWhatTheStoreSaved()
    {
        const QString todoman = program({QStringLiteral("todo"), QStringLiteral("todoman")});
        if (todoman.isEmpty())
            QSKIP("todoman is not installed (Debian package todoman)");
        MessageData m;
        m.folderId = folder(olFolderTasks).id;
        m.messageClass = QStringLiteral("IPM.Task");
        m.subject = QStringLiteral("Buy milk");
        m_store->save(m);
        const Ran listed = run(todoman, {"--config", todomanConfig(), "--porcelain", "list"});
        QVERIFY2(listed.exitCode == 0, listed.said().constData());
        const QJsonArray tasks = QJsonDocument::fromJson(listed.out.toUtf8()).array();
        QCOMPARE(tasks.size(), 1);
        const QJsonObject task = tasks.at(0).toObject();
        QCOMPARE(task.value(QStringLiteral("summary")).toString(), QStringLiteral("Buy milk"));
        QCOMPARE(task.value(QStringLiteral("list")).toString(), QStringLiteral("Tasks"));
        QCOMPARE(task.value(QStringLiteral("completed")).toBool(), false);

        // Done in todoman: the same task, now complete, changed once.
        const qint64 seq = m_store->lastJournalSeq();
        const Ran done = run(todoman, {"--config", todomanConfig(), "done",
                                       QString::number(task.value(QStringLiteral("id")).toInt())});
        QVERIFY2(done.exitCode == 0, done.said().constData());
        QCOMPARE(mirror().rescan().modified, 1);
        QCOMPARE(journalText(*m_store, seq), QStringLiteral("modified"));
        const MessageData back = m_store->message(m.id);
        QCOMPARE(back.subject, QStringLiteral("Buy milk"));
        QCOMPARE(back.properties.value(QStringLiteral("Complete")), QStringLiteral("True"));
    }

    // A task todoman makes is one new task.
    void todomanNewIsOneCreatedTask()
    {
        const QString todoman = program({QStringLiteral("todo"), QStringLiteral("todoman")});
        if (todoman.isEmpty())
            QSKIP("todoman is not installed (Debian package todoman)");
        const qint64 seq = m_store->lastJournalSeq();
        const Ran made =
            run(todoman, {"--config", todomanConfig(), "new", "-l", "Tasks", "Call Ben"});
        QVERIFY2(made.exitCode == 0, made.said().constData());
        const std::optional<MessageData> m = onlyCreated(seq);
        QVERIFY(m);
        QCOMPARE(m->folderId, folder(olFolderTasks).id);
        QCOMPARE(m->messageClass, QStringLiteral("IPM.Task"));
        QCOMPARE(m->subject, QStringLiteral("Call Ben"));
    }

    // vdirsyncer between the store's calendar and a plain directory, both ways. Its change
    // detection compares each file's modification time and inode: a change the store writes is
    // a new file renamed into place, so it is seen even when the time says nothing.
    void vdirsyncerSyncsBothWays()
    {
        const QString vdirsyncer = program({QStringLiteral("vdirsyncer")});
        if (vdirsyncer.isEmpty())
            QSKIP("vdirsyncer is not installed (Debian package vdirsyncer)");
        const QString other = path(QStringLiteral("other"));
        QVERIFY(QDir().mkpath(other));
        QVERIFY(QDir().mkpath(path(QStringLiteral("status"))));
        const QString config = path(QStringLiteral("vdirsyncer.conf"));
        QVERIFY(writeAll(
            config, QStringLiteral("[general]\nstatus_path = \"%1/\"\n\n"
                                   "[pair cal]\na = \"store\"\nb = \"other\"\n"
                                   "collections = null\n\n"
                                   "[storage store]\ntype = \"filesystem\"\n"
                                   "path = \"%2/\"\nfileext = \".ics\"\n\n"
                                   "[storage other]\ntype = \"filesystem\"\n"
                                   "path = \"%3/\"\nfileext = \".ics\"\n")
                        .arg(path(QStringLiteral("status")), directory(olFolderCalendar), other)
                        .toUtf8()));
        const QMap<QString, QString> env{{QStringLiteral("VDIRSYNCER_CONFIG"), config}};
        auto sync = [&] {
            const Ran synced = run(vdirsyncer, {"sync"}, env);
            QVERIFY2(synced.exitCode == 0, synced.said().constData());
        };
        const Ran discovered = run(vdirsyncer, {"discover"}, env);
        QVERIFY2(discovered.exitCode == 0, discovered.said().constData());

        MessageData m = saveAppointment(QStringLiteral("Kickoff"), utc("2027-01-15T08:00:00Z"),
                                        utc("2027-01-15T09:00:00Z"));
        sync();
        QStringList copies = icsFiles(other);
        QCOMPARE(copies.size(), 1);
        const QString copy = other + u'/' + copies.front();
        QVERIFY2(readAll(copy).contains("SUMMARY:Kickoff\r\n"), readAll(copy).constData());

        // Changed through the store: the copy follows. Even with the old modification time put
        // back (a file system with a coarse clock, a change within the same tick) the file is a
        // new one, and vdirsyncer sees that by its inode.
        const QString ours =
            directory(olFolderCalendar) + u'/' + icsFiles(directory(olFolderCalendar)).front();
        struct stat before {};
        QVERIFY(::stat(QFile::encodeName(ours).constData(), &before) == 0);
        m.subject = QStringLiteral("Kickoff (moved)");
        m_store->save(m);
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(ours).constData(), times, 0) == 0);
        sync();
        QCOMPARE(icsFiles(other), copies);
        QVERIFY2(readAll(copy).contains("SUMMARY:Kickoff (moved)\r\n"), readAll(copy).constData());

        // Changed on the other side: the store's file follows, and its item changes once.
        QByteArray text = readAll(copy);
        text.replace("SUMMARY:Kickoff (moved)", "SUMMARY:Kickoff (by phone)");
        QVERIFY(writeByRename(copy, text));
        sync();
        QCOMPARE(icsFiles(directory(olFolderCalendar)).size(), 1);
        const qint64 seq = m_store->lastJournalSeq();
        const VdirStore::ScanReport report = mirror().rescan();
        QCOMPARE(journalText(*m_store, seq), QStringLiteral("modified"));
        QCOMPARE(report.modified, 1);
        const MessageData back = m_store->message(m.id);
        QCOMPARE(back.subject, QStringLiteral("Kickoff (by phone)"));
        QCOMPARE(timeOf(back, "Start"), utc("2027-01-15T08:00:00Z"));

        // A new item on the other side arrives as a new item.
        QVERIFY(writeByRename(other + QStringLiteral("/debrief-1.ics"),
                              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n"
                              "BEGIN:VEVENT\r\nUID:debrief-1\r\nDTSTAMP:20261201T120000Z\r\n"
                              "DTSTART:20270115T100000Z\r\nDTEND:20270115T110000Z\r\n"
                              "SUMMARY:Debrief\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
        sync();
        QVERIFY(QFileInfo::exists(directory(olFolderCalendar) + QStringLiteral("/debrief-1.ics")));
        const qint64 seq2 = m_store->lastJournalSeq();
        const std::optional<MessageData> debrief = onlyCreated(seq2);
        QVERIFY(debrief);
        QCOMPARE(debrief->subject, QStringLiteral("Debrief"));
    }
};

QTEST_GUILESS_MAIN(TestVdirPrograms)
#include "tst_vdirprograms.moc"
