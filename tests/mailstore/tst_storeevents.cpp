#include "TestProfile.h"
#include "incoming/ComEvent.h"
#include "messaging/Loader.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;

namespace {
struct Event {
    QString name;
    QStringList args;
};
} // namespace

// Store events through the generic sink, for writes of this process and of others.
class TestStoreEvents : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    ComPtr<IRDOSession> m_session;
    std::unique_ptr<TComEvents> m_sink;
    QList<Event> m_events;
    QString m_storePath;

    // Writes to the store from another process, as the mailstore command or another session
    // would.
    void inAnotherProcess(const QStringList &scenario)
    {
        QProcess writer;
        writer.start(STORE_WRITER, QStringList{m_storePath} + scenario);
        QVERIFY(writer.waitForFinished(30000));
        QVERIFY2(writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0,
                 writer.readAllStandardError().constData());
    }

private slots:
    void initTestCase()
    {
        const Profile p = useTestProfile(m_dir, "anna");
        m_storePath = p.storePaths().first();
        m_session = LoadMessagingSession(DRURE_MODULE);
        m_session->Logon();
        m_sink = std::make_unique<TComEvents>(Variant(m_session->Stores()->Item(1)));
        m_sink->SetOnEvent(
            [this](const Variant &, const QString &event, int, TVariantArray &params) {
                QStringList args;
                for (const Variant &v : params)
                    args << v.toString();
                m_events.append({event, args});
            });
        m_sink->SetSinked(true);
        QVERIFY(m_sink->Sinked());
        QCOMPARE(m_sink->Count(), 5);
    }
    void init() { m_events.clear(); }

    void ownWritesArriveLaterThroughTheEventLoop()
    {
        const ComPtr<IRDOFolder> inbox = m_session->GetDefaultFolder(olFolderInbox);
        const ComPtr<IRDOMail> mail = inbox->Items()->Add("IPM.Note");
        mail->SetSubject("Quorvel Update Email");
        mail->Save();
        QVERIFY(m_events.isEmpty()); // never inside the write call
        QTRY_COMPARE(m_events.size(), 1);
        QCOMPARE(m_events[0].name, QString("OnMessageCreatedEx"));
        QCOMPARE(m_events[0].args, QStringList({mail->EntryID(), inbox->EntryID()}));
    }

    void writesOfAnotherProcessArriveInOrder()
    {
        FolderData calendar, tasks, deleted;
        inAnotherProcess({"sequence"});
        auto store = Store::open(m_storePath);
        calendar = *store->defaultFolder(olFolderCalendar);
        tasks = *store->defaultFolder(olFolderTasks);
        deleted = *store->defaultFolder(olFolderDeletedItems);
        const QList<MessageSummary> inCalendar = store->list(calendar.id);
        const qint64 copy = inCalendar.last().id;
        const qint64 id = copy - 1;
        const QString m = store->messageEntryId(id);
        const QString c = store->messageEntryId(copy);
        const QString cal = store->folderEntryId(calendar.id);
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
            QCOMPARE(m_events[i].args, expected[i].args);
        }
    }

    void aBurstLosesNothingAndRepeatsNothing()
    {
        inAnotherProcess({"burst", "200"});
        QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 200, 20000);
        auto store = Store::open(m_storePath);
        const QList<MessageSummary> notes = store->list(store->defaultFolder(olFolderNotes)->id);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(m_events[i].args.first(), store->messageEntryId(notes[i].id));
    }
};

QTEST_GUILESS_MAIN(TestStoreEvents)
#include "tst_storeevents.moc"
