// The deletions a vdir store holds after another program removed many of a folder's files: the
// poll asks about a shared folder through the session, naming the folder and the count, and
// applies (Yes: the items go, their deletions are journaled) or restores (No: the files come
// back, nothing journaled); a folder shared with nobody is applied without a question.

#include "mailstore/core/Store.h"
#include "mailstore/vdir/VdirStore.h"
#include "support/SyncFixture.h"
#include "sync/Poll.h"

#include <QFile>
#include <QTest>

using namespace mailstore;

class TestHeldDeletions : public QObject {
    Q_OBJECT
private slots:
    void poll_data()
    {
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("answer"); // the person's: "yes", "no"; "" when not asked
        QTest::addColumn<int>("itemsLeft");
        QTest::addColumn<bool>("filesBack");
        QTest::newRow("shared folder, Yes: deleted") << true << "yes" << 2 << false;
        QTest::newRow("shared folder, No: files back") << true << "no" << 5 << true;
        QTest::newRow("folder shared with nobody: deleted without asking")
            << false << "" << 2 << false;
    }
    void poll()
    {
        QFETCH(bool, shared);
        QFETCH(QString, answer);
        QFETCH(int, itemsLeft);
        QFETCH(bool, filesBack);
        QTemporaryDir dir;
        mailstore::Profile profile = makeTestProfile(dir, QStringLiteral("anna"), Offline::Yes);
        const QString root = dir.filePath(QStringLiteral("files"));
        QStringList files;
        for (int i = 0; i < 5; ++i) {
            files << root + QStringLiteral("/many/m%1.ics").arg(i);
            QDir().mkpath(root + QStringLiteral("/many"));
            QFile f(files.back());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:m" +
                QByteArray::number(i) +
                "\r\nDTSTART:20261214T090000Z\r\nSUMMARY:Many\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
            QVERIFY(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60),
                                  QFileDevice::FileModificationTime));
        }
        const QString storePath = vdir::VdirStore::addToProfile(profile, QStringLiteral("Files"),
                                                                root, Store::Folders::None);
        TestSyncForm form(profile, dir.filePath(QStringLiteral("home")));
        // Another program removes three of the five; a look at the store (here: another
        // process's opening) holds them.
        for (int i = 0; i < 3; ++i)
            QVERIFY(QFile::remove(files.at(i)));
        auto store = vdir::VdirStore::open(storePath);
        const qint64 many = store->folderByPath({QStringLiteral("many")})->id;
        const QString folderId = store->folderEntryId(many);
        QCOMPARE(vdir::VdirStore::of(*store)->heldDeletions().size(), 1);
        const qint64 seq = store->lastJournalSeq();
        if (shared)
            form.share(folderId, {reader(QStringLiteral("ben@example.test"))});
        if (!answer.isEmpty())
            Dialogs::setNextAnswer(DialogKind::Question, {answer == "yes", {}, {}});

        zTimerSupTimer(form);

        if (answer.isEmpty()) {
            QVERIFY(form.messages.isEmpty());
        } else {
            QCOMPARE(form.messages.size(), 1);
            QCOMPARE(form.messages.front(), HeldDeletionsQuestion("Files/many", 3));
        }
        QVERIFY(vdir::VdirStore::of(*store)->heldDeletions().isEmpty());
        QCOMPARE(store->list(many).size(), itemsLeft);
        QCOMPARE(store->journalAfter(seq).size(), 5 - itemsLeft);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(QFileInfo::exists(files.at(i)), filesBack);
        // Settled: the next poll asks nothing.
        form.messages.clear();
        zTimerSupTimer(form);
        QVERIFY(form.messages.isEmpty());
    }
};

QTEST_MAIN(TestHeldDeletions)
#include "tst_helddeletions.moc"
