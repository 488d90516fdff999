// Reminders on the desktop: a D-Bus session of the test's own with python3-dbusmock's
// notification service and logind on it. A reminder reaches the service at its trigger (the
// timer is fired with the clock set, never waited for), in every calendar and task folder;
// "Dismiss" writes the acknowledgement on the item as a change of its own and a later occurrence
// still reminds; "Snooze" shows it again; a reminder missed while asleep shows once on waking.
#include "app/Reminders.h"
#include "mailstore/core/ProfileStores.h"
#include "mailstore/vdir/VdirStore.h"
#include "messaging/Codes.h"
#include "support/MailServers.h"
#include "support/PrivateBus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;

namespace {

// The interpreter that runs python-dbusmock, both for the import probe and for each mock service.
const QString Python = QStringLiteral("/usr/bin/python3");
const QString Notifications = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString Login = QStringLiteral("org.freedesktop.login1");
const QString LoginPath = QStringLiteral("/org/freedesktop/login1");
const QString Mock = QStringLiteral("org.freedesktop.DBus.Mock");

// Converts to UTC so the result compares equal to the UTC times the class under test reports,
// whatever offset the text carries.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

// Where a test item lives.
enum class Place { Calendar, OtherCalendar, Tasks };
// The kind of the profile's store.
enum class Kind { StoreFile, Vdir };

} // namespace

// The fixture brings up a private bus daemon and the two mocks once per run, and a fresh profile
// and store per test function, with the reminder clock driven by m_now instead of the wall clock.
class TestReminders : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    // The reason every test is skipped; set by initTestCase when python3-dbusmock or the private
    // bus is unavailable, and checked in init.
    QString m_missing;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_notifications;
    std::unique_ptr<QProcess> m_login;
    std::optional<QDBusConnection> m_connection;
    std::unique_ptr<QTemporaryDir> m_profileDir;
    std::shared_ptr<ProfileStores> m_stores;
    QDateTime m_now;
    // Counts profiles made, so a second profile in the same test function gets fresh profile-N and
    // calendars-N directories instead of reusing the first one's files.
    int m_profiles = 0;

    [[nodiscard]] QDBusConnection &bus() { return *m_connection; }

    [[nodiscard]] std::unique_ptr<QProcess> startMock(const QString &name,
                                                      const QStringList &arguments)
    {
        auto process = std::make_unique<QProcess>();
        // Forwarded channels put the mock's own output into the run's log, which shows why a mock
        // failed to start.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(Python, QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock"),
                                           QStringLiteral("--session")} +
                                   arguments);
        // Polls the bus's name owner list for up to 20 seconds; if the name never appears, qFatal
        // ends the whole run, since nothing after it could work.
        if (!QTest::qWaitFor([&] { return bus().interface()->isServiceRegistered(name).value(); },
                             20000))
            qFatal("%s did not come up on the test's bus", qPrintable(name));
        return process;
    }

    // What the notification service was asked to show, by summary, in order.
    [[nodiscard]] QStringList notifiedSummaries()
    {
        // dbusmock records every call made to a mocked method; GetMethodCalls filtered to Notify
        // returns them oldest first, as an array of (timestamp, argument list) structures.
        QDBusMessage call = QDBusMessage::createMethodCall(Notifications, NotificationsPath, Mock,
                                                           QStringLiteral("GetMethodCalls"));
        call << QStringLiteral("Notify");
        const QDBusMessage reply = bus().call(call);
        if (reply.type() != QDBusMessage::ReplyMessage)
            qFatal("GetMethodCalls: %s", qPrintable(reply.errorMessage()));
        QStringList summaries;
        const QDBusArgument calls = reply.arguments().constFirst().value<QDBusArgument>();
        // Each element is walked as a structure holding a uint64 timestamp and an array of
        // variants, so the reader must enter and leave the array and structure in that order.
        calls.beginArray();
        while (!calls.atEnd()) {
            quint64 when = 0;
            QList<QDBusVariant> args;
            calls.beginStructure();
            calls >> when;
            calls.beginArray();
            while (!calls.atEnd()) {
                QDBusVariant v;
                calls >> v;
                args.append(v);
            }
            calls.endArray();
            calls.endStructure();
            // Notify's arguments follow the desktop notification specification, where index 3 is
            // the summary and index 5 the action list; value() yields an empty variant if the list
            // is shorter.
            summaries.append(args.value(3).variant().toString());
            const QStringList actions = qdbus_cast<QStringList>(args.value(5).variant());
            // The action list alternates key and label, so every notification must offer exactly
            // snooze and dismiss, in that order, or the run aborts.
            if (actions != QStringList{"snooze", "Snooze", "dismiss", "Dismiss"})
                qFatal("unexpected actions %s", qPrintable(actions.join(u',')));
        }
        calls.endArray();
        return summaries;
    }

    void emitSignal(const QString &path, const QString &interface, const QString &name,
                    const QString &signature, const QList<QVariant> &values)
    {
        // Picks the mock that owns the path, so login1 signals come from the logind mock and all
        // others from the notification mock.
        const QString service = path == LoginPath ? Login : Notifications;
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, path, Mock, QStringLiteral("EmitSignal"));
        QList<QDBusVariant> args;
        for (const QVariant &v : values)
            args.append(QDBusVariant(v));
        // EmitSignal takes the interface, the signal name, the D-Bus signature of the body, and
        // the body as an array of variants; the signature must match the values, for example "us"
        // for a uint and a string.
        call << interface << name << signature << QVariant::fromValue(args);
        const QDBusMessage reply = bus().call(call);
        // QVERIFY2 returns from this helper only, so its callers go on after a failed emit; the
        // failure is still recorded for the test function.
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    }

    void answer(uint id, const char *action)
    {
        // Sends what a notification server would send when the person clicks an action: the
        // notification id and the action key.
        emitSignal(NotificationsPath, Notifications, QStringLiteral("ActionInvoked"),
                   QStringLiteral("us"), {QVariant::fromValue(id), QString::fromLatin1(action)});
    }

    void sleepAndWake()
    {
        // logind announces sleep with true and resume with false; moving the clock three days
        // between the two makes the reminders see a gap with missed triggers.
        emitSignal(LoginPath, QStringLiteral("org.freedesktop.login1.Manager"),
                   QStringLiteral("PrepareForSleep"), QStringLiteral("b"), {true});
        m_now = m_now.addDays(3);
        emitSignal(LoginPath, QStringLiteral("org.freedesktop.login1.Manager"),
                   QStringLiteral("PrepareForSleep"), QStringLiteral("b"), {false});
    }

    // Saves an item in `place` and returns its entry id.
    QString addItem(Place place, const QString &messageClass, const QString &subject,
                    const QMap<QString, QString> &properties)
    {
        Store &store = *m_stores->defaultStore();
        std::optional<FolderData> folder = store.defaultFolder(
            place == Place::Tasks ? DefaultFolder::olFolderTasks : DefaultFolder::olFolderCalendar);
        if (!folder)
            qFatal("the test profile has no such default folder");
        // The first call creates a subfolder under the default calendar, and later calls reuse the
        // first subfolder found, so every OtherCalendar item in one profile lands in the same
        // folder.
        if (place == Place::OtherCalendar) {
            const QList<FolderData> below = store.subfolders(folder->id);
            folder = below.isEmpty()
                         ? store.createFolder(folder->id, QStringLiteral("Anna's Calendar"), 1)
                         : below.constFirst();
        }
        MessageData m;
        m.folderId = folder->id;
        m.messageClass = messageClass;
        m.subject = subject;
        m.properties = properties;
        store.save(m);
        // The entry id is what Reminders reports in its notified signal, so callers compare
        // against this value.
        return store.messageEntryId(m.id);
    }

    [[nodiscard]] MessageData item(const QString &entryId)
    {
        // Lookup searches every store in the profile, so the item is found by entry id alone,
        // whichever store holds it.
        const ProfileStores::Lookup found = m_stores->find(entryId, EntryKind::Message);
        if (found.outcome != ProfileStores::Lookup::Outcome::Found)
            qFatal("item %s is gone", qPrintable(entryId));
        return found.store->message(found.id->number);
    }

    [[nodiscard]] std::unique_ptr<Reminders> reminders()
    {
        // The same test bus serves both roles, because the logind mock was started with --session
        // instead of on the system bus.
        auto r = std::make_unique<Reminders>(m_stores, Reminders::Buses{bus(), bus()});
        // Every time Reminders asks for the current time it gets m_now, so tests move time by
        // assigning m_now, never by waiting.
        r->setClock([this] { return m_now; });
        return r;
    }

    // Fires the reminder timer with the clock at `when`.
    void fire(Reminders &r, const QDateTime &when)
    {
        m_now = when;
        // Emitting the timer's timeout by name runs the reminder check at once, as if the interval
        // had elapsed; m_now is set first so the check sees the intended time.
        QVERIFY(QMetaObject::invokeMethod(&r.timer(), "timeout"));
    }

    // The same, checking first that the timer is set for `when` (or for the longest wait, after
    // which it is set again).
    void fireAt(Reminders &r, const QDateTime &when)
    {
        // Example: with m_now at 07:00Z and when at 07:50Z, the interval must be 3,000,000 ms,
        // unless LongestWait is shorter, in which case it must equal LongestWait.
        QVERIFY(r.timer().isActive());
        QCOMPARE(std::chrono::milliseconds(r.timer().intervalAsDuration()),
                 std::min<std::chrono::milliseconds>(std::chrono::milliseconds(m_now.msecsTo(when)),
                                                     Reminders::LongestWait));
        fire(r, when);
    }

    // Mondays 09:00 in Berlin from 24 March 2025, ten minutes' notice.
    QString weekly(const QString &subject, const QString &rule = "FREQ=WEEKLY")
    {
        // Start 08:00Z on 24 March is 09:00 in Berlin, which is still on winter time (UTC+1) then;
        // End is one hour later.
        return addItem(Place::Calendar, "IPM.Appointment", subject,
                       {{"Start", "2025-03-24T08:00:00.000Z"},
                        {"End", "2025-03-24T09:00:00.000Z"},
                        {"TimeZoneDescription", "Europe/Berlin"},
                        {"RecurrenceRule", rule},
                        {"IsRecurring", "True"},
                        {"ReminderSet", "True"},
                        {"ReminderMinutesBeforeStart", "10"}});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // Registering the list of variants lets it be marshalled as the "av" argument of
        // EmitSignal; without it the emit call could not send its values.
        qDBusRegisterMetaType<QList<QDBusVariant>>();
        QProcess probe;
        probe.start(Python, {QStringLiteral("-c"), QStringLiteral("import dbusmock")});
        // A probe that does not finish in 30 seconds or fails to import counts as dbusmock being
        // absent, so the tests skip instead of failing.
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0) {
            m_missing = QStringLiteral("python3-dbusmock is not installed (scripts/install-deps)");
            return;
        }
        testbus::PrivateBus started = testbus::startPrivateBus(m_tmp.path());
        if (!started.missing.isEmpty()) {
            m_missing = started.missing;
            return;
        }
        m_bus = std::move(started.daemon);
        const QByteArray address = started.address;
        // The mocks connect through this address, and it is expected to be a unix socket address.
        QVERIFY2(address.startsWith("unix:"), address.constData());
        // The mocks find the bus here; logind's goes on it too (--session), in place of the
        // system bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        m_connection = QDBusConnection::connectToBus(QString::fromLatin1(address),
                                                     QStringLiteral("reminders-test"));
        QVERIFY(bus().isConnected());
        // Both templates come from dbusmock; the notification template provides Notify and the
        // mock interface used by ClearCalls and GetMethodCalls.
        m_notifications = startMock(
            Notifications, {QStringLiteral("--template"), QStringLiteral("notification_daemon")});
        m_login = startMock(Login, {QStringLiteral("--template"), QStringLiteral("logind")});
    }

    void cleanupTestCase()
    {
        // The mocks are ended while the bus still runs; the connection is dropped next and the bus
        // daemon stopped last, since everything else depends on it.
        mailservers::endChild(m_notifications);
        mailservers::endChild(m_login);
        if (m_connection)
            QDBusConnection::disconnectFromBus(QStringLiteral("reminders-test"));
        mailservers::endChild(m_bus);
    }

    void init()
    {
        // QSKIP leaves init before any bus call, so no test touches m_connection when it was never
        // made.
        if (!m_missing.isEmpty())
            QSKIP(qPrintable(m_missing));
        // Clearing recorded calls before each test function makes notifiedSummaries list only that
        // function's notifications.
        const QDBusMessage reply = bus().call(QDBusMessage::createMethodCall(
            Notifications, NotificationsPath, Mock, QStringLiteral("ClearCalls")));
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        m_profileDir = std::make_unique<QTemporaryDir>();
        makeProfile(Kind::StoreFile);
        // A default time well before any item's trigger, so a Reminders made without setting m_now
        // shows nothing at once.
        m_now = utc("2025-01-01T00:00:00Z");
    }

    void makeProfile(Kind kind)
    {
        // The old stores are released before a new profile is built, so a test that switches kind
        // does not keep the previous profile's stores open.
        m_stores.reset();
        ++m_profiles;
        const QString directory =
            m_profileDir->filePath(QStringLiteral("profile-%1").arg(m_profiles));
        Profile::StoreMaker maker;
        // Only the vdir kind overrides the store maker; otherwise the default-constructed maker is
        // passed through to Profile::create.
        if (kind == Kind::Vdir)
            maker = [root = m_profileDir->filePath(QStringLiteral("calendars-%1").arg(m_profiles))](
                        Profile &p, const QString &name) {
                (void)vdir::VdirStore::addToProfile(p, name, root, Store::Folders::Defaults);
            };
        TransportSettings transport;
        // The post office path is shared by every profile made under this temporary directory.
        transport.postOffice = m_profileDir->filePath(QStringLiteral("po"));
        const Profile profile =
            Profile::create(directory, QStringLiteral("anna@example.test"), QStringLiteral("anna"),
                            transport, 60, false, maker);
        // Opening with VdirStore::open lets the profile reopen vdir stores it lists, for both
        // kinds of profile.
        m_stores = std::make_shared<ProfileStores>(
            ProfileStores::open(profile.directory, &vdir::VdirStore::open));
    }

    // The item's file text in a vdir store; empty in a store file.
    [[nodiscard]] QByteArray fileText(const QString &entryId)
    {
        const ProfileStores::Lookup found = m_stores->find(entryId, EntryKind::Message);
        // Null for a store that is not a vdir store, which is why the function returns empty text
        // for the store file kind.
        vdir::VdirStore *mirror = vdir::VdirStore::of(*found.store);
        if (!mirror)
            return {};
        const MessageData m = found.store->message(found.id->number);
        QByteArray text;
        // Reads every file in the item's folder, not just the item's own file; the weekly items
        // are the only item in their folder, so this is the item's text.
        for (const QFileInfo &file :
             QDir(mirror->directoryOf(m.folderId)).entryInfoList(QDir::Files)) {
            QFile f(file.filePath());
            if (f.open(QIODevice::ReadOnly))
                text += f.readAll();
        }
        // Removing CRLF plus a space rejoins folded iCalendar lines, and the remaining CRLFs
        // become LF, so an expected line such as "ACKNOWLEDGED:...\n" matches whole.
        return text.replace("\r\n ", "").replace("\r\n", "\n");
    }

    void cleanup()
    {
        // The stores are released before the profile directory is deleted, so no open store is
        // left pointing at removed files.
        m_stores.reset();
        m_profileDir.reset();
    }

    void remindsAtItsTime_data()
    {
        QTest::addColumn<Place>("place");
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QString>("timeZone");
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("trigger");
        const QDateTime monday = utc("2025-03-24T08:00:00Z");
        // Start 08:00Z with ten minutes' notice gives a trigger of 07:50Z; from 06:00Z that is a
        // first timer interval of 6,600,000 ms.
        QTest::newRow("appointment")
            << Place::Calendar << "IPM.Appointment" << monday << ""
            << "" << utc("2025-03-24T06:00:00Z") << utc("2025-03-24T07:50:00Z");
        QTest::newRow("in another calendar folder")
            << Place::OtherCalendar << "IPM.Appointment" << monday << ""
            << "" << utc("2025-03-24T06:00:00Z") << utc("2025-03-24T07:50:00Z");
        // After 30 March Berlin is on summer time (UTC+2), so Monday 31 March at 09:00 local is
        // 07:00Z and the reminder falls at 06:50Z, not 07:50Z.
        QTest::newRow("weekly in Berlin after the clocks went forward")
            << Place::Calendar << "IPM.Appointment" << monday << "Europe/Berlin"
            << "FREQ=WEEKLY" << utc("2025-03-30T12:00:00Z") << utc("2025-03-31T06:50:00Z");
        QTest::newRow("task") << Place::Tasks << "IPM.Task" << monday << ""
                              << "" << utc("2025-03-24T06:00:00Z") << utc("2025-03-24T07:50:00Z");
    }
    void remindsAtItsTime()
    {
        QFETCH(Place, place);
        QFETCH(QString, messageClass);
        QFETCH(QDateTime, start);
        QFETCH(QString, timeZone);
        QFETCH(QString, rule);
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, trigger);
        // Tasks carry their date under StartDate, while appointments use Start.
        const QString startName = messageClass == u"IPM.Task" ? "StartDate" : "Start";
        QMap<QString, QString> fields{{startName, start.toString(Qt::ISODateWithMs)},
                                      {"ReminderSet", "True"},
                                      {"ReminderMinutesBeforeStart", "10"}};
        if (!timeZone.isEmpty())
            fields.insert("TimeZoneDescription", timeZone);
        if (!rule.isEmpty())
            fields.insert("RecurrenceRule", rule);
        const QString entryId = addItem(place, messageClass, "Planning", fields);
        // A second item in the same folder without ReminderSet must never notify, so exactly one
        // notification is expected.
        addItem(place, messageClass, "No reminder", {{startName, fields[startName]}});
        m_now = now;
        const std::unique_ptr<Reminders> r = reminders();
        QSignalSpy notified(r.get(), &Reminders::notified);

        // Fired a second early (a timer may be), it shows nothing and waits for the rest.
        QCOMPARE(std::chrono::milliseconds(r->timer().intervalAsDuration()),
                 std::chrono::milliseconds(now.msecsTo(trigger)));
        // Firing a second early leaves a one-second gap, so the timer is then expected to run for
        // 1000 ms before the real trigger.
        fire(*r, trigger.addSecs(-1));
        fireAt(*r, trigger);
        QTRY_COMPARE(notified.size(), 1);
        // The id is the one the notification service returned and must be non-zero, since dismiss
        // and snooze answers are matched against it.
        QVERIFY(notified.at(0).at(0).toUInt() != 0);
        QCOMPARE(notified.at(0).at(1).toString(), entryId);
        QCOMPARE(notifiedSummaries(), QStringList{"Planning"});
    }

    // An item changed elsewhere (here: straight in the store) counts from the next refresh.
    void changedItemRemindsAtItsNewTime()
    {
        const QString entryId = weekly("Review");
        m_now = utc("2025-03-24T07:00:00Z");
        const std::unique_ptr<Reminders> r = reminders();
        QCOMPARE(std::chrono::milliseconds(r->timer().intervalAsDuration()),
                 std::chrono::milliseconds(m_now.msecsTo(utc("2025-03-24T07:50:00Z"))));
        // The change is saved straight to the store, so Reminders only learns of it when its
        // refresh timer runs.
        MessageData moved = item(entryId);
        moved.properties.insert("Start", "2025-03-24T09:00:00.000Z");
        m_stores->find(entryId, EntryKind::Message).store->save(moved);

        QVERIFY(r->refreshTimer().isActive());
        QCOMPARE(r->refreshTimer().intervalAsDuration(),
                 std::chrono::milliseconds(Reminders::RefreshInterval));
        // After the refresh the timer counts to the moved start's trigger: 09:00Z less ten minutes
        // is 08:50Z, 110 minutes after m_now.
        QVERIFY(QMetaObject::invokeMethod(&r->refreshTimer(), "timeout"));
        QSignalSpy notified(r.get(), &Reminders::notified);
        fireAt(*r, utc("2025-03-24T08:50:00Z"));
        QTRY_COMPARE(notified.size(), 1);
        QCOMPARE(r->showing().value(notified.at(0).at(0).toUInt()).occurrence.start,
                 utc("2025-03-24T09:00:00Z"));
    }

    void dismissAcknowledgesThatOccurrenceOnly_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QByteArray>("fileLine"); // what the item's file says then
        QTest::newRow("store file") << Kind::StoreFile << QByteArray();
        // In a vdir store the acknowledgement also appears in the item's iCalendar file as an
        // ACKNOWLEDGED line at the dismiss time in UTC.
        QTest::newRow("vdir store") << Kind::Vdir << QByteArray("ACKNOWLEDGED:20250324T075200Z\n");
    }
    void dismissAcknowledgesThatOccurrenceOnly()
    {
        QFETCH(Kind, kind);
        QFETCH(QByteArray, fileLine);
        makeProfile(kind);
        const QString entryId = weekly("Team meeting");
        QVERIFY(!fileText(entryId).contains("ACKNOWLEDGED"));
        const QByteArray versionBefore = item(entryId).changeKey;
        m_now = utc("2025-03-24T07:00:00Z");
        const std::unique_ptr<Reminders> r = reminders();
        QSignalSpy notified(r.get(), &Reminders::notified);
        fireAt(*r, utc("2025-03-24T07:50:00Z"));
        QTRY_COMPARE(notified.size(), 1);
        const uint id = notified.at(0).at(0).toUInt();

        // Answers to another notification, and other actions, leave the item alone.
        m_now = utc("2025-03-24T07:51:00Z");
        // A wrong id and the "default" action are sent before the real dismiss, so if either
        // altered the item the acknowledgement time would read 07:51, not 07:52.
        answer(id + 100, "dismiss");
        answer(id, "default");
        m_now = utc("2025-03-24T07:52:00Z");
        answer(id, "dismiss");
        QTRY_COMPARE(item(entryId).properties.value("ReminderAcknowledged"),
                     QString("2025-03-24T07:52:00.000Z"));
        QVERIFY(!r->showing().contains(id));
        // A change of the person's, with a version of its own, so it travels.
        QVERIFY(item(entryId).changeKey != versionBefore);
        // With an empty fileLine, contains is true for any text, and the next check then requires
        // the text itself to be empty, as in a store file.
        QCOMPARE(fileText(entryId).contains(fileLine), true);
        QCOMPARE(fileText(entryId).isEmpty(), fileLine.isEmpty());

        // The next Monday (after the clocks changed) still reminds.
        fireAt(*r, utc("2025-03-31T06:50:00Z"));
        QTRY_COMPARE(notified.size(), 2);
        QCOMPARE(notifiedSummaries(), (QStringList{"Team meeting", "Team meeting"}));
    }

    void snoozeShowsAgain()
    {
        weekly("Stand-up");
        m_now = utc("2025-03-24T07:00:00Z");
        const std::unique_ptr<Reminders> r = reminders();
        QSignalSpy notified(r.get(), &Reminders::notified);
        fireAt(*r, utc("2025-03-24T07:50:00Z"));
        QTRY_COMPARE(notified.size(), 1);

        // A snooze has to take the notification out of showing before the snooze timer is armed.
        answer(notified.at(0).at(0).toUInt(), "snooze");
        QTRY_VERIFY(r->showing().isEmpty());
        // m_now is 07:50Z here, left by the first fire, so the snoozed reminder is due
        // SnoozeInterval after that and still belongs to the 08:00Z occurrence.
        fireAt(*r, m_now.addSecs(std::chrono::seconds(Reminders::SnoozeInterval).count()));
        QTRY_COMPARE(notified.size(), 2);
        QCOMPARE(notifiedSummaries(), (QStringList{"Stand-up", "Stand-up"}));
        QCOMPARE(notified.at(1).at(1), notified.at(0).at(1));
        QCOMPARE(r->showing().value(notified.at(1).at(0).toUInt()).occurrence.start,
                 utc("2025-03-24T08:00:00Z"));
    }

    // Three days asleep over a daily reminder: the last occurrence shows on waking, once.
    void missedWhileAsleepShowsOnceOnWaking()
    {
        // The daily rule repeats the Berlin 09:00 start, which is 07:00Z from 31 March onwards.
        weekly("Daily check", "FREQ=DAILY");
        m_now = utc("2025-04-01T12:00:00Z");
        const std::unique_ptr<Reminders> r = reminders();
        QSignalSpy notified(r.get(), &Reminders::notified);
        // Sleeping from 1 April 12:00Z for three days misses the triggers of 2, 3 and 4 April;
        // only the 4 April one, start 07:00Z, is shown.
        sleepAndWake();
        QTRY_COMPARE(notified.size(), 1);
        QCOMPARE(notifiedSummaries(), QStringList{"Daily check"});
        const uint id = notified.at(0).at(0).toUInt();
        QCOMPARE(r->showing().value(id).occurrence.start, utc("2025-04-04T07:00:00Z"));

        // Waking again without time asleep shows nothing more.
        emitSignal(LoginPath, QStringLiteral("org.freedesktop.login1.Manager"),
                   QStringLiteral("PrepareForSleep"), QStringLiteral("b"), {false});
        // The next reminder is the following morning's: the wake was handled by then.
        QTRY_VERIFY(r->timer().isActive() &&
                    r->timer().intervalAsDuration() ==
                        std::chrono::milliseconds(m_now.msecsTo(utc("2025-04-05T06:50:00Z"))));
        // Read after the timer check, so a late second notification from the repeated wake would
        // already have arrived.
        QCOMPARE(notified.size(), 1);
    }
};

// The reminders need only an event loop and D-Bus, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(TestReminders)
#include "tst_reminders.moc"
