/*
 * Qt Test suite that drives the mail store library through its public API and checks the results.
 * It covers entry id text, default folders, filter parsing, saving and moving messages with their
 * journal, full-disk refusal, per-connection change origins, errors for unusable files, profile
 * creation and loading, and the upgrade of an older schema. Every store and profile is created
 * under one temporary directory held by the fixture. Data-driven tests name their files after the
 * row's data tag so rows never share a store. Some tests open the SQLite file directly, to forge a
 * foreign database or to strip a store back to its first schema.
 */
#include "mailstore/core/Profile.h"

#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace mailstore;

// QTest runs each private slot as a test; a slot ending in _data supplies the rows that its
// same-named slot is run with, one row at a time.
class TestStore : public QObject {
    Q_OBJECT
private:
    // Holds every file the tests write; QTemporaryDir deletes the directory and its contents when
    // the fixture is destroyed.
    QTemporaryDir m_dir;
    // Creates a new personal store with the default folders under the temporary directory; each
    // caller passes a file name no other test uses, so tests do not see each other's messages.
    std::unique_ptr<Store> newStore(const QString &name)
    {
        return Store::create(m_dir.filePath(name), "Personal Folders", skPersonal,
                             Store::Folders::Defaults);
    }

private slots:
    // Valid rows are made by EntryId::toString, so they are canonical by construction; invalid
    // rows are small edits of that same text, so each one tests a single rule of the parser.
    void entryIds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        const QUuid guid("{6a4b8e0c-6ec1-4a3f-9b57-0f1a2b3c4d5e}");
        QTest::newRow("store") << EntryId{EntryKind::Store, guid, 0}.toString() << true;
        QTest::newRow("folder") << EntryId{EntryKind::Folder, guid, 7}.toString() << true;
        // Parsing must accept lower case, while entryIds compares the result with the upper-cased
        // input, so toString is expected to give upper case.
        QTest::newRow("message, lower case")
            << EntryId{EntryKind::Message, guid, 123456}.toString().toLower() << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("other program's id") << "00000000038A1BB1005E5101AA1BB08002B2A56C2" << false;
        // chopped(1) drops the last character, leaving text one character short of a complete id.
        QTest::newRow("truncated")
            << EntryId{EntryKind::Message, guid, 9}.toString().chopped(1) << false;
        QTest::newRow("store id with a number")
            << EntryId{EntryKind::Folder, guid, 7}.toString().replace(16, 4, "0001") << false;
        QTest::newRow("not hexadecimal")
            << EntryId{EntryKind::Folder, guid, 7}.toString().replace(30, 1, "Z") << false;
        // The last character of folder 1's text is replaced with "0"; the row expects the parser
        // to refuse that result.
        QTest::newRow("number zero")
            << EntryId{EntryKind::Folder, guid, 1}.toString().chopped(1) + "0" << false;
    }
    void entryIds()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto id = EntryId::parse(text);
        QCOMPARE(id.has_value(), valid);
        // A parsed id must turn back into the same text, upper-cased; invalid rows have nothing to
        // compare.
        if (valid)
            QCOMPARE(id->toString(), text.toUpper());
    }

    // Entry ids of different kinds differ even for the same number, and decoding gives 0 when the
    // id is of the wrong kind or comes from another store.
    void idsNeverCollide()
    {
        auto store = newStore("ids.store");
        QVERIFY(store->entryId() != store->folderEntryId(1));
        QVERIFY(store->folderEntryId(1) != store->messageEntryId(1));
        QCOMPARE(store->messageNumber(store->messageEntryId(42)), 42);
        // A message id asked for as a folder gives 0, not 42.
        QCOMPARE(store->folderNumber(store->messageEntryId(42)), 0);
        auto other = newStore("other.store");
        // A second store has its own identity, so it decodes another store's message id as 0.
        QCOMPARE(other->messageNumber(store->messageEntryId(42)), 0);
    }

    void defaultFolders()
    {
        auto store = newStore("defaults.store");
        const QList<FolderData> top = store->subfolders(store->rootFolder().id);
        // Store::Folders::Defaults puts exactly these ten folders directly under the root.
        QCOMPARE(top.size(), 10);
        const std::pair<int, const char *> expected[] = {
            {3, "Deleted Items"}, {4, "Outbox"},    {5, "Sent Items"}, {6, "Inbox"},
            {9, "Calendar"},      {10, "Contacts"}, {11, "Journal"},   {12, "Notes"},
            {13, "Tasks"},        {16, "Drafts"}};
        // The numbers are DefaultFolder codes cast directly, so each row ties a code to the folder
        // name created for it.
        for (const auto &[code, name] : expected)
            QCOMPARE(store->defaultFolder(DefaultFolder(code))->name, QString(name));
        QCOMPARE(store->defaultFolder(olFolderCalendar)->defaultItemType, 1);
        QCOMPARE(store->defaultFolder(olFolderTasks)->defaultItemType, 3);
        // A code with no folder gives an empty result instead of throwing.
        QVERIFY(!store->defaultFolder(DefaultFolder(99)));
        // A folder path starts with the store's display name, not with the root folder.
        QCOMPARE(store->folderPath(store->defaultFolder(olFolderContacts)->id),
                 QString("Personal Folders/Contacts"));
        // Path lookup ignores case: "calendar" finds the folder created as "Calendar".
        QCOMPARE(store->folderByPath({"calendar"})->id, store->defaultFolder(olFolderCalendar)->id);
    }

    void restrictions_data()
    {
        QTest::addColumn<QString>("filter");
        // Counts refer to the four messages restrictions adds to the Inbox. For example, the
        // subject row matches both "Quorvel Update Email" messages whatever their class, and "not
        // equal" matches the remaining two.
        QTest::addColumn<int>("matches"); // -1: refused
        QTest::newRow("subject") << "Subject = 'Quorvel Update Email'" << 2;
        QTest::newRow("bracketed and class")
            << "[Subject] = 'Quorvel Update Email' AND [MessageClass] = 'IPM.Note'" << 1;
        // A doubled quote inside a literal stands for one quote, so the value is It's done, which
        // matches one message.
        QTest::newRow("quote doubled") << "Subject = 'It''s done'" << 1;
        QTest::newRow("not equal") << "Subject <> 'Quorvel Update Email'" << 2;
        // The doubled quote keeps the rest inside the literal, so the value is x' OR 1=1 -- and
        // matches nothing, not even the message whose subject is x.
        QTest::newRow("injection stays a value") << "Subject = 'x'' OR 1=1 --'" << 0;
        QTest::newRow("unknown property") << "Body = 'x'" << -1;
        QTest::newRow("unclosed quote") << "Subject = 'x" << -1;
        QTest::newRow("no operator") << "Subject 'x'" << -1;
        QTest::newRow("OR is not supported") << "Subject = 'a' OR Subject = 'b'" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void restrictions()
    {
        QFETCH(QString, filter);
        QFETCH(int, matches);
        // A separate store for each row keeps the message counts from piling up across rows.
        auto store = newStore(QStringLiteral("restrict-%1.store").arg(QTest::currentDataTag()));
        const qint64 inbox = store->defaultFolder(olFolderInbox)->id;
        auto add = [&](const QString &cls, const QString &subject) {
            MessageData m;
            m.folderId = inbox;
            m.messageClass = cls;
            m.subject = subject;
            store->save(m);
        };
        add("IPM.Note", "Quorvel Update Email");
        add("IPM.Note.Other", "Quorvel Update Email");
        add("IPM.Note", "It's done");
        add("IPM.Note", "x");
        // Refused filters must throw from Restriction::parse itself, before any store is involved.
        if (matches < 0) {
            QVERIFY_THROWS_EXCEPTION(StoreError, Restriction::parse(filter));
            return;
        }
        QCOMPARE(store->restrict(inbox, Restriction::parse(filter)).size(), matches);
    }

    void messagesRoundTripAndJournalInOrder()
    {
        auto store = newStore("journal.store");
        const qint64 calendar = store->defaultFolder(olFolderCalendar)->id;
        const qint64 deleted = store->defaultFolder(olFolderDeletedItems)->id;
        const qint64 tasks = store->defaultFolder(olFolderTasks)->id;
        // Taking the journal position now leaves out the entries written while the store and its
        // folders were created.
        const qint64 before = store->lastJournalSeq();
        MessageData m;
        m.folderId = calendar;
        m.messageClass = "IPM.Appointment";
        // A subject that looks like SQL must come back unchanged and must not change the database.
        m.subject = "Planning'); DROP TABLE messages; --";
        m.properties.insert("Start", "2026-12-13T10:00:00.000Z");
        m.recipients.append({"Anna", "anna@example.org", 1, true});
        // The explicit length of 7 keeps the leading NUL byte, which checks that attachment data
        // is stored as binary and not as C text.
        m.attachments.append({"notes.txt", "notes.txt", QByteArray("\0binary", 7)});
        store->save(m);
        // save assigns the new id into the MessageData it is given.
        QVERIFY(m.id > 0);
        const MessageData back = store->message(m.id);
        QCOMPARE(back.subject, m.subject);
        QCOMPARE(back.properties, m.properties);
        QCOMPARE(back.recipients, m.recipients);
        QCOMPARE(back.attachments, m.attachments);
        QVERIFY(back.created.isValid());

        m.subject = "Planning, moved";
        store->save(m);
        // Expected journal: Copied, then Moved (Calendar to Tasks), then Moved again when the copy
        // goes to Deleted Items, then Deleted twice.
        const qint64 copy = store->copy(m.id, tasks);
        store->move(m.id, tasks);
        store->remove(copy, dfMoveToDeletedItems);
        // A copy already in Deleted Items is deleted outright, which gives a Deleted entry in that
        // folder.
        store->remove(copy, dfMoveToDeletedItems); // already there: gone
        store->remove(m.id, dfHardDelete);
        QVERIFY(!store->messageExists(m.id));

        const QList<JournalEntry> entries = store->journalAfter(before);
        const QList<JournalEvent> events{JournalEvent::Created, JournalEvent::Modified,
                                         JournalEvent::Copied,  JournalEvent::Moved,
                                         JournalEvent::Moved,   JournalEvent::Deleted,
                                         JournalEvent::Deleted};
        QCOMPARE(entries.size(), events.size());
        for (qsizetype i = 0; i < events.size(); ++i)
            QCOMPARE(entries[i].event, events[i]);
        // The move entry records the folder it left, the folder it went to, and the message's
        // entry id before the move.
        QCOMPARE(entries[3].folderId, store->folderEntryId(calendar));
        QCOMPARE(entries[3].otherFolderId, store->folderEntryId(tasks));
        QCOMPARE(entries[3].oldEntryId, store->messageEntryId(m.id));
        QCOMPARE(entries[4].otherFolderId, store->folderEntryId(deleted));
        QCOMPARE(entries[5].folderId, store->folderEntryId(deleted));
        QVERIFY_THROWS_EXCEPTION(StoreError, store->message(m.id));
        // No origin was set on this connection, so every entry has an empty origin.
        for (const JournalEntry &e : entries)
            QCOMPARE(e.origin, QString());
    }

    // A full disk (TestDiskFullVariable, as the road's tests set it): a write that needs room
    // fails as StoreUnwritable and leaves the store as it was; once there is room again the
    // same write succeeds on the same connection.
    void fullDiskRefusesGrowthUntilThereIsRoom_data()
    {
        QTest::addColumn<qsizetype>("attachment");
        QTest::addColumn<bool>("openedWhileFull");
        // 256 KiB and 4 MiB attachments, so both a modest and a large write need room.
        QTest::newRow("new message, disk full") << qsizetype(256 * 1024) << false;
        QTest::newRow("large message, disk full") << qsizetype(4 * 1024 * 1024) << false;
        QTest::newRow("store opened on a full disk") << qsizetype(256 * 1024) << true;
    }
    void fullDiskRefusesGrowthUntilThereIsRoom()
    {
        QFETCH(qsizetype, attachment);
        QFETCH(bool, openedWhileFull);
        // The file name includes the size and the flag, so each row gets its own store.
        const QString path =
            m_dir.filePath(QStringLiteral("full-%1-%2.store").arg(attachment).arg(openedWhileFull));
        auto store = Store::create(path, "Personal Folders", skPersonal, Store::Folders::Defaults);
        const qint64 calendar = store->defaultFolder(olFolderCalendar)->id;
        const qint64 before = store->lastJournalSeq();
        auto message = [&] {
            MessageData m;
            m.folderId = calendar;
            m.messageClass = "IPM.Appointment";
            m.subject = "Needs room";
            m.attachments.append({"room.bin", "room.bin", QByteArray(attachment, 'r')});
            return m;
        };
        {
            qputenv(TestDiskFullVariable, "1");
            // The scope guard unsets the variable when the block ends, even if a failed QVERIFY
            // returns early, so later steps and tests see a disk with room.
            const auto room = qScopeGuard([] { qunsetenv(TestDiskFullVariable); });
            // Reopening while the variable is set checks that a connection opened on a full disk
            // refuses growth too.
            if (openedWhileFull) {
                store.reset();
                store = Store::open(path);
            }
            MessageData refused = message();
            QVERIFY_THROWS_EXCEPTION(StoreUnwritable, store->save(refused));
        }
        // The refused save added no journal entry.
        QCOMPARE(store->lastJournalSeq(), before);
        MessageData stored = message();
        store->save(stored);
        QVERIFY(stored.id > 0);
        QCOMPARE(store->message(stored.id).attachments, stored.attachments);
        QVERIFY(store->lastJournalSeq() > before);
    }

    // The origin a connection gives is journaled with exactly the changes made while it is set,
    // and another connection's changes never carry it.
    void changesCarryTheirConnectionsOrigin()
    {
        auto store = newStore("origin.store");
        auto other = Store::open(m_dir.filePath("origin.store"));
        const qint64 calendar = store->defaultFolder(olFolderCalendar)->id;
        const qint64 before = store->lastJournalSeq();
        MessageData m;
        m.folderId = calendar;
        store->setChangeOrigin("import");
        store->save(m);
        MessageData theirs;
        theirs.folderId = calendar;
        // A save on the second connection; its entry must have an empty origin even though the
        // first connection's origin is set at that moment.
        other->save(theirs);
        store->remove(m.id, dfHardDelete);
        // Setting an empty origin ends the import period; the later save is journaled without an
        // origin.
        store->setChangeOrigin(QString());
        MessageData later;
        later.folderId = calendar;
        store->save(later);

        // Reading through the first connection also returns the second connection's entry, so the
        // journal lives in the shared file, in sequence order.
        const QList<JournalEntry> entries = store->journalAfter(before);
        QCOMPARE(entries.size(), 4);
        QCOMPARE(entries[0].origin, QString("import"));
        QCOMPARE(entries[1].origin, QString());
        QCOMPARE(entries[2].origin, QString("import"));
        QCOMPARE(entries[3].origin, QString());
        QVERIFY(entries[0].seq < entries[1].seq && entries[2].seq < entries[3].seq);
    }

    void unusableFilesAreClearErrors_data()
    {
        // The marker "sqlite" means a real SQLite database is made rather than those bytes
        // written; 3000 bytes of text stand for a file that is not a database.
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QString>("says");
        QTest::newRow("missing") << QByteArray() << "does not exist";
        QTest::newRow("text file")
            << QByteArray("hello, this is not a database\n").repeated(100) << "cannot be used";
        QTest::newRow("foreign database") << QByteArray("sqlite") << "is not a message store";
    }
    void unusableFilesAreClearErrors()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, says);
        // Spaces in the data tag become dashes so each row gets a distinct file name without
        // spaces.
        const QString path = m_dir.filePath(
            QStringLiteral("bad-%1.store")
                .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')));
        if (content == "sqlite") {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
            // A single table of its own makes this a valid SQLite file that lacks the store's
            // schema.
            sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        } else if (!content.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        // Opening must throw StoreError, and the message must name both the problem and the path.
        try {
            (void)Store::open(path);
            QFAIL("opened");
        } catch (const StoreError &e) {
            QVERIFY2(e.message().contains(says), qPrintable(e.message()));
            QVERIFY2(e.message().contains(path), qPrintable(e.message()));
        }
    }

    void profiles_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("kind"); // 0 post office, 1 smtp
        QTest::addColumn<QString>("smtp");
        QTest::addColumn<QString>("user");
        // Expected text inside the error; "--user" and "--smtp" name the command-line options to
        // correct.
        QTest::addColumn<QString>("error"); // empty: valid
        QTest::newRow("post office") << "a@example.test" << 0 << ""
                                     << ""
                                     << "";
        QTest::newRow("smtp and imap") << "a@example.test" << 1 << "smtps://mail.example.test:465"
                                       << "a"
                                       << "";
        QTest::newRow("not an address") << "a.example.test" << 0 << ""
                                        << ""
                                        << "not an e-mail address";
        QTest::newRow("smtp without user") << "a@example.test" << 1 << "smtp://mail.example.test"
                                           << ""
                                           << "--user";
        QTest::newRow("smtp URL of another scheme") << "a@example.test" << 1 << "http://x"
                                                    << "a"
                                                    << "--smtp";
    }
    void profiles()
    {
        QFETCH(QString, address);
        QFETCH(int, kind);
        QFETCH(QString, smtp);
        QFETCH(QString, user);
        QFETCH(QString, error);
        TransportSettings t;
        // Post office and IMAP settings are filled in for every row, so only the kind, SMTP URL
        // and user differ.
        t.kind = kind ? TransportSettings::Kind::SmtpImap : TransportSettings::Kind::PostOffice;
        t.postOffice = m_dir.filePath("po");
        t.smtpUrl = smtp;
        t.imapUrl = "imaps://mail.example.test";
        t.user = user;
        t.passwordCommand = "pass show mail";
        const QString dir = m_dir.filePath(
            QStringLiteral("profile-%1")
                .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')));
        // A refused profile must leave no profile.ini behind.
        if (!error.isEmpty()) {
            try {
                Profile::create(dir, address, {}, t, 60, false);
                QFAIL("created");
            } catch (const StoreError &e) {
                QVERIFY2(e.message().contains(error), qPrintable(e.message()));
            }
            QVERIFY(!QFile::exists(dir + "/profile.ini"));
            return;
        }
        // Display name, a 30-second interval and offline mode, which load must give back.
        Profile::create(dir, address, "Anna", t, 30, true);
        const Profile p = Profile::load(dir);
        QCOMPARE(p.address, address);
        QCOMPARE(p.transport.kind, t.kind);
        QCOMPARE(p.intervalSeconds, 30);
        QVERIFY(p.offline);
        // Creating a profile also creates one store, which opens with the default display name.
        QCOMPARE(p.storePaths().size(), 1);
        QCOMPARE(Store::open(p.storePaths().first())->displayName(), QString("Personal Folders"));
        QVERIFY(!QFile(dir + "/profile.ini").readAll().contains("password"));
        // Creating a second profile in a directory that already holds one is refused.
        QVERIFY_THROWS_EXCEPTION(StoreError, Profile::create(dir, address, {}, t, 60, false));
    }

    // transport/max_message_size as profile.ini holds it, and what loading makes of it.
    void largestMessageSetting_data()
    {
        QTest::addColumn<QString>("stored"); // empty: not in profile.ini
        // Rows with 0 also expect the error message to quote the stored text.
        QTest::addColumn<qint64>("loaded");  // 0: the profile is refused
        // With no value, loading uses 64 MiB (67108864 bytes).
        QTest::newRow("not set") << "" << qint64(64 * 1024 * 1024);
        QTest::newRow("one byte") << "1" << qint64(1);
        // 5368709120 is above the 32-bit range, so the value must be read as 64-bit.
        QTest::newRow("five gibibytes") << "5368709120" << qint64(5368709120);
        QTest::newRow("zero") << "0" << qint64(0);
        QTest::newRow("negative") << "-4096" << qint64(0);
        // Unit suffixes are refused; only a plain positive byte count loads.
        QTest::newRow("with a unit") << "64M" << qint64(0);
    }
    void largestMessageSetting()
    {
        QFETCH(QString, stored);
        QFETCH(qint64, loaded);
        TransportSettings t;
        t.postOffice = m_dir.filePath("po");
        t.maxMessageSize = 777;
        const QString dir = m_dir.filePath(
            QStringLiteral("largest-%1").arg(QString::fromLatin1(QTest::currentDataTag())));
        Profile::create(dir, "a@example.test", {}, t, 60, false);
        // The value given to create is written and read back unchanged before the raw ini value is
        // replaced.
        QCOMPARE(Profile::load(dir).transport.maxMessageSize, qint64(777));
        {
            // The QSettings object is scoped so its changes are written to disk when the block
            // ends, before the profile is loaded again.
            QSettings ini(dir + "/profile.ini", QSettings::IniFormat);
            if (stored.isEmpty())
                ini.remove("transport/max_message_size");
            else
                ini.setValue("transport/max_message_size", stored);
        }
        if (loaded) {
            QCOMPARE(Profile::load(dir).transport.maxMessageSize, loaded);
            return;
        }
        try {
            (void)Profile::load(dir);
            QFAIL("loaded");
        } catch (const StoreError &e) {
            QVERIFY2(e.message().contains("transport/max_message_size: \"" + stored + "\""),
                     qPrintable(e.message()));
        }
    }

    void aLargestMessageBelowOneByteIsRefused()
    {
        TransportSettings t;
        t.postOffice = m_dir.filePath("po");
        // A zero limit is refused at creation, naming the command-line option, and no file is
        // written.
        t.maxMessageSize = 0;
        const QString dir = m_dir.filePath("largest-none");
        try {
            Profile::create(dir, "a@example.test", {}, t, 60, false);
            QFAIL("created");
        } catch (const StoreError &e) {
            QVERIFY2(e.message().contains("--max-message-size"), qPrintable(e.message()));
        }
        QVERIFY(!QFile::exists(dir + "/profile.ini"));
    }

    void anOlderStoreIsBroughtUpToDate()
    {
        const QString path = m_dir.filePath("version1.store");
        {
            // The store is destroyed at the end of the block, closing its connection before SQLite
            // edits the file.
            auto store = newStore("version1.store");
            MessageData m;
            m.folderId = store->defaultFolder(olFolderInbox)->id;
            m.subject = "kept across the upgrade";
            store->save(m);
        }
        // Take the file back to the first schema, as an earlier version wrote it.
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        // Removes the later tables, columns and replica key, and sets user_version to 1, so
        // opening must run every upgrade step on data that already exists.
        QCOMPARE(sqlite3_exec(db,
                              "DROP TABLE arrivals; ALTER TABLE messages DROP COLUMN "
                              "internet_message_id; ALTER TABLE journal DROP COLUMN origin; "
                              "DROP TABLE mirror_held; DROP TABLE mirror_missing; "
                              "DROP TABLE mirror_items; DROP TABLE mirror_folders; "
                              "ALTER TABLE messages DROP COLUMN change_key; ALTER TABLE "
                              "messages DROP COLUMN predecessors; DROP TABLE change_counter; "
                              "ALTER TABLE journal DROP COLUMN version; DROP TABLE conflicts; "
                              "DROP TABLE replica_counters; DROP TABLE tombstones; "
                              "DELETE FROM meta WHERE key = 'replica'; "
                              "PRAGMA user_version = 1;",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);

        auto store = Store::open(path);
        const qint64 inbox = store->defaultFolder(olFolderInbox)->id;
        QCOMPARE(store->list(inbox).first().subject, QString("kept across the upgrade"));
        MessageData arrived;
        arrived.folderId = inbox;
        arrived.internetMessageId = "<1@example.test>";
        // saveArrived returns true when it stores a message, and false for a second message with
        // the same Internet message id.
        QVERIFY(store->saveArrived(arrived));
        MessageData again = arrived;
        // Resetting the id makes this a new message, not an update of the first, so only the
        // duplicate check can refuse it.
        again.id = 0;
        QVERIFY(!store->saveArrived(again));
        // Two messages: the one kept through the upgrade and the first arrival.
        QCOMPARE(store->list(inbox).size(), 2);
        store->setChangeOrigin("import");
        MessageData imported;
        imported.folderId = inbox;
        store->save(imported);
        // The journal's origin column works again after the upgrade.
        QCOMPARE(store->journalAfter(store->lastJournalSeq() - 1).first().origin,
                 QString("import"));
        // The tables a mirror of files keeps its index in are there (and empty).
        for (const char *table : {"mirror_items", "mirror_missing", "mirror_held"}) {
            // Queries the upgraded database directly through the store's connection; a missing
            // table makes prepare or step fail.
            Statement mirrored = store->database().prepare(
                (QByteArray("SELECT COUNT(*) FROM ") + table).constData());
            QVERIFY(mirrored.step());
            QCOMPARE(mirrored.integer(0), 0);
        }
        // Versions start with the first change after the upgrade, from a replica of its own.
        QVERIFY(store->message(store->list(inbox).first().id).changeKey.isEmpty());
        QVERIFY(!store->replica().isNull());
        // The first 16 bytes of a change key are the store's replica id in RFC 4122 byte order.
        QCOMPARE(QUuid::fromRfc4122(imported.changeKey.left(16)), store->replica());
        QVERIFY(store->conflicts().isEmpty());
    }

    void missingProfileSaysHowToMakeOne()
    {
        try {
            (void)Profile::load(m_dir.filePath("nothing-here"));
            QFAIL("loaded");
        } catch (const StoreError &e) {
            // The error tells the user the command that creates a profile.
            QVERIFY2(e.message().contains("mailstore init"), qPrintable(e.message()));
        }
    }
};

// Runs the suite without a GUI application; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
