/*
 * Checks the change events the store raises through a generic COM event sink. initTestCase logs on
 * a session, attaches one TComEvents sink to the session's store at index 1, and has its callback
 * record each event's name and string-converted parameters in m_events. init empties that list
 * before each test. The tests require three things: events for this process's own writes arrive
 * only once the event loop runs; writes by the STORE_WRITER program arrive in journal order; and a
 * sink switched off and back on can ask for the missed events again from a change number.
 */
#include "incoming/ComEvent.h"
#include "messaging/Loader.h"
#include "platform/com/Runtime.h"
#include "support/TestProfile.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;

namespace {
// One recorded event: its name and its parameters as strings, in the order the sink delivered
// them.
struct Event {
    QString name;
    QStringList args;
};
} // namespace

// Store events through the generic sink, for writes of this process and of others.
class TestStoreEvents : public QObject {
    Q_OBJECT
private:
    // The directory useTestProfile builds the profile in; it lives as long as the test object, so
    // one profile serves every test.
    QTemporaryDir m_dir;
    ComPtr<IRDOSession> m_session;
    // The single sink for the whole run; tests switch it off and on with SetSinked rather than
    // making a new one.
    std::unique_ptr<TComEvents> m_sink;
    // Filled only by the sink's callback and cleared by init; the QTRY_ macros poll it while the
    // event loop delivers events.
    QList<Event> m_events;
    QString m_storePath;

    // Writes to the store from another process, as the mailstore command or another session
    // would.
    void inAnotherProcess(const QStringList &scenario)
    {
        QProcess writer;
        // The store path goes first and the scenario words after it, so the writer gets, for
        // example, {path, "burst", "200"}.
        writer.start(STORE_WRITER, QStringList{m_storePath} + scenario);
        // Blocks for up to 30 seconds; callers still poll m_events with QTRY_ macros for the
        // events the writes cause.
        QVERIFY(writer.waitForFinished(30000));
        // A crash or a nonzero exit code fails the check, with the writer's standard error as the
        // message.
        QVERIFY2(writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0,
                 writer.readAllStandardError().constData());
    }

private slots:
    void initTestCase()
    {
        // Builds the test profile inside m_dir; its first store path is the one handed to the
        // writer process and opened directly in later tests.
        const Profile p = useTestProfile(m_dir, "anna");
        m_storePath = p.storePaths().first();
        m_session = LoadMessagingSession(DRURE_MODULE);
        m_session->Logon();
        // The sink wraps the store at index 1 of the session, passed as a Variant.
        m_sink = std::make_unique<TComEvents>(Variant(m_session->Stores()->Item(1)));
        m_sink->SetOnEvent(
            [this](const Variant &, const QString &event, int, TVariantArray &params) {
                QStringList args;
                // Each parameter is stored in its string form, so journal numbers are compared as
                // decimal text in the tests.
                for (const Variant &v : params)
                    args << v.toString();
                m_events.append({event, args});
            });
        // Sinking must succeed before any test runs, or every later wait for events would only
        // time out.
        m_sink->SetSinked(true);
        QVERIFY(m_sink->Sinked());
        // Fixes the sink's Count at 5, so a change to it fails here, before any event test runs.
        QCOMPARE(m_sink->Count(), 5);
    }
    // Each test starts from an empty record, so indexes into m_events count only that test's
    // events.
    void init() { m_events.clear(); }

    void ownWritesArriveLaterThroughTheEventLoop()
    {
        // A mail is created and saved in the default Inbox through the session, in this process.
        const ComPtr<IRDOFolder> inbox = m_session->GetDefaultFolder(olFolderInbox);
        const ComPtr<IRDOMail> mail = inbox->Items()->Add("IPM.Note");
        mail->SetSubject("Quorvel Update Email");
        mail->Save();
        QVERIFY(m_events.isEmpty()); // never inside the write call
        // Waits, spinning the event loop, until exactly one event has been recorded.
        QTRY_COMPARE(m_events.size(), 1);
        QCOMPARE(m_events[0].name, QString("OnMessageCreatedEx"));
        // The first two parameters are the new item's entry ID and then its folder's entry ID.
        QCOMPARE(m_events[0].args.mid(0, 2), QStringList({mail->EntryID(), inbox->EntryID()}));
        // No change origin was set; the journal number is that of the write.
        QCOMPARE(m_events[0].args.mid(2),
                 QStringList({QString(),
                              QString::number(
                                  DispatchGet(mail->Store().get(), "LastChangeSeq").toInt64())}));
    }

    // The change origin a session sets travels with exactly the changes made while it is set.
    void eventsCarryTheSessionsChangeOrigin()
    {
        const ComPtr<IRDOFolder> journal = m_session->GetDefaultFolder(olFolderJournal);
        // The origin is set by name through dispatch; the read-back on the next line shows the
        // session keeps it.
        DispatchPut(m_session.get(), "ChangeOrigin", QStringLiteral("import"));
        QCOMPARE(DispatchGet(m_session.get(), "ChangeOrigin").toString(), QString("import"));
        const ComPtr<IRDOMail> imported = journal->Items()->Add("IPM.Activity");
        imported->Save();
        // Cleared to an empty string before the second save, so only the first item is expected to
        // carry "import".
        DispatchPut(m_session.get(), "ChangeOrigin", QString());
        const ComPtr<IRDOMail> typed = journal->Items()->Add("IPM.Activity");
        typed->Save();
        QTRY_COMPARE(m_events.size(), 2);
        // QStringList::value returns an empty string for a missing index, so the check on the
        // second event expects an empty origin in position 2.
        QCOMPARE(m_events[0].args.value(2), QString("import"));
        QCOMPARE(m_events[1].args.value(2), QString());
    }

    // A sink that comes back after missing events asks for them again from its last number, and
    // gets each once, in order.
    void missedEventsAreRaisedAgainFromANumber()
    {
        const ComPtr<IRDOFolder> journal = m_session->GetDefaultFolder(olFolderJournal);
        const ComPtr<IRDOStore> store = m_session->Stores()->Item(1);
        // The journal number before the three writes; the events raised again must then carry
        // before+1 through before+3.
        const qint64 before = DispatchGet(store.get(), "LastChangeSeq").toInt64();
        // Switched off so that the three saves below are missed by the recorder.
        m_sink->SetSinked(false);
        for (int i = 0; i < 3; ++i)
            journal->Items()->Add("IPM.Activity")->Save();
        // Lets the event loop run once while the sink is still off, so whatever those saves posted
        // is processed before sinking resumes.
        QTest::qWait(0);
        // Sinking resumes; the request on the next line asks the store to raise again every event
        // after the number read before the writes.
        m_sink->SetSinked(true);
        (void)DispatchCall(store.get(), "RaiseEventsAfter", {Variant(before)});
        QTRY_COMPARE(m_events.size(), 3);
        // Worked example: with before = 41, the three events must carry 42, 43 and 44 in parameter
        // 3.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(m_events[i].args.value(3), QString::number(before + 1 + i));
    }

    void writesOfAnotherProcessArriveInOrder()
    {
        FolderData calendar, tasks, deleted;
        // The writer runs its "sequence" scenario and has exited before the store is opened here.
        inAnotherProcess({"sequence"});
        // A direct connection to the same store file, used only to look up the IDs the expected
        // events must carry.
        auto store = Store::open(m_storePath);
        calendar = *store->defaultFolder(olFolderCalendar);
        tasks = *store->defaultFolder(olFolderTasks);
        deleted = *store->defaultFolder(olFolderDeletedItems);
        const QList<MessageSummary> inCalendar = store->list(calendar.id);
        // The last item listed in the calendar is taken as the copy, and the item just before it
        // by id as the original.
        const qint64 copy = inCalendar.last().id;
        const qint64 id = copy - 1;
        const QString m = store->messageEntryId(id);
        const QString c = store->messageEntryId(copy);
        const QString cal = store->folderEntryId(calendar.id);
        // Six events: created, modified, copied, moved twice and deleted.
        QTRY_COMPARE(m_events.size(), 6);
        const QList<Event> expected{
            {"OnMessageCreatedEx", {m, cal}},
            {"OnMessageModifiedEx", {m, cal}},
            {"OnMessageCopied", {c}},
            {"OnMessageMoved3", {m, cal, store->folderEntryId(tasks.id), m}},
            {"OnMessageMoved3",
             {m, store->folderEntryId(tasks.id), store->folderEntryId(deleted.id), m}},
            {"OnMessageDeletedEx", {m, store->folderEntryId(deleted.id)}},
        };
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(m_events[i].name, expected[i].name);
            // Only the leading parameters given in the table are compared; mid cuts each recorded
            // list to that count.
            QCOMPARE(m_events[i].args.mid(0, expected[i].args.size()), expected[i].args);
            // Then the change origin (none) and the journal number, one more for each change.
            QCOMPARE(m_events[i].args.size(), expected[i].args.size() + 2);
            // The origin comes right after the named parameters and must be empty, since the
            // writer set none.
            QCOMPARE(m_events[i].args.at(expected[i].args.size()), QString());
            // From the second event on, each journal number must be the previous one plus one, for
            // example 57 then 58; the first one's value is not checked.
            if (i > 0)
                QCOMPARE(m_events[i].args.last().toLongLong(),
                         m_events[i - 1].args.last().toLongLong() + 1);
        }
    }

    void aBurstLosesNothingAndRepeatsNothing()
    {
        // The writer makes 200 changes in one run.
        inAnotherProcess({"burst", "200"});
        // Waits up to 20 seconds for exactly 200 events.
        QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 200, 20000);
        auto store = Store::open(m_storePath);
        // Event i must name the i-th note in the store's listing, so no event is skipped or
        // repeated and their order matches that listing.
        const QList<MessageSummary> notes = store->list(store->defaultFolder(olFolderNotes)->id);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(m_events[i].args.first(), store->messageEntryId(notes[i].id));
    }
};

// Creates a QCoreApplication, whose event loop the QTRY_ and qWait calls spin to deliver the
// sink's events.
QTEST_GUILESS_MAIN(TestStoreEvents)
#include "tst_storeevents.moc"
