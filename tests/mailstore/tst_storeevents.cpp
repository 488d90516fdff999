#include "incoming/ComEvent.h"
#include "mailstore/core/Profile.h"
#include "messaging/Loader.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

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

    // Runs `work` on the store file in a child process, as another program would.
    void inAnotherProcess(const std::function<void(Store &)> &work)
    {
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            int status = 0;
            try {
                auto store = Store::open(m_storePath);
                work(*store);
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

private slots:
    void initTestCase()
    {
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_dir.filePath("profile")));
        TransportSettings t;
        t.postOffice = m_dir.filePath("po");
        const Profile p = Profile::create(m_dir.filePath("profile"), "anna@example.test", {}, t,
                                          60, false);
        m_storePath = p.storePaths().first();
        m_session = LoadMessagingSession(DRURE_MODULE);
        m_session->Logon();
        m_sink = std::make_unique<TComEvents>(Variant(m_session->Stores()->Item(1)));
        m_sink->SetOnEvent([this](const Variant &, const QString &event, int, TVariantArray &params) {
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
        qint64 id = 0;
        qint64 copy = 0;
        FolderData calendar, tasks, deleted;
        inAnotherProcess([&](Store &store) {
            calendar = *store.defaultFolder(9);
            MessageData m;
            m.folderId = calendar.id;
            m.messageClass = "IPM.Appointment";
            m.subject = "Planning";
            store.save(m);
            m.subject = "Planning, later";
            store.save(m);
            store.copy(m.id, calendar.id);
            store.move(m.id, store.defaultFolder(13)->id);
            store.remove(m.id, 1);
            store.remove(m.id, 2);
        });
        auto store = Store::open(m_storePath);
        calendar = *store->defaultFolder(9);
        tasks = *store->defaultFolder(13);
        deleted = *store->defaultFolder(3);
        const QList<MessageSummary> inCalendar = store->list(calendar.id);
        copy = inCalendar.last().id;
        id = copy - 1;
        const QString m = store->messageEntryId(id);
        const QString c = store->messageEntryId(copy);
        const QString cal = store->folderEntryId(calendar.id);
        QTRY_COMPARE(m_events.size(), 6);
        const QList<Event> expected{
            {"OnMessageCreatedEx", {m, cal}},
            {"OnMessageModifiedEx", {m, cal}},
            {"OnMessageCopied", {c}},
            {"OnMessageMoved3", {m, cal, store->folderEntryId(tasks.id), m}},
            {"OnMessageMoved3", {m, store->folderEntryId(tasks.id), store->folderEntryId(deleted.id), m}},
            {"OnMessageDeletedEx", {m, store->folderEntryId(deleted.id)}},
        };
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(m_events[i].name, expected[i].name);
            QCOMPARE(m_events[i].args, expected[i].args);
        }
    }

    void aBurstLosesNothingAndRepeatsNothing()
    {
        inAnotherProcess([](Store &store) {
            const qint64 notes = store.defaultFolder(12)->id;
            for (int i = 0; i < 200; ++i) {
                MessageData m;
                m.folderId = notes;
                m.messageClass = "IPM.StickyNote";
                m.subject = QString::number(i);
                store.save(m);
            }
        });
        QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 200, 20000);
        auto store = Store::open(m_storePath);
        const QList<MessageSummary> notes = store->list(store->defaultFolder(12)->id);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(m_events[i].args.first(), store->messageEntryId(notes[i].id));
    }
};

QTEST_GUILESS_MAIN(TestStoreEvents)
#include "tst_storeevents.moc"
