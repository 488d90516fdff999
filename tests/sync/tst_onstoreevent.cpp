/*
 * Feeds store events to OnStoreEvent and checks what lands in the outbox. An export shows up as a
 * .msg file, and a recorded deletion as an entry in the folder package's deleted list. A single
 * sync form for "ben" is built once in initTestCase; its calendar and tasks are shared with anna
 * and its notes are not. init empties the outbox before every test function and data row, so each
 * check sees only its own output. Later tests subscribe sinks so the store's real events reach the
 * form, and use a change-positions file to simulate separate program starts.
 */
#include "incoming/Import.h"
#include "outgoing/Export.h"
#include "package/Package.h"
#include "platform/com/Runtime.h"
#include "support/Delivery.h"
#include "support/PackageInfoReader.h"
#include "sync/StoreEvents.h"

#include <QScopeGuard>
#include <QTest>

#include <sqlite3.h>

// What each store event turns into: an export, a recorded deletion, the reception of an update
// e-mail, or nothing; and the sinks that bring the store's real events.
class TestOnStoreEvent : public QObject {
    Q_OBJECT
private:
    // Holds the form's profile and home for the whole test case; declared before m_form, so it is
    // destroyed after the form that uses it.
    QTemporaryDir m_dir;
    std::unique_ptr<TestSyncForm> m_form;
    QString m_calendar; // shared
    QString m_tasks;    // shared
    QString m_notes;    // not shared

    // Maps the short names of the data rows to entry ids; any other name, including an empty one,
    // gives the notes folder.
    QString folderId(const QString &name) const
    {
        return name == u"calendar" ? m_calendar : name == u"tasks" ? m_tasks : m_notes;
    }
    // The same mapping to default-folder codes, which addItem uses to choose where the item is
    // made.
    int folderCode(const QString &name) const
    {
        return name == u"calendar" ? olFolderCalendar
               : name == u"tasks"  ? olFolderTasks
                                   : olFolderNotes;
    }
    // An export is a .msg file in the outbox, under a subdirectory named by the MD5 of the
    // folder's entry id, with a name made from the MD5 of the item's entry id.
    bool exported(const QString &folder, const QString &itemId) const
    {
        return QFileInfo::exists(m_form->OutboxDir + GetMD5(folder) + u'/' + GetMD5(itemId) +
                                 QStringLiteral(".msg"));
    }
    // A recorded deletion is the item's MD5 among the deleted items of that folder's outbox
    // package.
    bool recordedDeleted(const QString &folder, const QString &itemId) const
    {
        return packageDeletedItems(m_form->OutboxDir + GetMD5(folder)).contains(GetMD5(itemId));
    }

private slots:
    // Runs once, so every test function shares this form and its sharing; a test that changes the
    // calendar's share list must put it back.
    void initTestCase()
    {
        m_form = makeSyncForm(m_dir, QStringLiteral("ben"));
        m_calendar = m_form->folder(olFolderCalendar)->EntryID();
        m_tasks = m_form->folder(olFolderTasks)->EntryID();
        m_notes = m_form->folder(olFolderNotes)->EntryID();
        m_form->share(m_calendar, {reader(QStringLiteral("anna@example.test"))});
        m_form->share(m_tasks, {reader(QStringLiteral("anna@example.test"))});
    }
    // Called by QTest before each test function and each data row, and called directly mid-test to
    // drop output that the test should not count.
    void init()
    {
        QDir(m_form->OutboxDir).removeRecursively();
        QDir().mkpath(m_form->OutboxDir);
    }

    // Each row gives the event, the folder the item is in (or leaves, for a move), the folder a
    // move enters, and the outcome. "both" is a move between two shared folders: an export to the
    // new folder and a deletion from the old.
    void events_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("from");     // folder the item is in, or left
        QTest::addColumn<QString>("to");       // folder entered by a move
        QTest::addColumn<QString>("expected"); // export, deletion, both, nothing
        QTest::newRow("created in shared") << "OnMessageCreatedEx"
                                           << "calendar"
                                           << ""
                                           << "export";
        QTest::newRow("created elsewhere") << "OnMessageCreatedEx"
                                           << "notes"
                                           << ""
                                           << "nothing";
        QTest::newRow("copied into shared") << "OnMessageCopied"
                                            << "calendar"
                                            << ""
                                            << "export";
        QTest::newRow("copied elsewhere") << "OnMessageCopied"
                                          << "notes"
                                          << ""
                                          << "nothing";
        QTest::newRow("modified in shared") << "OnMessageModifiedEx"
                                            << "calendar"
                                            << ""
                                            << "export";
        QTest::newRow("modified elsewhere") << "OnMessageModifiedEx"
                                            << "notes"
                                            << ""
                                            << "nothing";
        QTest::newRow("deleted from shared") << "OnMessageDeletedEx"
                                             << "calendar"
                                             << ""
                                             << "deletion";
        QTest::newRow("deleted elsewhere") << "OnMessageDeletedEx"
                                           << "notes"
                                           << ""
                                           << "nothing";
        QTest::newRow("moved out of shared") << "OnMessageMoved3"
                                             << "calendar"
                                             << "notes"
                                             << "deletion";
        QTest::newRow("moved into shared") << "OnMessageMoved3"
                                           << "notes"
                                           << "calendar"
                                           << "export";
        QTest::newRow("moved between shared") << "OnMessageMoved3"
                                              << "calendar"
                                              << "tasks"
                                              << "both";
        QTest::newRow("other event") << "OnMessageRead"
                                     << "calendar"
                                     << ""
                                     << "nothing";
    }
    void events()
    {
        QFETCH(QString, event);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, expected);
        // The item is made where it ends up: in the move's target, or else in the from folder. For
        // example, "moved out of shared" makes the item in notes, while the event says it left the
        // calendar.
        const QString at = to.isEmpty() ? from : to;
        const ComPtr<IRDOMail> item = m_form->addItem(
            folderCode(at), QStringLiteral("IPM.Appointment"), QStringLiteral("Event item"));
        const QString id = item->EntryID();
        // Items known to other computers, so that their deletion is recorded.
        m_form->exportMap.mapItem(folderId(from), GetMD5(id), id);
        // Most events carry the item and its folder; OnMessageMoved3 carries the item, the source,
        // the target and an empty fourth value.
        TVariantArray params{Variant(id), Variant(folderId(from))};
        if (event == u"OnMessageMoved3")
            params = {Variant(id), Variant(folderId(from)), Variant(folderId(to)),
                      Variant(QString())};
        const ComPtr<IRDOStore> store = item->Store();
        // The item's own store is passed as the event's sender, wrapped as an IDispatch variant.
        OnStoreEvent(*m_form, Variant(static_cast<IDispatch *>(store.get())), event, params);

        // The export is looked for in the entered folder and the deletion in the from folder, so
        // "moved between shared" must show both.
        const QString entered = to.isEmpty() ? from : to;
        QCOMPARE(exported(folderId(entered), id), expected == u"export" || expected == u"both");
        QCOMPARE(recordedDeleted(folderId(from), id),
                 expected == u"deletion" || expected == u"both");
    }

    // An import's writes go on to the folder's other computers, never back to a lone sender; a
    // conflict copy travels like anything made here. Deletions carry the version deleted.
    void importsPassOnToTheOthers_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QStringList>("sharedWith"); // "-" before an address: not enabled
        QTest::addColumn<bool>("passedOn");
        const QString anna = QStringLiteral("anna@example.test");
        const QString carl = QStringLiteral("carl@example.test");
        // The rows trace the rule. With anna the only enabled user, a change from anna is not
        // exported; with carl also enabled, it is. A disabled carl counts as absent, and
        // ImportChangeOrigin names no sender, so it is not passed on even with two users.
        QTest::newRow("import naming no sender")
            << ImportChangeOrigin << QStringList{anna, carl} << false;
        QTest::newRow("import from the only one")
            << ImportOrigin(anna) << QStringList{anna} << false;
        QTest::newRow("import from one of two")
            << ImportOrigin(anna) << QStringList{anna, carl} << true;
        QTest::newRow("the other one not enabled")
            << ImportOrigin(anna) << QStringList{anna, u'-' + carl} << false;
        QTest::newRow("import from someone not listed")
            << ImportOrigin(carl) << QStringList{anna} << true;
        QTest::newRow("conflict copy") << ConflictCopyOrigin << QStringList{anna} << true;
    }
    void importsPassOnToTheOthers()
    {
        QFETCH(QString, origin);
        QFETCH(QStringList, sharedWith);
        QFETCH(bool, passedOn);
        // Builds the share list from the row; a leading '-' keeps that user in the list but
        // disabled.
        QList<TSharedUser> users;
        for (const QString &address : sharedWith) {
            TSharedUser user = reader(address.startsWith(u'-') ? address.mid(1) : address);
            user.Enabled = !address.startsWith(u'-');
            users << user;
        }
        m_form->share(m_calendar, users);
        // Puts back initTestCase's share list however the test ends, because later tests rely on
        // it.
        const auto restore =
            qScopeGuard([&] { m_form->share(m_calendar, {reader("anna@example.test")}); });
        const ComPtr<IRDOMail> item = m_form->addItem(
            olFolderCalendar, QStringLiteral("IPM.Appointment"), QStringLiteral("Passed on"));
        const QString id = item->EntryID();
        // The item's version before any event, read so it can be compared with what the deletion
        // records.
        const QByteArray version = item->PredecessorChangeList();
        const ComPtr<IRDOStore> store = item->Store();
        const Variant sender(static_cast<IDispatch *>(store.get()));
        // The modified event here carries four values: the item, the folder, the row's change
        // origin and a zero.
        TVariantArray params{Variant(id), Variant(m_calendar), Variant(origin), Variant(qint64(0))};
        OnStoreEvent(*m_form, sender, QStringLiteral("OnMessageModifiedEx"), params);
        QCOMPARE(exported(m_calendar, id), passedOn);

        // The item is hard-deleted, then the deleted event is sent with the same params, so the
        // same origin decides whether the deletion is recorded.
        item->Delete(dfHardDelete);
        OnStoreEvent(*m_form, sender, QStringLiteral("OnMessageDeletedEx"), params);
        QCOMPARE(recordedDeleted(m_calendar, id), passedOn);
        // The deleted-version entry holds the hex of the version read after addItem, or nothing
        // when the change was not passed on.
        QCOMPARE(
            readPackageInfo(m_form->OutboxDir + GetMD5(m_calendar), DeletedVersionPath(GetMD5(id))),
            passedOn ? QString::fromLatin1(version.toHex()) : QString());
    }

    // The update e-mail's parts are a .txt listing .z01 and .zip names, plus a .zip that is still
    // incomplete. The e-mail is moved to notes, an unshared folder, yet its created event still
    // hands it to reception: the message leaves the store and both parts land in InboxDir.
    void updateEmailGoesToTheReceptionAnywhere()
    {
        const QString dir = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
        const QString id = receive(
            *m_form, QStringLiteral("anna@example.test"), UpdateEmailSubject,
            {{dir + QStringLiteral(".txt"),
              (dir + QStringLiteral(".z01\r\n") + dir + QStringLiteral(".zip\r\n")).toUtf8()},
             {dir + QStringLiteral(".zip"), "not yet complete"}});
        const auto store = mailstore::Store::open(m_form->profile().storePaths().first());
        store->move(store->messageNumber(id), store->defaultFolder(olFolderNotes)->id);
        TVariantArray params{Variant(id), Variant(m_notes)};
        const ComPtr<IRDOStore> home = m_form->RSession->Stores()->Item(1);
        OnStoreEvent(*m_form, Variant(static_cast<IDispatch *>(home.get())),
                     QStringLiteral("OnMessageCreatedEx"), params);
        QVERIFY(!store->messageExists(store->messageNumber(id)));
        QVERIFY(QFileInfo::exists(m_form->InboxDir + dir + QStringLiteral(".txt")));
        QVERIFY(QFileInfo::exists(m_form->InboxDir + dir + QStringLiteral(".zip")));
        // Clears the parts this test put in the inbox directory, so later tests do not find them.
        RemovePackageParts(m_form->InboxDir, dir);
    }

    // An unknown entry id and a move event with no parameters at all; the test passes only if both
    // calls return and nothing reaches the outbox.
    void failuresEndTheEventQuietly()
    {
        TVariantArray params{Variant(QStringLiteral("NOSUCHITEM")), Variant(m_calendar)};
        const ComPtr<IRDOStore> home = m_form->RSession->Stores()->Item(1);
        OnStoreEvent(*m_form, Variant(static_cast<IDispatch *>(home.get())),
                     QStringLiteral("OnMessageModifiedEx"), params);
        TVariantArray tooFew;
        OnStoreEvent(*m_form, Variant(static_cast<IDispatch *>(home.get())),
                     QStringLiteral("OnMessageMoved3"), tooFew);
        QVERIFY(m_form->outboxEntries(m_form->OutboxDir).isEmpty());
    }

    // One sink per store of the session, and the first must be connected.
    void sinksBringTheStoresEvents()
    {
        TStoreSinks sinks;
        SubscribeStoreEvents(*m_form, sinks);
        QCOMPARE(int(sinks.size()), m_form->RSession->Stores()->Count());
        QVERIFY(sinks.front() && sinks.front()->Sinked());
        // Another program writes into the shared folder.
        const auto store = mailstore::Store::open(m_form->profile().storePaths().first());
        mailstore::MessageData message;
        message.messageClass = QStringLiteral("IPM.Appointment");
        message.subject = QStringLiteral("From outside");
        message.folderId = store->folderNumber(m_calendar);
        // Saved through a separate Store handle, as another program would save it; the export must
        // follow within ten seconds while QTRY runs the event loop.
        store->save(message);
        const QString id = store->messageEntryId(message.id);
        QTRY_VERIFY_WITH_TIMEOUT(exported(m_calendar, id), 10000);
    }

    // An import's own writes are known by their change origin, not by a time window: the
    // person's change right after it is shared, the import's is not.
    void aPersonsChangeRightAfterAnImportIsShared()
    {
        TStoreSinks sinks;
        SubscribeStoreEvents(*m_form, sinks);
        const ComPtr<IRDOMail> item = m_form->addItem(
            olFolderCalendar, QStringLiteral("IPM.Appointment"), QStringLiteral("Planning"));
        const QString id = item->EntryID();
        // Waits until the item's creation is handled, then clears the outbox so the export that
        // creation caused is not counted.
        QTRY_VERIFY_WITH_TIMEOUT(handledEveryChange(*m_form), 10000);
        init();

        // The save is made under ImportChangeOrigin, which is reset right after, so the next save
        // counts as the person's own.
        DispatchPut(m_form->RSession.get(), QStringLiteral("ChangeOrigin"), ImportChangeOrigin);
        item->SetSubject(QStringLiteral("Planning, as Anna changed it"));
        item->Save();
        DispatchPut(m_form->RSession.get(), QStringLiteral("ChangeOrigin"), QString());
        m_form->UpdatedItems << id; // as the import leaves it
        QTRY_VERIFY_WITH_TIMEOUT(handledEveryChange(*m_form), 10000);
        QVERIFY(!exported(m_calendar, id));

        item->SetSubject(QStringLiteral("Planning, as Ben changed it"));
        item->Save();
        QTRY_VERIFY_WITH_TIMEOUT(handledEveryChange(*m_form), 10000);
        QVERIFY(exported(m_calendar, id));
        // Cleared so later tests start with no updated items.
        m_form->UpdatedItems.clear();
    }

    // What changed while the program was not running is shared at the next start, once, with
    // the import's own writes left out as they are live.
    void changesWhileAwayAreSharedOnceAtTheNextStart()
    {
        const QString positions = m_dir.filePath(QStringLiteral("journal.pos"));
        m_form->changePositions.setFileName(positions);
        // Each call stands for a program start. It reads the positions file, subscribes, and makes
        // a marker in notes. Waiting until the marker is handled means every earlier change has
        // been handled too.
        auto start = [&] {
            // A new run reads the positions from the file.
            m_form->changePositions.setFileName(positions);
            TStoreSinks sinks;
            SubscribeStoreEvents(*m_form, sinks);
            // A change after the subscription: once it is handled, so is every one before it.
            (void)m_form->addItem(olFolderNotes, QStringLiteral("IPM.StickyNote"),
                                  QStringLiteral("marker"));
            QTRY_VERIFY_WITH_TIMEOUT(handledEveryChange(*m_form), 10000);
        };
        start(); // the first start shares nothing from before it
        QVERIFY(m_form->outboxEntries(m_form->OutboxDir).isEmpty());

        // With the program away, Ben adds an item, and an import's write is still unhandled.
        const auto store = mailstore::Store::open(m_form->profile().storePaths().first());
        mailstore::MessageData mine;
        mine.messageClass = QStringLiteral("IPM.Appointment");
        mine.subject = QStringLiteral("Made while away");
        mine.folderId = store->folderNumber(m_calendar);
        store->save(mine);
        store->setChangeOrigin(ImportChangeOrigin);
        mailstore::MessageData imported = mine;
        // Id reset to 0, so the copy is saved as a second item rather than over the first.
        imported.id = 0;
        imported.subject = QStringLiteral("Imported before the crash");
        store->save(imported);

        // The second start exports the item made while away, but not the import's write.
        start();
        QVERIFY(exported(m_calendar, store->messageEntryId(mine.id)));
        QVERIFY(!exported(m_calendar, store->messageEntryId(imported.id)));

        // The outbox is cleared; a third start must export nothing, because the positions have
        // moved past both changes.
        init();
        start(); // nothing is shared twice
        QVERIFY(m_form->outboxEntries(m_form->OutboxDir).isEmpty());
        // Cleared so later tests neither read nor write this positions file.
        m_form->changePositions.setFileName(QString());
    }

    // Away for longer than the journal keeps: what was trimmed unshared is named, with the way
    // to send it.
    void aTrimmedJournalIsToldAtStart()
    {
        const QString positions = m_dir.filePath(QStringLiteral("trimmed.pos"));
        const QString storePath = m_form->profile().storePaths().first();
        auto start = [&] {
            m_form->changePositions.setFileName(positions);
            TStoreSinks sinks;
            SubscribeStoreEvents(*m_form, sinks);
        };
        start();
        // The position the first start recorded for the calendar's store.
        const qint64 position = *m_form->changePositions.position(
            m_form->RSession->GetDefaultFolder(olFolderCalendar)->StoreID());
        {
            const auto store = mailstore::Store::open(storePath);
            // Both items are saved after that position, so the journal holds them after it.
            for (const char *subject : {"trimmed", "kept"}) {
                mailstore::MessageData item;
                item.messageClass = QStringLiteral("IPM.Appointment");
                item.subject = QString::fromLatin1(subject);
                item.folderId = store->folderNumber(m_calendar);
                store->save(item);
            }
        }
        // The store trims what is older than a week; here the first change after the position.
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(storePath).constData(), &db), SQLITE_OK);
        // Deletes journal rows up to position + 1. For example, with position 40, seq 41 is gone,
        // so the journal no longer reaches back to the recorded position.
        const QByteArray trim =
            "DELETE FROM journal WHERE seq <= " + QByteArray::number(position + 1);
        QCOMPARE(sqlite3_exec(db, trim.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);

        // Cleared so only the second start's status is checked.
        m_form->status.clear();
        start();
        // The status must name Resync All; its text is printed when the check fails.
        QVERIFY2(m_form->status.contains(QStringLiteral("Resync All")), qPrintable(m_form->status));
        m_form->changePositions.setFileName(QString());
    }
};

QTEST_MAIN(TestOnStoreEvent)
#include "tst_onstoreevent.moc"
