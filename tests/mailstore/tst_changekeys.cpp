// Versions of items: change keys and predecessor change lists, and what the store makes of them.

#include "mailstore/core/MessageFile.h"
#include "messaging/ChangeKey.h"

#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace mailstore;
using namespace ChangeKeys;

namespace {
// Two fixed replica ids, so every change key in the tables is the same on each run.
const QUuid A("{aaaaaaaa-0000-4000-8000-000000000001}");
const QUuid B("{bbbbbbbb-0000-4000-8000-000000000002}");

// Each test gets a fresh store with the default folders inside its own temporary directory, so no
// state is shared between tests.
std::unique_ptr<Store> newStore(const QTemporaryDir &dir)
{
    return Store::create(dir.filePath("s.store"), "S", skPersonal, Store::Folders::Defaults);
}

// Each key is dereferenced after parse without a check, so every key given here must be
// well-formed. Malformed lists in the tables are therefore written out as raw bytes instead.
QByteArray pclOf(const QList<QByteArray> &keys)
{
    QList<Xid> xids;
    for (const QByteArray &k : keys)
        xids.append(*parse(k));
    return list(xids);
}
} // namespace

// Registers Relation so it can be used as a QTest data column.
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
        // B's list holds our a1, so B's change was made on top of ours and is newer.
        QTest::newRow("the other replica's change on top of ours")
            << a1 << pclOf({a1}) << b1 << pclOf({a1, b1}) << Relation::Newer;
        // The local list already holds b1, the incoming key, so the package is one we have seen
        // before and is older.
        QTest::newRow("a repeated, older package")
            << a3 << pclOf({a3, b1}) << b1 << pclOf({a1, b1}) << Relation::Older;
        QTest::newRow("a late package after a newer one")
            << a2 << pclOf({a2}) << a1 << pclOf({a1}) << Relation::Older;
        // Neither side has seen the other: the incoming list stops at a1 and never reached a2, and
        // the local list lacks b1.
        QTest::newRow("both changed without seeing the other")
            << a2 << pclOf({a2}) << b1 << pclOf({a1, b1}) << Relation::Conflict;
        // An item stored without any version takes whatever arrives.
        QTest::newRow("local from before versions")
            << QByteArray() << QByteArray() << b1 << pclOf({b1}) << Relation::Newer;
        // An incoming item with no version is still taken, as newer.
        QTest::newRow("incoming from a peer without versions")
            << a1 << pclOf({a1}) << QByteArray() << QByteArray() << Relation::Newer;
        // The incoming list is built by hand rather than through pclOf, giving A's counter a size
        // other than the one make produces. The row expects it to compare by value, so the
        // hand-written A entry counts as having seen a2.
        QTest::newRow("a counter of another size compares by value")
            << a2 << pclOf({a2}) << make(B, 1) << (QByteArray(1, char(17)) + A.toRfc4122() + '\x02')
            << Relation::Newer;
        // Bytes that do not form a list are read as a list that has seen nothing, so incoming b1
        // has not seen local a1 and the two conflict.
        QTest::newRow("a malformed incoming list has seen nothing")
            << a1 << pclOf({a1}) << b1 << QByteArray("\xff\x01", 2) << Relation::Conflict;
        // A key of ten bytes cannot be parsed, and it is treated like an absent key, as newer.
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
        // A appears at 5 and 3 and B at 2 and 7; the merge keeps A5 and B7.
        const QByteArray ab =
            merge(pclOf({make(A, 5), make(B, 2)}), pclOf({make(B, 7), make(A, 3)}));
        // The result is compared byte for byte with pclOf({A5, B7}), so merge must give one order
        // of entries whatever order it was given.
        QCOMPARE(ab, pclOf({make(A, 5), make(B, 7)}));
        QCOMPARE(merge(pclOf({make(B, 7)}), pclOf({make(A, 5)})), ab);
        // An entry covers every earlier counter of its replica, so A5 includes A4 but not A6, and
        // no counter of a replica absent from the list is included.
        QVERIFY(includes(ab, make(A, 4)));
        QVERIFY(!includes(ab, make(A, 6)));
        QVERIFY(!includes(ab, make(QUuid::createUuid(), 1)));
    }

    void includesAll_data()
    {
        QTest::addColumn<QByteArray>("pcl");
        QTest::addColumn<QByteArray>("other");
        QTest::addColumn<bool>("result");
        QTest::newRow("the same list")
            << pclOf({make(A, 3), make(B, 1)}) << pclOf({make(A, 3), make(B, 1)}) << true;
        QTest::newRow("later counters of every replica")
            << pclOf({make(A, 4), make(B, 2)}) << pclOf({make(A, 3), make(B, 1)}) << true;
        // A is ahead of the other list, but B is still at 1 while the other list has B at 2, so
        // this list has not seen all of it.
        QTest::newRow("one replica behind")
            << pclOf({make(A, 4), make(B, 1)}) << pclOf({make(A, 3), make(B, 2)}) << false;
        QTest::newRow("a replica it never saw")
            << pclOf({make(A, 4)}) << pclOf({make(A, 3), make(B, 1)}) << false;
        // An empty other list has nothing left to see, so the answer is true.
        QTest::newRow("an empty list is seen by any")
            << pclOf({make(A, 1)}) << QByteArray() << true;
    }
    void includesAll()
    {
        QFETCH(QByteArray, pcl);
        QFETCH(QByteArray, other);
        QFETCH(bool, result);
        QCOMPARE(ChangeKeys::includesAll(pcl, other), result);
    }

    void counterOf_data()
    {
        QTest::addColumn<QByteArray>("counter");
        QTest::addColumn<quint64>("value");
        // make puts the replica's 16 bytes first, so slicing from 16 leaves only the counter
        // bytes.
        QTest::newRow("six bytes") << make(A, 0x123456).sliced(16) << quint64(0x123456);
        QTest::newRow("leading zeros of a long form")
            << QByteArray("\0\0\0\0\0\0\0\0\0\x05", 10) << quint64(5);
        // A counter wider than 64 bits does not wrap to a small number; it is expected to give the
        // largest quint64.
        QTest::newRow("nine significant bytes")
            << QByteArray("\x01\0\0\0\0\0\0\0\0", 9) << std::numeric_limits<quint64>::max();
    }
    void counterOf()
    {
        QFETCH(QByteArray, counter);
        QFETCH(quint64, value);
        QCOMPARE(ChangeKeys::counterOf({A, counter}), value);
    }

    // A version may claim a replica's counter at most MaxCounterStep past the highest the store
    // has seen from that replica (its own: its change counter; one never seen: 0).
    void farClaims_data()
    {
        QTest::addColumn<bool>("ownReplica"); // else B, of which the store has seen change 5000
        QTest::addColumn<quint64>("claimed");
        QTest::addColumn<bool>("inKey"); // else only the list claims it
        QTest::addColumn<bool>("far");
        // The own replica's highest counter is 1 after the store's first save, so 1 + step is the
        // last honest claim and 2 + step is far. For B, seen at 5000, the bounds are 5000 + step
        // and 5001 + step.
        const quint64 step = ChangeKeys::MaxCounterStep;
        QTest::newRow("own: a step ahead") << true << 1 + step << true << false;
        QTest::newRow("own: past a step, in the key") << true << 2 + step << true << true;
        QTest::newRow("own: past a step, in the list") << true << 2 + step << false << true;
        QTest::newRow("seen: a step ahead") << false << 5000 + step << true << false;
        QTest::newRow("seen: past a step, in the key") << false << 5001 + step << true << true;
        QTest::newRow("seen: past a step, in the list") << false << 5001 + step << false << true;
        QTest::newRow("seen: far beyond any counter")
            << false << (quint64(1) << 47) << true << true;
    }
    void farClaims()
    {
        QFETCH(bool, ownReplica);
        QFETCH(quint64, claimed);
        QFETCH(bool, inKey);
        QFETCH(bool, far);
        QTemporaryDir dir;
        auto store = newStore(dir);
        MessageData m;
        m.folderId = store->defaultFolder(olFolderCalendar)->id;
        // The first save is the store's own change 1. Saving a copy with key B5000 as
        // Version::Given then records B at 5000, which the two checks below confirm.
        store->save(m);
        MessageData seen = store->message(m.id);
        seen.changeKey = make(B, 5000);
        store->save(seen, Version::Given);
        QCOMPARE(store->highestCounter(B), quint64(5000));
        QCOMPARE(store->highestCounter(store->replica()), quint64(1));

        const QUuid replica = ownReplica ? store->replica() : B;
        const QByteArray claim = make(replica, claimed);
        MessageData theirs = store->message(m.id);
        // When only the list makes the claim, the key is A1, a counter that is never far.
        theirs.changeKey = inKey ? claim : make(A, 1);
        theirs.predecessors = pclOf({make(A, 1), claim});
        // farClaim is asked before the save, so it judges the claim against the counters as they
        // are now.
        const std::optional<FarClaim> found =
            store->farClaim(theirs.changeKey, theirs.predecessors);
        QCOMPARE(found.has_value(), far);
        if (found) {
            QCOMPARE(found->replica, replica);
            QCOMPARE(found->claimed, claimed);
            // A far result reports the highest counter the store had seen for that replica, which
            // is 1 for its own and 5000 for B.
            QCOMPARE(found->highest, ownReplica ? quint64(1) : quint64(5000));
        }
        // The store never keeps such a claim, whoever saves it: nor the counters it remembers.
        const MessageData sent = theirs;
        store->save(theirs, Version::Given);
        // For a far claim the save removes the claimed entry from the caller's predecessor list.
        // The caller's key is replaced only when the claim sat in the key.
        QCOMPARE(includes(theirs.predecessors, claim), !far);
        QCOMPARE(theirs.changeKey == sent.changeKey, !far || !inKey);
        // Own far key: the save became the store's own second change.
        const quint64 expected = !far ? claimed : ownReplica ? (inKey ? 2 : 1) : 5000;
        QCOMPARE(store->highestCounter(replica), expected);
        // What a version stored raises what the store has seen: a replica never seen before
        // may start at most a step ahead of nothing.
        QCOMPARE(store->highestCounter(A), quint64(1));
        // For a replica never seen the base is 0, so exactly MaxCounterStep is allowed and one
        // more is far.
        QVERIFY(!store->farClaim(make(QUuid::createUuid(), ChangeKeys::MaxCounterStep), {}));
        QVERIFY(store->farClaim(make(QUuid::createUuid(), ChangeKeys::MaxCounterStep + 1), {}));
    }

    // A store from before the counters were remembered learns them from its items when it is
    // opened, so that its peers' next changes are not taken for far claims.
    void anUpgradedStoreKnowsTheReplicasItsItemsSaw()
    {
        QTemporaryDir dir;
        {
            auto store = newStore(dir);
            MessageData m;
            m.folderId = store->defaultFolder(olFolderCalendar)->id;
            // m is never saved through the store; it only holds the values that the raw INSERT
            // below writes.
            m.changeKey = make(B, 3'000'000);
            m.predecessors = pclOf({make(A, 2'000'000)});
            // Clearing the remembered counters and the store's own counter, then dropping both
            // tables, leaves the file with no record of the replicas it has seen.
            store->database().exec("DELETE FROM replica_counters");
            store->database().exec("UPDATE change_counter SET last = 0");
            // As a store of schema 6 had it: written without the step's bound.
            store->database().exec("DROP TABLE replica_counters; DROP TABLE tombstones; "
                                   "PRAGMA user_version = 6;");
            // The row goes in through plain SQL, so no counter is recorded for B at 3,000,000 or A
            // at 2,000,000. Only opening the store can learn them.
            store->database()
                .prepare("INSERT INTO messages(folder_id, message_class, subject, body, created, "
                         "modified, change_key, predecessors) VALUES(?, 'IPM.Note', '', '', '', "
                         "'', ?, ?)")
                .bind(1, m.folderId)
                .bind(2, m.changeKey)
                .bind(3, m.predecessors)
                .run();
        }
        // Reopening upgrades the schema-6 file. The counters must come from the key and the list
        // of the row inserted above.
        auto store = Store::open(dir.filePath("s.store"));
        QCOMPARE(store->highestCounter(B), quint64(3'000'000));
        QCOMPARE(store->highestCounter(A), quint64(2'000'000));
        // One past B's learned counter is well within a step, so it is not a far claim.
        QVERIFY(!store->farClaim(make(B, 3'000'001), {}));
        // The tombstones table was dropped above; asking for one after reopening must return empty
        // rather than fail, so the upgrade has to recreate it.
        QVERIFY(store->tombstone("F", "X").isEmpty());
    }

    void tombstones()
    {
        QTemporaryDir dir;
        auto store = newStore(dir);
        QVERIFY(store->tombstone("F", "X").isEmpty());
        // A tombstone is keyed by both names, F and X here, and neither name alone finds it, as
        // the next two checks show. The last argument is the number of days it is kept.
        store->keepTombstone("F", "X", pclOf({make(A, 3)}), 90);
        QCOMPARE(store->tombstone("F", "X"), pclOf({make(A, 3)}));
        QVERIFY(store->tombstone("G", "X").isEmpty());
        QVERIFY(store->tombstone("F", "Y").isEmpty());
        // A second deletion of the file adds its version: both were deleted.
        store->keepTombstone("F", "X", pclOf({make(B, 2)}), 90);
        QCOMPARE(store->tombstone("F", "X"), pclOf({make(A, 3), make(B, 2)}));
        // Tombstones older than the days given go with the next one kept.
        store->database()
            .prepare("UPDATE tombstones SET at = ? WHERE file = 'X'")
            .bind(1, QDateTime::currentDateTimeUtc().addDays(-91).toString(Qt::ISODateWithMs))
            .run();
        // Being older than 90 days does not hide a tombstone from reads; old tombstones are
        // removed only when the next one is kept.
        QCOMPARE(store->tombstone("F", "X"), pclOf({make(A, 3), make(B, 2)}));
        store->keepTombstone("F", "Y", pclOf({make(A, 5)}), 90);
        QVERIFY(store->tombstone("F", "X").isEmpty());
        QCOMPARE(store->tombstone("F", "Y"), pclOf({make(A, 5)}));
        store->database()
            .prepare("UPDATE tombstones SET at = ?")
            .bind(1, QDateTime::currentDateTimeUtc().addDays(-89).toString(Qt::ISODateWithMs))
            .run();
        // At 89 days both tombstones are younger than the 90 given, so keeping Z must not remove
        // Y.
        store->keepTombstone("F", "Z", pclOf({make(A, 6)}), 90);
        QCOMPARE(store->tombstone("F", "Y"), pclOf({make(A, 5)}));
    }

    // The digest of what an item says: the same for the same version wherever it is kept, and
    // another one for anything else it says.
    void contentDigest_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("same");
        QTest::newRow("through a message file") << "file" << true;
        QTest::newRow("another version, time and class") << "version" << true;
        QTest::newRow("the program's own bookkeeping") << "bookkeeping" << true;
        QTest::newRow("a vdir store's text of its file") << "vdir text" << true;
        QTest::newRow("subject") << "subject" << false;
        QTest::newRow("body") << "body" << false;
        QTest::newRow("a property") << "property" << false;
        QTest::newRow("an attachment's bytes") << "attachment" << false;
        QTest::newRow("a recipient") << "recipient" << false;
        QTest::newRow("field boundaries") << "boundary" << false;
    }
    void contentDigest()
    {
        QFETCH(QString, what);
        QFETCH(bool, same);
        MessageData m;
        m.messageClass = "IPM.Appointment";
        m.subject = "Planning";
        m.body = "Room 4";
        m.modified = QDateTime::currentDateTimeUtc();
        m.changeKey = make(A, 1);
        m.predecessors = pclOf({make(A, 1)});
        m.properties.insert("Location", "Room 4");
        m.properties.insert("Start", "2026-12-14T09:00:00Z");
        m.recipients.append({"Ben", "ben@example.test", 1, true});
        m.attachments.append({"notes.txt", "notes.txt", "some notes"});
        MessageData other = m;
        // The item is passed through encode and decode, and the digest must survive the trip.
        if (what == "file")
            MessageFile::decode(MessageFile::encode(m), other);
        else if (what == "version") {
            other.changeKey = make(B, 7);
            other.predecessors = pclOf({make(B, 7)});
            other.modified = m.modified.addDays(1);
            other.messageClass = "IPM.Appointment.Other";
        } else if (what == "bookkeeping") {
            // Properties whose names start with Drumel are the program's own and are left out of
            // the digest.
            other.properties.insert("DrumelChangedBy", "anna@example.test");
            other.properties.insert("DrumelImportedFile", "ABC");
        } else if (what == "vdir text") {
            other.properties.insert("VdirICalendar", "BEGIN:VCALENDAR\r\nUID:1\r\n");
        } else if (what == "subject")
            other.subject = "Planning!";
        else if (what == "body")
            other.body = "Room 5";
        else if (what == "property")
            other.properties.insert("Location", "Room 5");
        else if (what == "attachment")
            other.attachments.first().data = "other notes";
        else if (what == "recipient")
            other.recipients.first().address = "carol@example.test";
        else if (what == "boundary") {
            // Subject and body together read "PlanningRoom 4" in both items. The digests still
            // differ only if the digest keeps a boundary between fields.
            other.subject = "PlanningRoom";
            other.body = " 4";
        }
        QCOMPARE(MessageFile::contentDigest(other) == MessageFile::contentDigest(m), same);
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
        // Each plain save gets a key from the store's own replica, and the key is also stored with
        // the item.
        const auto first = parse(m.changeKey);
        QVERIFY(first);
        QCOMPARE(first->replica, store->replica());
        QCOMPARE(store->message(m.id).changeKey, m.changeKey);
        m.subject = "second";
        store->save(m);
        // The second save is compared with the first change, replica counter 1, and must be newer.
        QCOMPARE(ChangeKeys::compare(make(store->replica(), 1), pclOf({make(store->replica(), 1)}),
                                     m.changeKey, m.predecessors),
                 Relation::Newer);
        // A version from elsewhere keeps its key; its list gains it.
        MessageData theirs = store->message(m.id);
        theirs.changeKey = make(B, 9);
        theirs.predecessors = m.predecessors;
        // With Version::Given the key B9 stays as given, and B9 is added to the stored list next
        // to the store's earlier key.
        store->save(theirs, Version::Given);
        const MessageData kept = store->message(m.id);
        QCOMPARE(kept.changeKey, make(B, 9));
        QVERIFY(includes(kept.predecessors, m.changeKey));
        QVERIFY(includes(kept.predecessors, make(B, 9)));
        // A change here after taking another history in keeps both.
        MessageData winner = store->message(m.id);
        winner.predecessors = merge(winner.predecessors, pclOf({make(B, 12)}));
        // A plain save after merging in B12 gives a new local key while the list keeps B12, B9 and
        // the new key.
        store->save(winner);
        QVERIFY(includes(winner.predecessors, make(B, 12)));
        QVERIFY(includes(winner.predecessors, make(B, 9)));
        QVERIFY(includes(winner.predecessors, winner.changeKey));
        // A copy is an item of its own, with a history of its own.
        const qint64 copy = store->copy(m.id, m.folderId);
        // The copy's list has a single entry: its own key, not the history of the item it was
        // copied from.
        QCOMPARE(parseList(store->message(copy).predecessors).size(), 1);
        // The version travels in the message file.
        MessageData back;
        MessageFile::decode(MessageFile::encode(kept), back);
        QCOMPARE(back.changeKey, kept.changeKey);
        QCOMPARE(back.predecessors, kept.predecessors);
        // Besides the key and the list, the modified time has to survive the message file as well.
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
        // 2^47 + 1 is past any counter an honest store can reach, so this claim is dropped.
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
        // When only the list claims the change, the key is B3, which is kept in every case.
        theirs.changeKey = inKey ? claim : make(B, 3);
        theirs.predecessors = pclOf({claim, make(B, 3)});
        const MessageData sent = theirs;
        store->save(theirs, Version::Given);
        // An honoured claim stays in the caller's list and a dropped one is removed. The key is
        // replaced only for a dropped claim that sat in the key.
        QCOMPARE(includes(theirs.predecessors, claim), honoured);
        QCOMPARE(theirs.changeKey == sent.changeKey, honoured || !inKey);
        MessageData next = store->message(m.id);
        // A plain save right after must get a counter past any honoured claim, or the next change
        // would look older than the version just taken in.
        store->save(next);
        // The change after it is newer than the version kept, and, for an honest claim, than
        // the version the other computers have.
        QCOMPARE(ChangeKeys::compare(theirs.changeKey, theirs.predecessors, next.changeKey,
                                     next.predecessors),
                 Relation::Newer);
        // For an honoured claim the next change must also be newer than the version as it was
        // sent. For a dropped one the claim must not reach the next list.
        if (honoured)
            QCOMPARE(ChangeKeys::compare(sent.changeKey, sent.predecessors, next.changeKey,
                                         next.predecessors),
                     Relation::Newer);
        else
            QVERIFY(!includes(next.predecessors, claim));
    }
};

// The GUI-less main is enough here, since these tests need no widgets.
QTEST_GUILESS_MAIN(TestChangeKeys)
#include "tst_changekeys.moc"
