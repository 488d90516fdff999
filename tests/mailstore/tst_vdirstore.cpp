/*
 * Tests a store that mirrors a directory tree of calendar, task, contact and Maildir files. Each
 * test builds a fresh tree with makeFixture and indexes it through VdirStore::create. It then
 * changes files from outside, or through the Store interface, and checks what rescan reports,
 * which journal events follow a recorded sequence number, and what list and message return.
 * journalText turns the journal into a string of words, so expected events can be written as plain
 * strings. Many tests end with a second rescan that must find zero changes, which shows each
 * change is taken exactly once. The watcher tests reach the same code through VdirWatcher's
 * changed signal instead of calling rescan directly.
 */
#include "HostileItems.h"
#include "mailstore/vdir/ItemText.h"
#include "mailstore/vdir/VdirStore.h"
#include "mailstore/vdir/VdirWatcher.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace mailstore;
using namespace mailstore::vdir;

namespace {

// Builds a one-event iCalendar text with CRLF line ends. `extra` is spliced in just before
// END:VEVENT and must carry its own trailing CRLF.
QByteArray calendarEvent(const QByteArray &uid, const QByteArray &summary,
                         const QByteArray &extra = QByteArray())
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\n"
           "UID:" +
           uid +
           "\r\nDTSTAMP:20261201T120000Z\r\nDTSTART:20261214T090000Z\r\n"
           "DTEND:20261214T100000Z\r\nSUMMARY:" +
           summary + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

QByteArray todo(const QByteArray &uid, const QByteArray &summary)
{
    // Same envelope as calendarEvent, but with a VTODO and no start or end times, so the store
    // files it as a task.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VTODO\r\nUID:" +
           uid + "\r\nDTSTAMP:20261201T120000Z\r\nSUMMARY:" + summary +
           "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

QByteArray card(const QByteArray &uid, const QByteArray &name)
{
    // The N value is the name followed by four empty components, so the whole name sits in the
    // first component.
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
           ";;;;\r\nEND:VCARD\r\n";
}

// A complete RFC 822 message whose Subject and Message-ID readsTheTree checks after the store
// parses the Maildir file.
const QByteArray Mail = "From: Anna <anna@example.test>\r\nTo: ben@example.test\r\n"
                        "Subject: Lunch\r\nMessage-ID: <lunch@example.test>\r\n"
                        "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\n\r\nAt noon?\r\n";

void write(const QString &path, const QByteArray &data)
{
    // Creates any missing parent directories first, so callers can write deep paths such as
    // work/sub/nested.ics in one call.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failing QVERIFY2 returns from this helper, not from the calling test, though the failure
    // is still recorded.
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(data);
}

// Backdates a file, so that a rescan does not take it for one still being written.
void age(const QString &path)
{
    // Sixty seconds back from now. The file is opened only to set its modification time, and its
    // content is left alone.
    const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-60);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(past, QFileDevice::FileModificationTime));
}

// Writes the way khal and most editors do: a hidden temporary file renamed over the old one.
void writeByRename(const QString &path, const QByteArray &data)
{
    // The temporary name begins with a dot, so it sits in the same directory as a hidden file. The
    // rename is then atomic, and the target's inode changes.
    const QString temporary =
        QFileInfo(path).absolutePath() + "/.tmp-" + QFileInfo(path).fileName();
    write(temporary, data);
    // Uses POSIX rename rather than QFile::rename because QFile::rename refuses to replace an
    // existing target.
    QVERIFY(::rename(QFile::encodeName(temporary).constData(),
                     QFile::encodeName(path).constData()) == 0);
}

// Lists the journal entries after sequence number `after`, one word per entry, joined by single
// spaces. An empty journal gives an empty string.
QString journalText(Store &store, qint64 after)
{
    QStringList events;
    for (const JournalEntry &e : store.journalAfter(after)) {
        // Indexed by the event's enum value, so the order of these words has to match the enum's
        // numbering. Slot 0 is never expected to appear.
        static const char *names[] = {"", "created", "copied", "deleted", "modified", "moved"};
        events.append(QString::fromLatin1(names[int(e.event)]));
    }
    return events.join(u' ');
}

} // namespace

// Each slot below builds its own fixture from a fresh directory, so tests and data rows share no
// files or stores.
class TestVdirStore : public QObject {
    Q_OBJECT
private:
    // One temporary directory for the whole test object. Every fixture root and store file is a
    // uniquely named path inside it.
    QTemporaryDir m_dir;
    // Incremented once per fixture, giving distinct names such as vdir3 and s3.store, so stores
    // from earlier rows never collide.
    int m_serial = 0;

    // Bundles a tree's root path with the store indexing it. Moving a Fixture moves ownership of
    // the store.
    struct Fixture {
        QString root;
        std::unique_ptr<Store> store;
        // Looks up a top-level folder's id by its store name. For the work directory that name is
        // "Work", taken from its displayname file.
        qint64 folder(const QString &name) { return store->folderByPath({name})->id; }
        // Turns a path relative to the tree root into an absolute path on disk. It uses directory
        // names, not store names.
        QString file(const QString &relative) const { return root + u'/' + relative; }
    };

    // A vdir with a calendar "work" (display name "Work", one event), a task list, an address
    // book, a Maildir and an empty folder whose type only our settings file gives; with
    // `manyEvents`, a calendar "many" of that many events too (m0.ics, m1.ics, ...).
    Fixture makeFixture(int manyEvents = 0)
    {
        // The many/ events are written first and aged one by one. The other item files are aged
        // together after the loop.
        Fixture f;
        f.root = m_dir.filePath(QStringLiteral("vdir%1").arg(++m_serial));
        for (int i = 0; i < manyEvents; ++i) {
            const QString file = f.root + QStringLiteral("/many/m%1.ics").arg(i);
            write(file, calendarEvent("many-" + QByteArray::number(i), "Many"));
            age(file);
        }
        // The displayname file gives the folder its store name, "Work", which is why tests look up
        // "Work" while the files live under work/.
        write(f.root + "/work/displayname", "Work\n");
        write(f.root + "/work/planning.ics", calendarEvent("planning-1", "Planning"));
        write(f.root + "/work/sub/nested.ics", calendarEvent("nested-1", "Nested"));
        write(f.root + "/tasks/t.ics", todo("todo-1", "Buy milk"));
        write(f.root + "/people/anna.vcf", card("anna-1", "Anna Berg"));
        // The Maildir filename carries the ":2,S" flag suffix. ownFoldersAndMail shows that
        // renaming such a suffix keeps the item.
        write(f.root + "/mail/cur/1700000000.1.host:2,S", Mail);
        // The new and tmp subdirectories complete the cur/new/tmp layout of a Maildir.
        QDir().mkpath(f.root + "/mail/new");
        QDir().mkpath(f.root + "/mail/tmp");
        // This folder holds no items, so its type can only come from the settings file.
        // readsTheTree expects type 3 for it.
        write(f.root + "/empty/" + FolderSettingsFile, "item-type=3\n");
        // Only item files are backdated. The displayname and settings files stay fresh.
        for (const char *file : {"/work/planning.ics", "/work/sub/nested.ics", "/tasks/t.ics",
                                 "/people/anna.vcf", "/mail/cur/1700000000.1.host:2,S"})
            age(f.root + file);
        // The store file lives beside the tree, not inside it. Folders::None creates no default
        // folders, so the tree alone decides the folder set.
        f.store = VdirStore::create(m_dir.filePath(QStringLiteral("s%1.store").arg(m_serial)),
                                    "Files", f.root, Store::Folders::None);
        return f;
    }

private slots:
    // Checks that one scan at creation maps each directory to a folder with an item type and item
    // count, and each file to an item with the right message class.
    void readsTheTree()
    {
        Fixture f = makeFixture();
        Store &s = *f.store;
        const struct {
            const char *path;
            int itemType;
            int items;
        } expected[] = {
            {"Work", 1, 1}, {"tasks", 3, 1}, {"people", 2, 1}, {"mail", 0, 1}, {"empty", 3, 0}};
        for (const auto &e : expected) {
            const auto folder = s.folderByPath(QString(e.path).split(u'/'));
            QVERIFY2(folder, e.path);
            QCOMPARE(folder->defaultItemType, e.itemType);
            QCOMPARE(s.list(folder->id).size(), e.items);
        }
        // The nested sub directory becomes the child folder Work/sub, and its single event is
        // counted there rather than in Work.
        QCOMPARE(s.list(s.folderByPath({"Work", "sub"})->id).size(), 1);
        const MessageSummary planning = s.list(f.folder("Work")).front();
        QCOMPARE(planning.messageClass, QString("IPM.Appointment"));
        QCOMPARE(planning.subject, QString("Planning"));
        QCOMPARE(s.list(f.folder("tasks")).front().messageClass, QString("IPM.Task"));
        QCOMPARE(s.list(f.folder("people")).front().messageClass, QString("IPM.Contact"));
        // The Maildir item is read in full through message, which gives the parsed Subject and
        // Message-ID headers.
        const MessageData mail = s.message(s.list(f.folder("mail")).front().id);
        QCOMPARE(mail.subject, QString("Lunch"));
        QCOMPARE(mail.internetMessageId, QString("<lunch@example.test>"));
    }

    // With Folders::Defaults, each entry of defaultFolderSpecs gets a directory of the same name
    // and a folder of the spec's item type.
    void defaultFoldersAreDirectories()
    {
        const QString root = m_dir.filePath("defaults");
        auto store = VdirStore::create(m_dir.filePath("defaults.store"), "Mine", root,
                                       Store::Folders::Defaults);
        for (const DefaultFolderSpec &spec : defaultFolderSpecs()) {
            const auto folder = store->defaultFolder(spec.code);
            QVERIFY2(folder, spec.name);
            QCOMPARE(folder->name, QString(spec.name));
            QCOMPARE(folder->defaultItemType, spec.itemType);
            QVERIFY(QFileInfo(root + "/" + spec.name).isDir());
        }
        // The Inbox is laid out as a Maildir, so its directory gets cur and new subdirectories.
        QVERIFY(QFileInfo(root + "/Inbox/cur").isDir());
        QVERIFY(QFileInfo(root + "/Inbox/new").isDir());
        // Reopened, and as a new index of the same files, the default folders are the same.
        store.reset();
        // A second store file over the same root, with Folders::None, still resolves defaultFolder
        // by the directory names alone.
        auto again = VdirStore::create(m_dir.filePath("defaults2.store"), "Mine", root,
                                       Store::Folders::None);
        QCOMPARE(again->defaultFolder(olFolderCalendar)->name, QString("Calendar"));
        QCOMPARE(again->defaultFolder(olFolderInbox)->name, QString("Inbox"));
    }

    // What other programs do to the files, and the events each brings: one per change.
    void outsideChanges_data()
    {
        // Each row gives the kind of change, the journal words expected after one rescan, and the
        // comma-joined subjects then listed in Work.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("events");
        QTest::addColumn<QString>("workSubjects");
        QTest::newRow("a new file") << "new"
                                    << "created"
                                    << "Planning,Review";
        QTest::newRow("a file rewritten in place") << "rewrite"
                                                   << "modified"
                                                   << "Planning (moved)";
        QTest::newRow("a file replaced by a rename") << "rename-over"
                                                     << "modified"
                                                     << "Planning (moved)";
        // A rename inside a folder is journaled as modified, not as a deletion and a creation, and
        // the item keeps its entry id.
        QTest::newRow("a file renamed") << "rename"
                                        << "modified"
                                        << "Planning";
        QTest::newRow("a file moved to another folder") << "move"
                                                        << "moved"
                                                        << "";
        QTest::newRow("a file removed") << "remove"
                                        << "deleted"
                                        << "";
        // An unreadable new file and an unreadable rewrite both journal nothing. Each gives
        // exactly one scan problem instead.
        QTest::newRow("an unreadable file") << "garbage"
                                            << ""
                                            << "Planning";
        QTest::newRow("an unreadable rewrite of an item") << "garbage-over"
                                                          << ""
                                                          << "Planning";
        // A dot-prefixed file is skipped entirely, even though it is fresh and only half written.
        QTest::newRow("a hidden temporary file") << "hidden"
                                                 << ""
                                                 << "Planning";
        // Unavailable, not deleted, until it has been gone for FolderGoneAfter (see
        // folderGoneForAWhile).
        QTest::newRow("a folder removed") << "remove-folder"
                                          << ""
                                          << "Planning";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << "Planning";
    }
    void outsideChanges()
    {
        QFETCH(QString, change);
        QFETCH(QString, events);
        QFETCH(QString, workSubjects);
        Fixture f = makeFixture();
        Store &s = *f.store;
        // Taken before the change, so the rows for rename, rewrite and move can check that the
        // same id survives.
        const qint64 planningId = s.list(f.folder("Work")).front().id;
        // Only journal entries after this sequence number count toward the row's expected events.
        const qint64 seq = s.lastJournalSeq();
        const QString planning = f.file("work/planning.ics");
        if (change == "new") {
            write(f.file("work/review.ics"), calendarEvent("review-1", "Review"));
            age(f.file("work/review.ics"));
        } else if (change == "rewrite") {
            // Written in place and not aged, yet the row expects "modified". A recent mtime does
            // not hold back a file that parses.
            write(planning, calendarEvent("planning-1", "Planning (moved)"));
        } else if (change == "rename-over") {
            writeByRename(planning, calendarEvent("planning-1", "Planning (moved)"));
        } else if (change == "rename") {
            QVERIFY(QFile::rename(planning, f.file("work/renamed.ics")));
        } else if (change == "move") {
            QVERIFY(QFile::rename(planning, f.file("tasks/planning.ics")));
        } else if (change == "remove") {
            QVERIFY(QFile::remove(planning));
        } else if (change == "garbage") {
            write(f.file("work/broken.ics"), "BEGIN:VCALENDAR\r\nthis is not it\r\n");
            age(f.file("work/broken.ics"));
        } else if (change == "garbage-over") {
            // Nine bytes that start with two control bytes. The explicit length keeps the leading
            // NUL, which a C string would otherwise cut off.
            write(planning, QByteArray("\x00\x01garbage", 9));
            age(planning);
        } else if (change == "hidden") {
            write(f.file("work/.planning.ics.swp"), "half");
        } else if (change == "remove-folder") {
            // Removes only Work/sub. Work's own items stay, and the single problem expected below
            // comes from the vanished subfolder.
            QVERIFY(QDir(f.file("work/sub")).removeRecursively());
        }
        // VdirStore::of gives the VdirStore behind a generic Store reference, so rescan can be
        // called on it.
        const VdirStore::ScanReport report = VdirStore::of(s)->rescan();
        QCOMPARE(journalText(s, seq), events);
        // Exactly one problem is expected for both garbage rows and for the removed folder, and
        // none for any other change.
        QCOMPARE(report.problems.size(),
                 change.startsWith("garbage") || change == "remove-folder" ? 1 : 0);
        QStringList subjects;
        for (const MessageSummary &m : s.list(f.folder("Work")))
            subjects.append(m.subject);
        QCOMPARE(subjects.join(u','), workSubjects);
        // An item keeps its entry id through a rename and a move; nothing unreadable is touched.
        if (change == "rename" || change == "rewrite" || change == "rename-over" ||
            change == "garbage-over")
            QVERIFY(s.messageExists(planningId));
        if (change == "move") {
            QCOMPARE(s.message(planningId).folderId, f.folder("tasks"));
        }
        if (change.startsWith("garbage")) {
            // The store neither deletes nor rewrites an unreadable file; it stays on disk under
            // its own name.
            QVERIFY(QFileInfo::exists(change == "garbage" ? f.file("work/broken.ics") : planning));
            // Reported once, not at every look.
            QCOMPARE(VdirStore::of(s)->rescan().problems.size(), 0);
        }
        // A second look finds nothing new.
        const qint64 after = s.lastJournalSeq();
        // Idempotence: a rescan right after must report no changes and must not advance the
        // journal sequence.
        QCOMPARE(VdirStore::of(s)->rescan().changes(), 0);
        QCOMPARE(s.lastJournalSeq(), after);
    }

    // A truncated, fresh file yields neither a problem nor an event. Once the full text arrives,
    // without aging, the next rescan creates it.
    void fileStillBeingWrittenWaits()
    {
        Fixture f = makeFixture();
        const qint64 seq = f.store->lastJournalSeq();
        // The first 60 bytes of the event stop partway through the text, so the file cannot be
        // parsed yet.
        write(f.file("work/half.ics"), calendarEvent("half-1", "Half").left(60));
        const VdirStore::ScanReport report = VdirStore::of(*f.store)->rescan();
        QCOMPARE(report.problems.size(), 0);
        QCOMPARE(journalText(*f.store, seq), QString());
        write(f.file("work/half.ics"), calendarEvent("half-1", "Half"));
        QCOMPARE(VdirStore::of(*f.store)->rescan().created, 1);
    }

    // The store's own writes go to the files, and a look afterwards finds nothing to take.
    void ownWrites()
    {
        Fixture f = makeFixture();
        Store &s = *f.store;
        // A new item with no id. After save, m carries the id that later steps use to update, move
        // and delete it.
        MessageData m;
        m.folderId = f.folder("Work");
        m.messageClass = "IPM.Appointment";
        m.subject = "Standup";
        m.properties.insert("Start", "2026-12-15T08:00:00.000Z");
        m.properties.insert("End", "2026-12-15T08:15:00.000Z");
        // A property with no iCalendar field. The outside-edit step below checks that it survives
        // a reread of the file.
        m.properties.insert("Drumel", "mark");
        s.save(m);
        // Exactly one new .ics file must appear beside planning.ics. The loop then picks the one
        // whose name differs.
        const QStringList files = QDir(f.file("work")).entryList({"*.ics"}, QDir::Files);
        QCOMPARE(files.size(), 2);
        QString written;
        for (const QString &name : files)
            if (name != "planning.ics")
                written = f.file("work/" + name);
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file's base name equals the UID written inside it, so the store names the files it
        // creates after the item's UID.
        const ParsedItem read = readICalendar(file.readAll(), 1);
        QCOMPARE(read.message.subject, QString("Standup"));
        QCOMPARE(QFileInfo(written).completeBaseName(), read.uid);
        // The store records its own write, so a rescan does not take the new file as an outside
        // creation.
        QCOMPARE(VdirStore::of(s)->rescan().changes(), 0);

        // A change: a new file put in place by a rename, so vdirsyncer's mtime and inode differ.
        struct stat before {};
        QVERIFY(::stat(QFile::encodeName(written).constData(), &before) == 0);
        m.subject = "Standup (short)";
        // Saving m again, now with its id, replaces the same file. The changed inode shows the
        // write went through a rename.
        s.save(m);
        struct stat after {};
        QVERIFY(::stat(QFile::encodeName(written).constData(), &after) == 0);
        QVERIFY(before.st_ino != after.st_ino);
        QCOMPARE(VdirStore::of(s)->rescan().changes(), 0);

        // Another program edits it: the file's fields change, the store's own mark stays.
        QFile edited(written);
        QVERIFY(edited.open(QIODevice::ReadOnly));
        QByteArray text = edited.readAll();
        edited.close();
        text.replace("Standup (short)", "Standup (edited)");
        // Replaced through a rename by another writer, so both inode and mtime differ from what
        // the store recorded.
        writeByRename(written, text);
        QCOMPARE(VdirStore::of(s)->rescan().modified, 1);
        const MessageData back = s.message(m.id);
        QCOMPARE(back.subject, QString("Standup (edited)"));
        // The subject comes from the edited file, while Drumel is kept from what the store held:
        // file fields win, store-only properties stay.
        QCOMPARE(back.properties.value("Drumel"), QString("mark"));

        // A move keeps the entry id and moves the file under the same name into tasks/.
        const qint64 moved = s.move(m.id, f.folder("tasks"));
        QCOMPARE(moved, m.id);
        QVERIFY(!QFileInfo::exists(written));
        QVERIFY(QFileInfo::exists(f.file("tasks/" + QFileInfo(written).fileName())));
        QCOMPARE(VdirStore::of(s)->rescan().changes(), 0);
        // A hard delete removes the file itself. The following rescan again finds nothing to take.
        s.remove(m.id, dfHardDelete);
        QVERIFY(!QFileInfo::exists(f.file("tasks/" + QFileInfo(written).fileName())));
        QCOMPARE(VdirStore::of(s)->rescan().changes(), 0);
    }

    // A write the files refuse is not recorded: the store never holds what its files do not.
    void aWriteTheFilesRefuseIsNotRecorded()
    {
        // The removed directory makes the file write fail. The test checks that save and
        // createFolder then throw and leave index and journal unchanged.
        Fixture f = makeFixture();
        Store &s = *f.store;
        const qint64 work = f.folder("Work");
        const qint64 seq = s.lastJournalSeq();
        // The folder's directory is gone, but no rescan runs, so the index still holds Work and
        // its one event.
        QVERIFY(QDir(f.file("work")).removeRecursively());
        MessageData m;
        m.folderId = work;
        m.messageClass = "IPM.Appointment";
        m.subject = "Nowhere to go";
        QVERIFY_THROWS_EXCEPTION(StoreError, s.save(m));
        QCOMPARE(s.lastJournalSeq(), seq);
        // Still one item: planning from the index. The failed save added no row.
        QCOMPARE(s.list(work).size(), 1);
        QVERIFY_THROWS_EXCEPTION(StoreError, s.createFolder(work, "Below", 1));
        QVERIFY(!s.folderByPath({"Work", "Below"}));
    }

    void ownFoldersAndMail()
    {
        Fixture f = makeFixture();
        Store &s = *f.store;
        // A name containing '/' cannot become one directory, so createFolder throws StoreError.
        QVERIFY_THROWS_EXCEPTION(StoreError, s.createFolder(s.rootFolder().id, "a/b", 1));
        // The leading dot becomes '_' on disk, which keeps the directory from being hidden. The
        // real name is kept in displayname.
        const FolderData team = s.createFolder(s.rootFolder().id, ".Team Calendar", 1);
        QVERIFY(QFileInfo(f.file("_Team Calendar")).isDir());
        QFile name(f.file("_Team Calendar/displayname"));
        QVERIFY(name.open(QIODevice::ReadOnly));
        // The displayname file holds the name exactly, with no trailing newline, unlike the
        // "Work\n" the fixture writes.
        QCOMPARE(name.readAll(), QByteArray(".Team Calendar"));
        // Type 0 gives a Maildir folder, so the directory is created with cur.
        const FolderData box = s.createFolder(s.rootFolder().id, "Archive", 0);
        QVERIFY(QFileInfo(f.file("Archive/cur")).isDir());
        MessageData m;
        m.folderId = box.id;
        m.subject = "Kept";
        m.body = "Hello";
        m.properties.insert("SenderEmailAddress", "anna@example.test");
        s.save(m);
        QCOMPARE(QDir(f.file("Archive/cur")).entryList(QDir::Files).size(), 1);
        QCOMPARE(VdirStore::of(s)->rescan().changes(), 0);
        // Another program marks it read: a rename of the Maildir file keeps its item.
        const QString old =
            QDir(f.file("Archive/cur")).entryInfoList(QDir::Files).front().filePath();
        // section(':', 0, -2) keeps everything before the last colon, then appends new flags. For
        // "x:2,S" this gives "x:2,RS".
        QVERIFY(QFile::rename(old, old.section(u':', 0, -2) + ":2,RS"));
        QCOMPARE(VdirStore::of(s)->rescan().modified, 1);
        QVERIFY(s.messageExists(m.id));
        QCOMPARE(s.folderByPath({".Team Calendar"})->id, team.id);
        // A new index of the same files finds the folders by the names they were given.
        auto again =
            VdirStore::create(m_dir.filePath("again.store"), "Files", f.root, Store::Folders::None);
        QCOMPARE(again->folderByPath({".Team Calendar"})->defaultItemType, 1);
        QCOMPARE(again->folderByPath({"Archive"})->defaultItemType, 0);
        QCOMPARE(again->list(again->folderByPath({"Archive"})->id).front().subject,
                 QString("Kept"));
    }

    // Reopening the same store file by path keeps entry ids. VdirStore::of returns null for a
    // plain store, and open throws when the vdir root is gone.
    void entryIdsSurviveReopening()
    {
        Fixture f = makeFixture();
        const QString path = f.store->path();
        const qint64 id = f.store->list(f.folder("Work")).front().id;
        // Destroys the first store, so open reads the store file from disk rather than sharing the
        // live object.
        f.store.reset();
        auto again = VdirStore::open(path);
        QVERIFY(VdirStore::of(*again));
        QCOMPARE(again->list(again->folderByPath({"Work"})->id).front().id, id);
        // A plain store opens as it is.
        auto plain =
            Store::create(m_dir.filePath("plain.store"), "P", skPersonal, Store::Folders::Defaults);
        // Closes the plain store before reopening it through VdirStore::open.
        plain.reset();
        QVERIFY(!VdirStore::of(*VdirStore::open(m_dir.filePath("plain.store"))));
        // A store whose directory went away does not open.
        QVERIFY(QDir(f.root).removeRecursively());
        // The cast discards open's return value, which the macro would otherwise leave unused.
        QVERIFY_THROWS_EXCEPTION(StoreError, (void)VdirStore::open(path));
    }

    // A file another program rewrote with a text over one of the ItemLimits, and an item file's
    // kept text over them saved into a folder: the item keeps its last good content, nothing is
    // journaled, and the refusal names the limit.
    void hostileTextKeepsTheItem_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("isCard");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("says");
        // Each hostile text yields two rows: one written as a file from outside, one passed
        // through save as the item's kept text property.
        for (const hostile::Text &t : hostile::overLimits("planning-1")) {
            QTest::addRow("file: %s", t.name) << "file" << t.isCard << t.text << t.says;
            QTest::addRow("kept text: %s", t.name) << "kept" << t.isCard << t.text << t.says;
        }
    }
    void hostileTextKeepsTheItem()
    {
        QFETCH(QString, how);
        QFETCH(bool, isCard);
        QFETCH(QByteArray, text);
        QFETCH(QString, says);
        Fixture f = makeFixture();
        Store &s = *f.store;
        // Cards go against the people folder and anna.vcf; everything else goes against Work and
        // planning.ics.
        const qint64 folder = f.folder(isCard ? "people" : "Work");
        const QString file = f.file(isCard ? "people/anna.vcf" : "work/planning.ics");
        const MessageSummary before = s.list(folder).front();
        // The full item before the attack. Subject and properties must equal this afterwards.
        const MessageData good = s.message(before.id);
        const qint64 seq = s.lastJournalSeq();
        if (how == "file") {
            // Replaced through a rename and then aged, so the rescan reads it at once instead of
            // waiting on a fresh file.
            writeByRename(file, text);
            age(file);
            const VdirStore::ScanReport report = VdirStore::of(s)->rescan();
            QCOMPARE(report.problems.size(), 1);
            QVERIFY2(report.problems.front().contains(says), qPrintable(report.problems.front()));
            // The single problem message names both the broken limit and the offending file's
            // path.
            QVERIFY(report.problems.front().contains(file));
            QCOMPARE(s.message(before.id).subject, good.subject);
            QCOMPARE(s.message(before.id).properties, good.properties);
        } else {
            // Listed before the save, so the check after it can show that no file was created or
            // left behind.
            const QStringList filesBefore = QDir(QFileInfo(file).path()).entryList(QDir::Files);
            MessageData m;
            m.folderId = folder;
            m.messageClass = isCard ? "IPM.Contact" : "IPM.Appointment";
            m.subject = "Hostile";
            m.properties.insert("Start", "2026-12-15T08:00:00.000Z");
            // The hostile text is given as the item's full iCalendar or vCard text. save must
            // check it against the limits and throw before writing.
            m.properties.insert(isCard ? VCardTextProperty : ICalendarTextProperty,
                                QString::fromUtf8(text));
            try {
                s.save(m);
                // Reached only if save returns normally, which fails this row.
                QFAIL("saved");
            } catch (const ItemLimitError &e) {
                QVERIFY2(e.message().contains(says), qPrintable(e.message()));
            }
            QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files), filesBefore);
            QCOMPARE(s.list(folder).size(), 1);
        }
        QCOMPARE(journalText(s, seq), QString());
    }

    // A folder directory gone at a rescan is unavailable: nothing journaled, its items as they
    // were when it comes back, until it has been gone for FolderGoneAfter by the store's clock.
    void folderGoneForAWhile_data()
    {
        // "move" renames the directory away; "link" also puts a symbolic link at the old path that
        // points to the moved directory.
        QTest::addColumn<QString>("aside");  // how the directory goes: "move", "link"
        QTest::addColumn<int>("minutes");    // the clock's advance before the second rescan
        QTest::addColumn<bool>("back");      // whether it comes back afterwards
        QTest::addColumn<QString>("events"); // what the journal holds at the end
        // With 0, 59 or 60 minutes the rows show where the threshold lies: 59 minutes still
        // returns the items, 60 minutes deletes them.
        QTest::newRow("moved aside for one rescan, then back") << "move" << 0 << true << "";
        QTest::newRow("replaced by a link for one rescan, then back") << "link" << 0 << true << "";
        QTest::newRow("gone for 59 minutes, then back") << "move" << 59 << true << "";
        // After 60 minutes, two deletions are journaled and the Work folder no longer exists.
        QTest::newRow("gone for an hour") << "move" << 60 << false << "deleted deleted";
        QTest::newRow("replaced by a link for an hour")
            << "link" << 60 << false << "deleted deleted";
    }
    void folderGoneForAWhile()
    {
        QFETCH(QString, aside);
        QFETCH(int, minutes);
        QFETCH(bool, back);
        QFETCH(QString, events);
        Fixture f = makeFixture();
        Store &s = *f.store;
        // The store is used through its VdirStore side for setClock and rescan.
        VdirStore &mirror = *VdirStore::of(s);
        QDateTime now = QDateTime::currentDateTimeUtc();
        // The lambda captures `now` by reference, so advancing `now` below moves the store's clock
        // without any real waiting.
        mirror.setClock([&now] { return now; });
        const qint64 work = f.folder("Work");
        const qint64 planning = s.list(work).front().id;
        const qint64 nested = s.list(s.folderByPath({"Work", "sub"})->id).front().id;
        const qint64 seq = s.lastJournalSeq();
        const QString directory = f.file("work");
        // The dot-prefixed name at the root keeps the moved directory from being scanned as a new
        // folder.
        const QString moved = f.file(".work-aside");
        QVERIFY(QFile::rename(directory, moved));
        // A symbolic link at the old path still counts as unavailable in the expectations below.
        if (aside == "link")
            QVERIFY(QFile::link(moved, directory));
        VdirStore::ScanReport report = mirror.rescan();
        // Two folders are unavailable: Work and its child Work/sub.
        QCOMPARE(report.foldersUnavailable, 2);
        QCOMPARE(journalText(s, seq), QString());
        // Advances only the injected clock. With 0 minutes, the second rescan happens at the same
        // store time.
        now = now.addSecs(minutes * 60);
        report = mirror.rescan();
        if (back) {
            QCOMPARE(report.foldersUnavailable, 2);
            if (aside == "link")
                QVERIFY(QFile::remove(directory));
            QVERIFY(QFile::rename(moved, directory));
            report = mirror.rescan();
            QCOMPARE(report.foldersUnavailable, 0);
            QCOMPARE(report.changes(), 0);
            // The same items, under the same entry ids, read from their files again.
            QCOMPARE(s.list(work).front().id, planning);
            QVERIFY(s.messageExists(nested));
            // Rewriting planning after the return proves the item is read from its file again
            // under its old id.
            write(f.file("work/planning.ics"), calendarEvent("planning-1", "Planning (moved)"));
            age(f.file("work/planning.ics"));
            QCOMPARE(mirror.rescan().modified, 1);
            QCOMPARE(s.message(planning).subject, QString("Planning (moved)"));
            // The return itself journals nothing, so the only expected entry is this one
            // modification.
            events = "modified";
        } else {
            QVERIFY(!s.folderExists(work));
            QVERIFY(!s.messageExists(planning));
        }
        QCOMPARE(journalText(s, seq), events);
    }

    // A pass that would delete more than a small share of a folder's items holds them: nothing
    // journaled until the person applies them (then Deleted) or restores them (the files back,
    // the same items, nothing journaled).
    void massDeletion_data()
    {
        // Rows give folder size, files removed, how held deletions end, and the expected held and
        // immediate-delete counts.
        QTest::addColumn<int>("items");
        QTest::addColumn<int>("removed");
        QTest::addColumn<QString>("answer"); // "apply", "restore", "back" (the files return)
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("deletedAtOnce");
        // 1 of 4 and 2 of 25 are deleted at once. 3 of 25, 2 of 4 and even 21 of 250 (8.4 %) are
        // held, so these rows pin the limit at several sizes.
        QTest::newRow("one of four: deleted at once") << 4 << 1 << "" << 0 << 1;
        QTest::newRow("two of twenty-five (8 %): deleted at once") << 25 << 2 << "" << 0 << 2;
        QTest::newRow("three of twenty-five (12 %), applied") << 25 << 3 << "apply" << 3 << 0;
        QTest::newRow("three of twenty-five (12 %), restored") << 25 << 3 << "restore" << 3 << 0;
        QTest::newRow("twenty-one of 250 (8 %), restored") << 250 << 21 << "restore" << 21 << 0;
        QTest::newRow("two of four, applied") << 4 << 2 << "apply" << 2 << 0;
        QTest::newRow("two of four, back by themselves") << 4 << 2 << "back" << 2 << 0;
    }
    void massDeletion()
    {
        QFETCH(int, items);
        QFETCH(int, removed);
        QFETCH(QString, answer);
        QFETCH(int, held);
        QFETCH(int, deletedAtOnce);
        Fixture f = makeFixture(items);
        Store &s = *f.store;
        VdirStore &mirror = *VdirStore::of(s);
        const qint64 many = f.folder("many");
        // Ids and subjects before the removal. The restore and back paths must end with exactly
        // this map.
        QHash<qint64, QString> subjects;
        for (const MessageSummary &m : s.list(many))
            subjects.insert(m.id, m.subject);
        // Keeps each removed file's bytes so the "back" path can write them again unchanged.
        QHash<QString, QByteArray> removedFiles;
        // Removes m0 to m(removed-1), the lowest-numbered files.
        for (int i = 0; i < removed; ++i) {
            const QString file = f.file(QStringLiteral("many/m%1.ics").arg(i));
            QFile in(file);
            QVERIFY(in.open(QIODevice::ReadOnly));
            removedFiles.insert(file, in.readAll());
            in.close();
            QVERIFY(QFile::remove(file));
        }
        const qint64 seq = s.lastJournalSeq();
        const VdirStore::ScanReport report = mirror.rescan();
        QCOMPARE(report.held, held);
        QCOMPARE(report.deleted, deletedAtOnce);
        // Held items stay listed. Only deletions taken at once shrink the folder.
        QCOMPARE(s.list(many).size(), items - deletedAtOnce);
        const QList<VdirStore::HeldDeletions> waiting = mirror.heldDeletions();
        QCOMPARE(waiting.size(), held ? 1 : 0);
        if (!held) {
            // The QStringList(count, value) constructor repeats "deleted" count times, so 2 gives
            // "deleted deleted".
            QCOMPARE(journalText(s, seq), QStringList(deletedAtOnce, "deleted").join(u' '));
            return;
        }
        QCOMPARE(waiting.front().folderId, many);
        QCOMPARE(waiting.front().count, held);
        // The path is prefixed with the store's name, "Files", as given to VdirStore::create in
        // makeFixture.
        QCOMPARE(waiting.front().folderPath, QString("Files/many"));
        // Held: nothing journaled, and a second look holds them still without asking again.
        QCOMPARE(journalText(s, seq), QString());
        // The missing files are not counted again, and the held entry keeps the same count.
        QCOMPARE(mirror.rescan().changes(), 0);
        QCOMPARE(mirror.heldDeletions().front().count, held);
        if (answer == "apply") {
            // Apply deletes the held items now and returns how many. Only at this point are they
            // journaled as deleted.
            QCOMPARE(mirror.resolveHeldDeletions(many, VdirStore::HeldChoice::Apply), held);
            QCOMPARE(journalText(s, seq), QStringList(held, "deleted").join(u' '));
            QCOMPARE(s.list(many).size(), items - held);
        } else {
            if (answer == "restore") {
                // Restore writes the files back from the store's copy, and the existence check
                // covers every removed path.
                QCOMPARE(mirror.resolveHeldDeletions(many, VdirStore::HeldChoice::Restore), held);
                for (auto it = removedFiles.cbegin(); it != removedFiles.cend(); ++it)
                    QVERIFY2(QFileInfo::exists(it.key()), qPrintable(it.key()));
            } else {
                for (auto it = removedFiles.cbegin(); it != removedFiles.cend(); ++it)
                    write(it.key(), it.value());
                for (auto it = removedFiles.cbegin(); it != removedFiles.cend(); ++it)
                    age(it.key());
            }
            // Files that return by themselves count as held modifications, one each. After a
            // restore the store already knows its own files, so there are none.
            QCOMPARE(mirror.rescan().changes(), answer == "back" ? held : 0);
            QCOMPARE(journalText(s, seq),
                     answer == "back" ? QStringList(held, "modified").join(u' ') : QString());
            QHash<qint64, QString> after;
            for (const MessageSummary &m : s.list(many))
                after.insert(m.id, m.subject);
            // Same ids with the same subjects: no held item was replaced by a new one.
            QCOMPARE(after, subjects);
        }
        // Every path that reaches here has resolved the folder's hold, so no held deletions
        // remain.
        QVERIFY(mirror.heldDeletions().isEmpty());
        // Nothing more happens at the next look.
        const qint64 last = s.lastJournalSeq();
        QCOMPARE(mirror.rescan().changes(), 0);
        QCOMPARE(s.lastJournalSeq(), last);
    }

    void watcherRaisesEachChangeOnce_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("events");
        QTest::newRow("rename-over write") << "rename-over"
                                           << "modified";
        QTest::newRow("move between folders") << "move"
                                              << "moved";
        QTest::newRow("new file") << "new"
                                  << "created";
        // vdirsyncer's way: a finished file linked in under its name, the temporary one unlinked.
        QTest::newRow("new file linked into place") << "link"
                                                    << "created";
        QTest::newRow("removal") << "remove"
                                 << "deleted";
    }
    void watcherRaisesEachChangeOnce()
    {
        QFETCH(QString, change);
        QFETCH(QString, events);
        Fixture f = makeFixture();
        // The watcher reacts to file system events for the store's tree and emits changed after
        // acting on them.
        VdirWatcher watcher(*f.store);
        // The test is meaningful only with inotify; without it, changes might only be found by
        // polling.
        QVERIFY(watcher.usesInotify());
        QSignalSpy changed(&watcher, &VdirWatcher::changed);
        const qint64 seq = f.store->lastJournalSeq();
        const QString planning = f.file("work/planning.ics");
        if (change == "rename-over")
            writeByRename(planning, calendarEvent("planning-1", "Planning (moved)"));
        else if (change == "move")
            QVERIFY(QFile::rename(planning, f.file("tasks/planning.ics")));
        else if (change == "new")
            write(f.file("work/review.ics"), calendarEvent("review-1", "Review"));
        else if (change == "link") {
            const QString temporary = f.file("work/.tmp-review");
            write(temporary, calendarEvent("review-1", "Review"));
            // POSIX link makes a second name for the same inode. QFile::link would create a
            // symbolic link instead.
            QCOMPARE(::link(QFile::encodeName(temporary).constData(),
                            QFile::encodeName(f.file("work/review.ics")).constData()),
                     0);
            QVERIFY(QFile::remove(temporary));
        } else if (change == "remove")
            QVERIFY(QFile::remove(planning));
        // Waits up to five seconds for one emission, and fails if none comes.
        QVERIFY(changed.wait(5000));
        QCOMPARE(journalText(*f.store, seq), events);
        // The poll finds nothing more.
        watcher.rescanEverything();
        QCOMPARE(journalText(*f.store, seq), events);
    }

    // A directory created after the watcher starts becomes a folder, and the watcher then sees
    // files created inside it.
    void watcherFollowsNewFolders()
    {
        Fixture f = makeFixture();
        VdirWatcher watcher(*f.store);
        QSignalSpy changed(&watcher, &VdirWatcher::changed);
        QDir().mkpath(f.file("later"));
        QVERIFY(changed.wait(5000));
        QVERIFY(f.store->folderByPath({"later"}));
        // Empties the spy's record so the next wait reflects only the file write.
        changed.clear();
        write(f.file("later/x.ics"), calendarEvent("later-1", "Later"));
        QVERIFY(changed.wait(5000));
        // One item in the new folder shows the watcher watches directories that appear later, not
        // just those present at start.
        QCOMPARE(f.store->list(f.folder("later")).size(), 1);
    }
};

// Runs the tests under a QCoreApplication without a GUI. Its event loop lets QSignalSpy::wait
// receive the watcher's signal.
QTEST_GUILESS_MAIN(TestVdirStore)
#include "tst_vdirstore.moc"
