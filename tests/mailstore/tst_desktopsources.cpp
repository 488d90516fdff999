// The desktop sources as the registry reads them: the key files (read back with GLib's key-file
// reader, the one evolution-data-server uses), their passwords in a real Secret Service, and a
// real evolution-data-server in the test's own session bus listing an appointment, a task and a
// contact that the program's own calendar service serves, through the sources the program wrote.

#include "mailstore/dav/DavService.h"
#include "mailstore/dav/DesktopSources.h"
#include "support/SecretTool.h"
#include "support/ToolRunner.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#pragma push_macro("signals")
#undef signals
#include <glib.h>
#pragma pop_macro("signals")

#include <memory>

using namespace mailstore;
using namespace mailstore::dav;

namespace {

// One key file, read as the registry reads it.
class KeyFile {
public:
    explicit KeyFile(const QByteArray &text)
    {
        m_parsed = g_key_file_load_from_data(m_file.get(), text.constData(), gsize(text.size()),
                                             G_KEY_FILE_NONE, nullptr);
    }
    [[nodiscard]] bool parsed() const { return m_parsed; }
    // The value, or "(none)" when the group or key is missing.
    [[nodiscard]] QString value(const char *group, const char *key) const
    {
        gchar *raw = g_key_file_get_string(m_file.get(), group, key, nullptr);
        if (!raw)
            return QStringLiteral("(none)");
        const QString value = QString::fromUtf8(raw);
        g_free(raw);
        return value;
    }
    [[nodiscard]] QStringList groups() const
    {
        QStringList list;
        gchar **names = g_key_file_get_groups(m_file.get(), nullptr);
        for (gchar **name = names; *name; ++name)
            list.append(QString::fromUtf8(*name));
        g_strfreev(names);
        list.sort();
        return list;
    }

private:
    struct Free {
        void operator()(GKeyFile *file) const { g_key_file_free(file); }
    };
    std::unique_ptr<GKeyFile, Free> m_file{g_key_file_new()};
    bool m_parsed = false;
};

Profile profileIn(const QString &directory, int port)
{
    Profile profile;
    profile.directory = directory;
    profile.dav.port = port;
    return profile;
}

DavFolder folder(const QString &name, const QString &entryId, CollectionKind kind)
{
    return {.path = QStringLiteral("Personal Folders/") + name,
            .displayName = name,
            .directory = {},
            .entryId = entryId,
            .kind = kind,
            .collection = QStringLiteral("/quorvel/") + entryId + u'/'};
}

QString sourcePassword(const QString &uid)
{
    return secretToolLookup({QStringLiteral("e-source-uid"), uid});
}

QString sourcePath(const QString &uid)
{
    return desktopSourcesDirectory() + u'/' + uid + QStringLiteral(".source");
}

} // namespace

class TestDesktopSources : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void sourceKeys_data();
    void sourceKeys();
    void reachDecidesHostAndSecurity_data();
    void reachDecidesHostAndSecurity();
    void uidIsStablePerProfileAndFolder();
    void writingStoresPasswordsAndReplaces();
    void turningOffRemovesOnlyTheProfiles();
    void registryListsTheItem_data();
    void registryListsTheItem();

private:
    bool m_secretService = false;
};

void TestDesktopSources::initTestCase()
{
    m_secretService = qEnvironmentVariableIsEmpty("QUORVEL_NO_SECRET_SERVICE");
    QCOMPARE(desktopSourcesDirectory(),
             qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/evolution/sources"));
}

void TestDesktopSources::init()
{
    // The files only: the registry watches the directory itself.
    const QDir dir(desktopSourcesDirectory());
    for (const QString &file : dir.entryList(QDir::Files))
        QVERIFY(QFile::remove(dir.filePath(file)));
}

void TestDesktopSources::sourceKeys_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<CollectionKind>("kind");
    QTest::addColumn<QString>("kindGroup");
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("includeMe");
    QTest::addColumn<QString>("displayName");

    QTest::newRow("events") << "Calendar" << CollectionKind::Events << "Calendar"
                            << "caldav"
                            << "caldav-stub"
                            << "false"
                            << "Calendar (Quorvel)";
    QTest::newRow("tasks") << "Tasks" << CollectionKind::Tasks << "Task List"
                           << "caldav"
                           << "caldav-stub"
                           << "false"
                           << "Tasks (Quorvel)";
    QTest::newRow("contacts") << "Contacts" << CollectionKind::Contacts << "Address Book"
                              << "carddav"
                              << "carddav-stub"
                              << "(none)"
                              << "Contacts (Quorvel)";
    // A folder's name is outside input: a line break in it stays in the name.
    QTest::newRow("name with a line break and a group")
        << "Evil\n[Authentication]\nHost=attacker" << CollectionKind::Events << "Calendar"
        << "caldav"
        << "caldav-stub"
        << "false"
        << "Evil\n[Authentication]\nHost=attacker (Quorvel)";
    QTest::newRow("name with a backslash and a leading space")
        << " a\\nb" << CollectionKind::Contacts << "Address Book"
        << "carddav"
        << "carddav-stub"
        << "(none)"
        << " a\\nb (Quorvel)";
}

void TestDesktopSources::sourceKeys()
{
    QFETCH(QString, name);
    QFETCH(CollectionKind, kind);
    QFETCH(QString, kindGroup);
    QFETCH(QString, backend);
    QFETCH(QString, parent);
    QFETCH(QString, includeMe);
    QFETCH(QString, displayName);

    const Profile profile = profileIn(QStringLiteral("/home/someone/profile"), 5280);
    const KeyFile file(desktopSourceText(profile, folder(name, QStringLiteral("00AB12"), kind)));
    QVERIFY(file.parsed());
    QStringList groups = {QStringLiteral("Data Source"),    kindGroup,
                          QStringLiteral("Authentication"), QStringLiteral("Security"),
                          QStringLiteral("WebDAV Backend"), QStringLiteral("Offline"),
                          QStringLiteral("Refresh")};
    if (includeMe != u"(none)")
        groups.append(QStringLiteral("Alarms"));
    groups.sort();
    QCOMPARE(file.groups(), groups);
    QCOMPARE(file.value("Data Source", "DisplayName"), displayName);
    QCOMPARE(file.value("Data Source", "Parent"), parent);
    QCOMPARE(file.value("Data Source", "Enabled"), QStringLiteral("true"));
    QCOMPARE(file.value(kindGroup.toUtf8().constData(), "BackendName"), backend);
    QCOMPARE(file.value("Authentication", "Host"), QStringLiteral("127.0.0.1"));
    QCOMPARE(file.value("Authentication", "Port"), QStringLiteral("5280"));
    QCOMPARE(file.value("Authentication", "User"), QStringLiteral("quorvel"));
    QCOMPARE(file.value("Authentication", "Method"), QStringLiteral("plain/password"));
    QCOMPARE(file.value("Security", "Method"), QStringLiteral("none"));
    QCOMPARE(file.value("WebDAV Backend", "ResourcePath"), QStringLiteral("/quorvel/00AB12/"));
    QCOMPARE(file.value("Alarms", "IncludeMe"), includeMe);
}

void TestDesktopSources::reachDecidesHostAndSecurity_data()
{
    QTest::addColumn<DavSettings::Reach>("reach");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("security");
    QTest::newRow("this computer only") << DavSettings::Reach::Loopback << "127.0.0.1"
                                        << "none";
    QTest::newRow("the network") << DavSettings::Reach::Network << QHostInfo::localHostName()
                                 << "tls";
}

void TestDesktopSources::reachDecidesHostAndSecurity()
{
    QFETCH(DavSettings::Reach, reach);
    QFETCH(QString, host);
    QFETCH(QString, security);
    Profile profile = profileIn(QStringLiteral("/home/someone/profile"), 5290);
    profile.dav.reach = reach;
    profile.dav.user = QStringLiteral("someone");
    const KeyFile file(desktopSourceText(
        profile, folder(QStringLiteral("Calendar"), QStringLiteral("01"), CollectionKind::Events)));
    QCOMPARE(file.value("Authentication", "Host"), host);
    QCOMPARE(file.value("Authentication", "Port"), QStringLiteral("5290"));
    QCOMPARE(file.value("Authentication", "User"), QStringLiteral("someone"));
    QCOMPARE(file.value("Security", "Method"), security);
}

void TestDesktopSources::uidIsStablePerProfileAndFolder()
{
    const Profile one = profileIn(QStringLiteral("/p/one"), 1);
    const Profile two = profileIn(QStringLiteral("/p/two"), 1);
    const DavFolder a = folder(QStringLiteral("A"), QStringLiteral("0001"), CollectionKind::Events);
    DavFolder renamed = a;
    renamed.displayName = QStringLiteral("B");
    const DavFolder other =
        folder(QStringLiteral("A"), QStringLiteral("0002"), CollectionKind::Events);

    QCOMPARE(desktopSourceUid(one, renamed), desktopSourceUid(one, a));
    QVERIFY(desktopSourceUid(one, a).startsWith(QStringLiteral("quorvel-")));
    QVERIFY(desktopSourceUid(one, other) != desktopSourceUid(one, a));
    QVERIFY(desktopSourceUid(two, a) != desktopSourceUid(one, a));
    // Only letters, digits and "-": a uid is a file name and a D-Bus object path part.
    QVERIFY(QRegularExpression(QStringLiteral("^[a-z0-9-]+$"))
                .match(desktopSourceUid(one, a))
                .hasMatch());
}

void TestDesktopSources::writingStoresPasswordsAndReplaces()
{
    if (!m_secretService)
        QSKIP(qPrintable(qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE")));
    Profile profile = profileIn(QDir::homePath() + QStringLiteral("/profile"), 5300);
    const DavFolder events =
        folder(QStringLiteral("Calendar"), QStringLiteral("E1"), CollectionKind::Events);
    const DavFolder contacts =
        folder(QStringLiteral("Contacts"), QStringLiteral("C1"), CollectionKind::Contacts);
    const QString eventsUid = desktopSourceUid(profile, events);
    const QString contactsUid = desktopSourceUid(profile, contacts);

    showInDesktop(profile, {events, contacts}, "first-password");
    QStringList both{eventsUid, contactsUid};
    both.sort();
    QCOMPARE(desktopSourceUids(profile), both);
    QCOMPARE(sourcePassword(eventsUid), QStringLiteral("first-password"));
    QCOMPARE(sourcePassword(contactsUid), QStringLiteral("first-password"));

    // Again with another port and password and without the contacts: one file, replaced.
    profile.dav.port = 5301;
    showInDesktop(profile, {events}, "second-password");
    QCOMPARE(desktopSourceUids(profile), QStringList{eventsUid});
    QFile written(sourcePath(eventsUid));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(KeyFile(written.readAll()).value("Authentication", "Port"), QStringLiteral("5301"));
    QCOMPARE(sourcePassword(eventsUid), QStringLiteral("second-password"));
    QCOMPARE(sourcePassword(contactsUid), QString());
    QVERIFY(!QFile::exists(sourcePath(contactsUid)));
}

void TestDesktopSources::turningOffRemovesOnlyTheProfiles()
{
    if (!m_secretService)
        QSKIP(qPrintable(qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE")));
    const Profile ours = profileIn(QDir::homePath() + QStringLiteral("/ours"), 5400);
    const Profile theirs = profileIn(QDir::homePath() + QStringLiteral("/theirs"), 5401);
    const DavFolder tasks =
        folder(QStringLiteral("Tasks"), QStringLiteral("T1"), CollectionKind::Tasks);
    showInDesktop(ours, {tasks}, "ours");
    showInDesktop(theirs, {tasks}, "theirs");
    // A source of the desktop's own, and one of ours written by hand.
    QFile foreign(desktopSourcesDirectory() + QStringLiteral("/1234abcd.source"));
    QVERIFY(foreign.open(QIODevice::WriteOnly));
    foreign.write("[Data Source]\nDisplayName=Birthdays\n");
    foreign.close();

    hideFromDesktop(ours);
    QCOMPARE(desktopSourceUids(ours), QStringList());
    QCOMPARE(sourcePassword(desktopSourceUid(ours, tasks)), QString());
    QCOMPARE(desktopSourceUids(theirs), QStringList{desktopSourceUid(theirs, tasks)});
    QCOMPARE(sourcePassword(desktopSourceUid(theirs, tasks)), QStringLiteral("theirs"));
    QVERIFY(QFile::exists(foreign.fileName()));

    // Turning off what is off already changes nothing and does not fail.
    hideFromDesktop(ours);
    QCOMPARE(QDir(desktopSourcesDirectory()).entryList(QDir::Files).size(), 2);
}

void TestDesktopSources::registryListsTheItem_data()
{
    QTest::addColumn<CollectionKind>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<QString>("clientKind");
    QTest::addColumn<QString>("listed");

    QTest::newRow("appointment in a calendar")
        << CollectionKind::Events << "meeting.ics"
        << QByteArray("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel test//EN\r\n"
                      "BEGIN:VEVENT\r\nUID:shared-meeting-1\r\nDTSTAMP:20260101T090000Z\r\n"
                      "DTSTART:20260105T100000Z\r\nDTEND:20260105T110000Z\r\n"
                      "SUMMARY:Shared planning meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
        << "events"
        << "Shared planning meeting";
    QTest::newRow("task in a task list")
        << CollectionKind::Tasks << "task.ics"
        << QByteArray("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel test//EN\r\n"
                      "BEGIN:VTODO\r\nUID:shared-task-1\r\nDTSTAMP:20260101T090000Z\r\n"
                      "SUMMARY:Bring the slides\r\nEND:VTODO\r\nEND:VCALENDAR\r\n")
        << "tasks"
        << "Bring the slides";
    QTest::newRow("contact in an address book")
        << CollectionKind::Contacts << "ada.vcf"
        << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:shared-contact-1\r\n"
                      "FN:Ada Lovelace\r\nN:Lovelace;Ada;;;\r\nEND:VCARD\r\n")
        << "contacts"
        << "Ada Lovelace";
}

void TestDesktopSources::registryListsTheItem()
{
    QFETCH(CollectionKind, kind);
    QFETCH(QString, file);
    QFETCH(QByteArray, item);
    QFETCH(QString, clientKind);
    QFETCH(QString, listed);
    if (!m_secretService)
        QSKIP(qPrintable(qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE")));
    if (!QFile::exists(QStringLiteral("/usr/libexec/evolution-source-registry")))
        QSKIP("evolution-data-server is not installed (scripts/install-deps installs it)");
    if (!QFile::exists(QStringLiteral("/usr/bin/vdirsyncer")) ||
        tools::run(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QStringLiteral("import radicale, bcrypt")})
                .exitCode != 0)
        QSKIP("Radicale or vdirsyncer is not installed (scripts/install-deps installs them)");

    // The program's own service over a folder of files that holds the item.
    const QByteArray password = "dav-test-password";
    DavFolder shared =
        folder(QStringLiteral("Shared"), QStringLiteral("00") + clientKind.toUpper(), kind);
    shared.directory = QDir::homePath() + QStringLiteral("/vdir/") + clientKind;
    QVERIFY(QDir().mkpath(shared.directory));
    QFile itemFile(shared.directory + u'/' + file);
    QVERIFY(itemFile.open(QIODevice::WriteOnly));
    QCOMPARE(itemFile.write(item), item.size());
    itemFile.close();
    Profile profile = profileIn(QDir::homePath() + QStringLiteral("/profile"), 0);
    (void)ensurePort(profile);
    DavService service(profile, {shared}, password);
    QSignalSpy ready(&service, &DavService::ready);
    QSignalSpy failed(&service, &DavService::failed);
    service.start();
    QTRY_VERIFY_WITH_TIMEOUT(ready.size() == 1 || !failed.isEmpty(), 90000);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));

    showInDesktop(profile, {shared}, password);

    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(QUORVEL_TEST_DATA "/../mailstore/eds_list_items.py"),
                  desktopSourceUid(profile, shared), clientKind, QStringLiteral("60")});
    QVERIFY(client.waitForFinished(90000));
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(client.readAllStandardOutput()).trimmed(), listed);
}

QTEST_GUILESS_MAIN(TestDesktopSources)
#include "tst_desktopsources.moc"
