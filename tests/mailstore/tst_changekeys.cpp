// Versions of items: change keys and predecessor change lists, and what the store makes of them.

#include "mailstore/core/MessageFile.h"
#include "messaging/ChangeKey.h"

#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;
using namespace ChangeKeys;

namespace {
const QUuid A("{aaaaaaaa-0000-4000-8000-000000000001}");
const QUuid B("{bbbbbbbb-0000-4000-8000-000000000002}");

QByteArray pclOf(const QList<QByteArray> &keys)
{
    QList<Xid> xids;
    for (const QByteArray &k : keys)
        xids.append(*parse(k));
    return list(xids);
}
} // namespace

Q_DECLARE_METATYPE(ChangeKeys::Relation)

class TestChangeKeys : public QObject {
    Q_OBJECT
private slots:
    void compare_data()
    {
        QTest::addColumn<QByteArray>("localKey");
        QTest::addColumn<QByteArray>("localPcl");
        QTest::addColumn<QByteArray>("incomingKey");
        QTest::addColumn<QByteArray>("incomingPcl");
        QTest::addColumn<Relation>("relation");
        const QByteArray a1 = make(A, 1), a2 = make(A, 2), a3 = make(A, 3), b1 = make(B, 1);
        QTest::newRow("the same change")
            << a1 << pclOf({a1}) << a1 << pclOf({a1}) << Relation::Same;
        QTest::newRow("a later change of the same replica")
            << a1 << pclOf({a1}) << a2 << pclOf({a2}) << Relation::Newer;
        QTest::newRow("the other replica's change on top of ours")
            << a1 << pclOf({a1}) << b1 << pclOf({a1, b1}) << Relation::Newer;
        QTest::newRow("a repeated, older package")
            << a3 << pclOf({a3, b1}) << b1 << pclOf({a1, b1}) << Relation::Older;
        QTest::newRow("a late package after a newer one")
            << a2 << pclOf({a2}) << a1 << pclOf({a1}) << Relation::Older;
        QTest::newRow("both changed without seeing the other")
            << a2 << pclOf({a2}) << b1 << pclOf({a1, b1}) << Relation::Conflict;
        QTest::newRow("local from before versions")
            << QByteArray() << QByteArray() << b1 << pclOf({b1}) << Relation::Newer;
        QTest::newRow("incoming from a peer without versions")
            << a1 << pclOf({a1}) << QByteArray() << QByteArray() << Relation::Newer;
        QTest::newRow("a counter of another size compares by value")
            << a2 << pclOf({a2}) << make(B, 1) << (QByteArray(1, char(17)) + A.toRfc4122() + '\x02')
            << Relation::Newer;
        QTest::newRow("a malformed incoming list has seen nothing")
            << a1 << pclOf({a1}) << b1 << QByteArray("\xff\x01", 2) << Relation::Conflict;
        QTest::newRow("a key too short to be one")
            << a1 << pclOf({a1}) << QByteArray(10, 'x') << QByteArray() << Relation::Newer;
    }
    void compare()
    {
        QFETCH(QByteArray, localKey);
        QFETCH(QByteArray, localPcl);
        QFETCH(QByteArray, incomingKey);
        QFETCH(QByteArray, incomingPcl);
        QFETCH(Relation, relation);
        QCOMPARE(ChangeKeys::compare(localKey, localPcl, incomingKey, incomingPcl), relation);
    }

    void mergeKeepsTheNewestOfEachReplicaInOneOrder()
    {
        const QByteArray ab =
            merge(pclOf({make(A, 5), make(B, 2)}), pclOf({make(B, 7), make(A, 3)}));
        QCOMPARE(ab, pclOf({make(A, 5), make(B, 7)}));
        QCOMPARE(merge(pclOf({make(B, 7)}), pclOf({make(A, 5)})), ab);
        QVERIFY(includes(ab, make(A, 4)));
        QVERIFY(!includes(ab, make(A, 6)));
        QVERIFY(!includes(ab, make(QUuid::createUuid(), 1)));
    }

    void theStoreVersionsEveryChange()
    {
        QTemporaryDir dir;
        auto store =
            Store::create(dir.filePath("s.store"), "S", skPersonal, Store::Folders::Defaults);
        MessageData m;
        m.folderId = store->defaultFolder(olFolderCalendar)->id;
        m.subject = "first";
        store->save(m);
        const auto first = parse(m.changeKey);
        QVERIFY(first);
        QCOMPARE(first->replica, store->replica());
        QCOMPARE(store->message(m.id).changeKey, m.changeKey);
        m.subject = "second";
        store->save(m);
        QCOMPARE(ChangeKeys::compare(make(store->replica(), 1), pclOf({make(store->replica(), 1)}),
                                     m.changeKey, m.predecessors),
                 Relation::Newer);
        // A version from elsewhere keeps its key; its list gains it.
        MessageData theirs = store->message(m.id);
        theirs.changeKey = make(B, 9);
        theirs.predecessors = m.predecessors;
        store->save(theirs, Version::Given);
        const MessageData kept = store->message(m.id);
        QCOMPARE(kept.changeKey, make(B, 9));
        QVERIFY(includes(kept.predecessors, m.changeKey));
        QVERIFY(includes(kept.predecessors, make(B, 9)));
        // A change here after taking another history in keeps both.
        MessageData winner = store->message(m.id);
        winner.predecessors = merge(winner.predecessors, pclOf({make(B, 12)}));
        store->save(winner);
        QVERIFY(includes(winner.predecessors, make(B, 12)));
        QVERIFY(includes(winner.predecessors, make(B, 9)));
        QVERIFY(includes(winner.predecessors, winner.changeKey));
        // A copy is an item of its own, with a history of its own.
        const qint64 copy = store->copy(m.id, m.folderId);
        QCOMPARE(parseList(store->message(copy).predecessors).size(), 1);
        // The version travels in the message file.
        MessageData back;
        MessageFile::decode(MessageFile::encode(kept), back);
        QCOMPARE(back.changeKey, kept.changeKey);
        QCOMPARE(back.predecessors, kept.predecessors);
        QCOMPARE(back.modified, kept.modified);
    }

    // A version from elsewhere that has seen changes of this store past its counter (a store
    // restored from a backup, or a forged list) must not make later changes here look old;
    // a claim no honest store can reach is dropped.
    void changesPastTheCounter_data()
    {
        QTest::addColumn<quint64>("claimed");
        QTest::addColumn<bool>("inKey"); // else only the list claims it
        QTest::addColumn<bool>("honoured");
        QTest::newRow("a list with a later change here") << quint64(1000) << false << true;
        QTest::newRow("a key that is a later change here") << quint64(1000) << true << true;
        QTest::newRow("a list past any honest counter") << (quint64(1) << 47) + 1 << false << false;
        QTest::newRow("a key past any honest counter") << (quint64(1) << 47) + 1 << true << false;
    }
    void changesPastTheCounter()
    {
        QFETCH(quint64, claimed);
        QFETCH(bool, inKey);
        QFETCH(bool, honoured);
        QTemporaryDir dir;
        auto store =
            Store::create(dir.filePath("s.store"), "S", skPersonal, Store::Folders::Defaults);
        MessageData m;
        m.folderId = store->defaultFolder(olFolderCalendar)->id;
        store->save(m);
        const QByteArray claim = make(store->replica(), claimed);
        MessageData theirs = m;
        theirs.changeKey = inKey ? claim : make(B, 3);
        theirs.predecessors = pclOf({claim, make(B, 3)});
        const MessageData sent = theirs;
        store->save(theirs, Version::Given);
        QCOMPARE(includes(theirs.predecessors, claim), honoured);
        QCOMPARE(theirs.changeKey == sent.changeKey, honoured || !inKey);
        MessageData next = store->message(m.id);
        store->save(next);
        // The change after it is newer than the version kept, and, for an honest claim, than
        // the version the other computers have.
        QCOMPARE(ChangeKeys::compare(theirs.changeKey, theirs.predecessors, next.changeKey,
                                     next.predecessors),
                 Relation::Newer);
        if (honoured)
            QCOMPARE(ChangeKeys::compare(sent.changeKey, sent.predecessors, next.changeKey,
                                         next.predecessors),
                     Relation::Newer);
        else
            QVERIFY(!includes(next.predecessors, claim));
    }
};

QTEST_GUILESS_MAIN(TestChangeKeys)
#include "tst_changekeys.moc"
