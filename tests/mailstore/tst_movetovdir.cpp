// `mailstore move-to-vdir`: the real program moves a profile's store into a vdir store. Every
// folder and item keeps its entry id, content and version, the files are there, and a move
// stopped anywhere (the program killed at that point) leaves the profile as it was or finished,
// with a run after it completing the move.

#include "mailstore/core/Profile.h"
#include "mailstore/vdir/ItemText.h"
#include "mailstore/vdir/VdirLayout.h"
#include "mailstore/vdir/VdirStore.h"
#include "messaging/ChangeKey.h"
#include "support/MailServers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;

namespace {

// How the row's profile starts.
enum class Start {
    PlainStore,      // "Personal Folders" is a store file, with items of every kind
    PlainStoreInUse, // the same, with another process holding the store file open
    VdirStore,       // "Personal Folders" is a vdir store already
    // No profile is created at all, so the program finds nothing to move.
    NoProfile,
};

// What lies at DIR before the move.
enum class Target { Missing, EmptyDirectory, DirectoryWithAFile, File };

// Everything of a store a move must keep, by entry id: folders with their names, types and
// default-folder codes, items with their content and version. The texts a vdir store adds to
// its items (the file's text) are left out: they are the files, not the item.
using Snapshot = QMap<QString, QString>;

// Turns one item into a single text holding all a move must keep: folder entry id, class, subject,
// body, modified time with milliseconds, message id, and change key and predecessors in hex. One
// line follows per recipient, per attachment and per property. Attachments are given by file name
// and SHA-256 of their data, so equal texts mean equal bytes.
QString describe(const MessageData &m, const Store &store)
{
    // The folder is named by its entry id, not by folderId, so texts taken from the plain store
    // and from the vdir store can compare equal.
    QStringList parts{store.folderEntryId(m.folderId),
                      m.messageClass,
                      m.subject,
                      m.body,
                      m.modified.toString(Qt::ISODateWithMs),
                      m.internetMessageId,
                      QString::fromLatin1(m.changeKey.toHex()),
                      QString::fromLatin1(m.predecessors.toHex())};
    for (const Recipient &r : m.recipients)
        parts << QStringLiteral("to %1 %2 %3").arg(r.name, r.address).arg(r.type);
    for (const Attachment &a : m.attachments)
        parts << QStringLiteral("attachment %1 %2")
                     .arg(
                         a.fileName,
                         QString::fromLatin1(
                             QCryptographicHash::hash(a.data, QCryptographicHash::Sha256).toHex()));
    for (auto p = m.properties.cbegin(); p != m.properties.cend(); ++p)
        if (p.key() != vdir::ICalendarTextProperty && p.key() != vdir::VCardTextProperty)
            parts << p.key() + u'=' + p.value();
    return parts.join(u'\n');
}

// Walks the folder tree depth first below parentId. Each folder adds its path, default item type
// and default-folder code under its entry id, then each of its items under the item's entry id,
// then its subfolders. Keys are entry ids, so visiting order does not affect a comparison, and a
// repeated entry id would keep only the last text.
void snapshotFolder(Store &store, qint64 parentId, Snapshot &into)
{
    for (const FolderData &f : store.subfolders(parentId)) {
        into.insert(store.folderEntryId(f.id), QStringLiteral("folder %1 type %2 default %3")
                                                   .arg(store.folderPath(f.id))
                                                   .arg(f.defaultItemType)
                                                   .arg(f.defaultFolder));
        for (const qint64 id : store.messageIds(f.id))
            into.insert(store.messageEntryId(id), describe(store.message(id), store));
        snapshotFolder(store, f.id, into);
    }
}

// The store goes in first, its entry id mapped to its display name, then everything below the root
// folder. The root folder itself is not recorded.
Snapshot snapshot(Store &store)
{
    Snapshot result;
    result.insert(store.entryId(), store.displayName());
    snapshotFolder(store, store.rootFolder().id, result);
    return result;
}

// Builds an unsaved item whose two-line body comes from the subject; "Hello" gives "About
// Hello.\nSecond line.".
MessageData item(qint64 folderId, const QString &messageClass, const QString &subject,
                 const QMap<QString, QString> &properties = {},
                 const QList<Attachment> &attachments = {})
{
    MessageData m;
    m.folderId = folderId;
    m.messageClass = messageClass;
    m.subject = subject;
    m.body = QStringLiteral("About %1.\nSecond line.").arg(subject);
    m.properties = properties;
    m.attachments = attachments;
    return m;
}

// Fills "Personal Folders" with items of every kind, a subfolder, attachments, an item changed
// twice and one whose version came from another computer, and `notes` more notes.
void fill(Store &store, int notes)
{
    // Gives the id of a default folder. The store must have that folder, since the result is
    // dereferenced without a check.
    auto folder = [&](DefaultFolder code) { return store.defaultFolder(code)->id; };
    // The bytes hold NULs, so the size is sizeof minus the terminator; a QByteArray built from the
    // pointer alone would stop at the first NUL.
    static constexpr char PdfBytes[] = "%PDF-1.4 agenda\x00\x01\x02";
    const Attachment pdf{QStringLiteral("Agenda"), QStringLiteral("agenda.pdf"),
                         QByteArray(PdfBytes, sizeof PdfBytes - 1)};
    MessageData mail =
        item(folder(olFolderInbox), QStringLiteral("IPM.Note"), QStringLiteral("Hello"),
             {{SenderEmailAddressProperty, QStringLiteral("ben@example.org")}}, {pdf});
    mail.recipients = {{QStringLiteral("Anna"), QStringLiteral("anna@example.org"), 1, true}};
    mail.internetMessageId = QStringLiteral("<hello@example.org>");
    store.save(mail);

    MessageData meeting = item(folder(olFolderCalendar), QStringLiteral("IPM.Appointment"),
                               QStringLiteral("Planning"),
                               {{QStringLiteral("Start"), QStringLiteral("2026-03-02T09:00:00Z")},
                                {QStringLiteral("End"), QStringLiteral("2026-03-02T10:00:00Z")},
                                {QStringLiteral("Location"), QStringLiteral("Room 4")}},
                               {pdf});
    // Saved three times, created and then changed twice, so the snapshot records the version left
    // by the last of three saves.
    store.save(meeting);
    meeting.subject = QStringLiteral("Planning (moved)");
    store.save(meeting);
    meeting.properties.insert(QStringLiteral("Location"), QStringLiteral("Room 5"));
    store.save(meeting);

    // A subfolder under Calendar; after the move its settings file must exist under Calendar/Team.
    const FolderData team = store.createFolder(folder(olFolderCalendar), QStringLiteral("Team"), 1);
    MessageData retro = item(team.id, QStringLiteral("IPM.Appointment"), QStringLiteral("Retro"),
                             {{QStringLiteral("Start"), QStringLiteral("2026-03-06T15:00:00Z")},
                              {QStringLiteral("End"), QStringLiteral("2026-03-06T16:00:00Z")}});
    store.save(retro);

    MessageData contact =
        item(folder(olFolderContacts), QStringLiteral("IPM.Contact"), QStringLiteral("Ben Miller"),
             {{QStringLiteral("FullName"), QStringLiteral("Ben Miller")},
              {QStringLiteral("Email1Address"), QStringLiteral("ben@example.org")}});
    store.save(contact);

    // A version made on another computer, kept as it came.
    MessageData task =
        item(folder(olFolderTasks), QStringLiteral("IPM.Task"), QStringLiteral("Report"),
             {{QStringLiteral("DueDate"), QStringLiteral("2026-03-09T00:00:00Z")}});
    const QUuid elsewhere = QUuid::fromString(u"6d0b2b8e-31b4-4c55-9a43-0a3f1f9e2c11");
    // The change key is made from a fixed machine id and counter 3, and the predecessor list holds
    // just that key. Version::Given saves both as set here.
    task.changeKey = ChangeKeys::make(elsewhere, 3);
    task.predecessors = ChangeKeys::list({*ChangeKeys::parse(task.changeKey)});
    store.save(task, Version::Given);

    // The bound is inclusive, so notes + 1 notes are made. With the five items above, notes 3
    // gives 9 items, and notes 2 gives the 8 that progressOnATerminal expects.
    for (int i = 0; i <= notes; ++i) {
        MessageData note = item(folder(olFolderNotes), QStringLiteral("IPM.StickyNote"),
                                QStringLiteral("Note %1").arg(i));
        store.save(note);
    }
}

// The item files below `root` (the settings and name files of the folders left out).
int itemFiles(const QString &root)
{
    int count = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = it.nextFileInfo().fileName();
        // The comparison adds 1 for each counted file and 0 otherwise.
        count += name != vdir::DisplayNameFile && !vdir::isHiddenName(name);
    }
    return count;
}

// The outcome of one program run; exitCode stays -1 until a run fills it.
struct Run {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::NormalExit;
    QString out;
    QString err;
};

} // namespace

class TestMoveToVdir : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    // Set per row before any run, since mailstore() and profileSnapshot() read it.
    QString m_profile;
    // The DIR argument of the move, inside the row's Folders directory.
    QString m_root;

    // Runs the program on m_profile and waits up to two minutes, aborting the whole test binary if
    // it does not end. stopAt becomes MAILSTORE_TEST_STOP_MOVE, the point where the program ends
    // itself. Any inherited value is removed first, so a run without stopAt is never stopped.
    Run mailstore(const QStringList &arguments, const QString &stopAt = {})
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("MAILSTORE_TEST_STOP_MOVE"));
        if (!stopAt.isEmpty())
            environment.insert(QStringLiteral("MAILSTORE_TEST_STOP_MOVE"), stopAt);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(MAILSTORE_PROGRAM),
                      QStringList{QStringLiteral("--profile"), m_profile} + arguments);
        if (!process.waitForFinished(120000))
            qFatal("mailstore did not finish");
        // Both streams are read only after the process ended, so they are complete.
        return {process.exitCode(), process.exitStatus(),
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // The snapshot of the profile's first store as the program opens it.
    Snapshot profileSnapshot(QString *root = nullptr, qint64 *lastSeq = nullptr)
    {
        const Profile profile = Profile::load(m_profile);
        // Loads the profile afresh and opens its first store, so each call sees what the last run
        // left on disk. root receives the store's vdir root setting and lastSeq its last journal
        // sequence.
        const std::unique_ptr<Store> store = vdir::VdirStore::open(profile.storePaths().first());
        if (root)
            *root = store->metaValue(vdir::RootKey);
        if (lastSeq)
            *lastSeq = store->lastJournalSeq();
        return snapshot(*store);
    }

private slots:
    // Each row sets how the profile starts, what lies at DIR, how many extra notes, a --store
    // name, where the program stops, and, for a refused move, part of the expected error. With
    // notes 20 the store holds 26 items, so item:14 falls halfway.
    void move_data()
    {
        QTest::addColumn<Start>("start");
        QTest::addColumn<Target>("target");
        QTest::addColumn<int>("notes");
        QTest::addColumn<QString>("storeName");
        QTest::addColumn<QString>("stopAt");
        QTest::addColumn<QString>("refusal"); // a part of the error; empty: the move works

        const Start plain = Start::PlainStore;
        QTest::newRow("every kind of item")
            << plain << Target::Missing << 3 << QString() << QString() << QString();
        QTest::newRow("into an empty directory, the store named")
            << plain << Target::EmptyDirectory << 3 << QStringLiteral("personal folders")
            << QString() << QString();
        QTest::newRow("many items, a line per tenth")
            << plain << Target::Missing << 40 << QString() << QString() << QString();
        QTest::newRow("killed after the first item")
            << plain << Target::Missing << 3 << QString() << QStringLiteral("item:1") << QString();
        QTest::newRow("killed halfway") << plain << Target::EmptyDirectory << 20 << QString()
                                        << QStringLiteral("item:14") << QString();
        QTest::newRow("killed with the files in place")
            << plain << Target::Missing << 3 << QString() << QStringLiteral("files") << QString();
        QTest::newRow("killed after the switch") << plain << Target::Missing << 3 << QString()
                                                 << QStringLiteral("switched") << QString();
        QTest::newRow("open in another program")
            << Start::PlainStoreInUse << Target::Missing << 0 << QString() << QString()
            << QStringLiteral("is open in another program");
        QTest::newRow("already a vdir store")
            << Start::VdirStore << Target::Missing << 0 << QString() << QString()
            << QStringLiteral("is a folder of files already");
        QTest::newRow("directory not empty")
            << plain << Target::DirectoryWithAFile << 0 << QString() << QString()
            << QStringLiteral("is not empty");
        QTest::newRow("a file in the directory's place")
            << plain << Target::File << 0 << QString() << QString()
            << QStringLiteral("is not a folder");
        QTest::newRow("no such store") << plain << Target::Missing << 0 << QStringLiteral("Archive")
                                       << QString() << QStringLiteral("no store \"Archive\"");
        QTest::newRow("no profile") << Start::NoProfile << Target::Missing << 0 << QString()
                                    << QString() << QStringLiteral("No mail profile");
    }

    void move()
    {
        QFETCH(Start, start);
        QFETCH(Target, target);
        QFETCH(int, notes);
        QFETCH(QString, storeName);
        QFETCH(QString, stopAt);
        QFETCH(QString, refusal);

        // Each row gets its own directory, named by its data tag, so rows never share a profile or
        // a DIR.
        const QString row = m_tmp.filePath(QString::fromLatin1(QTest::currentDataTag()));
        m_profile = row + QStringLiteral("/profile");
        m_root = row + QStringLiteral("/Folders/default");
        QVERIFY(QDir().mkpath(row + QStringLiteral("/Folders")));
        TransportSettings transport;
        transport.postOffice = row + QStringLiteral("/po");
        if (start != Start::NoProfile) {
            // Only the VdirStore start makes the store a vdir store, under the row's files
            // directory; the other starts take the default store maker.
            const Profile::StoreMaker maker =
                start == Start::VdirStore
                    ? vdir::VdirStore::profileStoreMaker(row + QStringLiteral("/files"))
                    : Profile::StoreMaker{};
            const Profile p = Profile::create(m_profile, QStringLiteral("anna@example.org"),
                                              QStringLiteral("Anna"), transport, 60, false, maker);
            // The store is filled through VdirStore::open in every case, before anything holds it
            // open.
            fill(*vdir::VdirStore::open(p.storePaths().first()), notes);
        }
        // Another process with the store open, as the running program has it.
        std::unique_ptr<QProcess> holder;
        // Ends the holding process on every way out of the row, QSKIP and failed checks included.
        const auto endHolder = qScopeGuard([&] { mailservers::endChild(holder); });
        if (start == Start::PlainStoreInUse) {
            if (!QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
                QSKIP("/usr/bin/python3 is not installed");
            holder = std::make_unique<QProcess>();
            // The child opens the store file with sqlite3 and runs a query on messages so the
            // connection is in use. It then prints open and blocks on stdin, keeping the file open
            // until it is ended.
            holder->start(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"),
                           QStringLiteral("import sqlite3, sys\n"
                                          "c = sqlite3.connect(sys.argv[1])\n"
                                          "c.execute('SELECT COUNT(*) FROM messages').fetchall()\n"
                                          "print('open', flush=True)\n"
                                          "sys.stdin.read()\n"),
                           Profile::load(m_profile).storePaths().first()});
            // Waits up to 30 seconds for the open line, so the store is held before the move
            // starts.
            QTRY_VERIFY_WITH_TIMEOUT(holder->canReadLine(), 30000);
            QCOMPARE(holder->readLine(), QByteArray("open\n"));
        }
        // Both directory targets create DIR. DirectoryWithAFile then puts a foreign file inside
        // it, and File puts the foreign file where DIR should be.
        if (target == Target::EmptyDirectory || target == Target::DirectoryWithAFile)
            QVERIFY(QDir().mkpath(m_root));
        const QString someonesFile =
            target == Target::File ? m_root : m_root + QStringLiteral("/someone's.ics");
        if (target == Target::DirectoryWithAFile || target == Target::File) {
            QFile file(someonesFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not ours");
        }
        // The ini bytes, the store snapshot and the journal sequence from before the run, to show
        // later what a refused or stopped move left alone.
        QByteArray iniBefore;
        Snapshot before;
        qint64 seqBefore = 0;
        if (start != Start::NoProfile) {
            QFile ini(m_profile + QStringLiteral("/profile.ini"));
            QVERIFY(ini.open(QIODevice::ReadOnly));
            iniBefore = ini.readAll();
            before = profileSnapshot(nullptr, &seqBefore);
        }
        QStringList arguments{QStringLiteral("move-to-vdir"), m_root};
        if (!storeName.isEmpty())
            arguments << QStringLiteral("--store") << storeName;

        const Run first = mailstore(arguments, stopAt);
        // A refused move exits with 1, names the reason on stderr and prints nothing on stdout.
        // The ini, the store and any foreign file at DIR must stay as they were.
        if (!refusal.isEmpty()) {
            QCOMPARE(first.exitCode, 1);
            QVERIFY2(first.err.contains(refusal), qPrintable(first.err));
            QCOMPARE(first.out, QString());
            if (start != Start::NoProfile) {
                QFile ini(m_profile + QStringLiteral("/profile.ini"));
                QVERIFY(ini.open(QIODevice::ReadOnly));
                QCOMPARE(ini.readAll(), iniBefore);
                QCOMPARE(profileSnapshot(), before);
            }
            if (target == Target::DirectoryWithAFile || target == Target::File)
                QVERIFY(QFileInfo(someonesFile).isFile());
            return;
        }
        qint64 items = 0;
        // Counts items by the kind of each snapshot key, so folders and the store's own entry are
        // left out.
        for (const QString &entryId : before.keys())
            items += EntryId::parse(entryId)->kind == EntryKind::Message;
        if (!stopAt.isEmpty()) {
            // The program ends itself at the stop point, which shows as a crash exit. Every stop
            // point comes after the first item, so the first progress line is already written.
            QCOMPARE(first.status, QProcess::CrashExit);
            QVERIFY2(first.err.startsWith(QStringLiteral("moved 1 of %1 items\n").arg(items)),
                     qPrintable(first.err));
            // Stopped before the switch: the profile is as it was, and usable.
            if (stopAt != u"switched") {
                QFile ini(m_profile + QStringLiteral("/profile.ini"));
                QVERIFY(ini.open(QIODevice::ReadOnly));
                QCOMPARE(ini.readAll(), iniBefore);
                QString root;
                QCOMPARE(profileSnapshot(&root), before);
                QCOMPARE(root, QString());
            }
            // When stopped while copying items, DIR must be missing or empty, hidden entries
            // included.
            if (stopAt.startsWith(u"item:"))
                QVERIFY(
                    !QFileInfo::exists(m_root) ||
                    QDir(m_root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
            const Run again = mailstore(arguments);
            // After the switch the profile already uses the vdir store, so a rerun refuses it as a
            // folder of files already. After any other stop point the rerun must complete.
            if (stopAt == u"switched") {
                QCOMPARE(again.exitCode, 1);
                QVERIFY2(again.err.contains(u"is a folder of files already"),
                         qPrintable(again.err));
            } else {
                QCOMPARE(again.status, QProcess::NormalExit);
                QVERIFY2(again.exitCode == 0, qPrintable(again.err));
                // The first tab-separated field of the rerun's summary must be before.firstKey(),
                // as in the uninterrupted output.
                QCOMPARE(again.out.section(u'\t', 0, 0), before.firstKey());
            }
        } else {
            QCOMPARE(first.status, QProcess::NormalExit);
            QVERIFY2(first.exitCode == 0, qPrintable(first.err));
            // The summary is the snapshot's first key, 2 and the store's display name, separated
            // by tabs.
            QCOMPARE(first.out, before.firstKey() + QStringLiteral("\t2\tPersonal Folders\n"));
            // Not a terminal: a line whenever another tenth of the items is done.
            const QStringList lines = first.err.split(u'\n', Qt::SkipEmptyParts);
            // Progress lines start with "moved N of" and contain " items". The first reports 1
            // item and the last all of them, and there are as many as items up to 11: 9 items give
            // 9 lines, 46 give 11.
            const QStringList progress =
                lines.filter(QStringLiteral(" items"))
                    .filter(QRegularExpression(QStringLiteral("^moved \\d+ of")));
            QCOMPARE(progress.first(), QStringLiteral("moved 1 of %1 items").arg(items));
            QCOMPARE(progress.last(), QStringLiteral("moved %1 of %1 items").arg(items));
            QCOMPARE(progress.size(), int(std::min<qint64>(items, 11)));
        }

        // The moved store: every entry id with its content and version, nothing journaled (so
        // nothing goes to the peers), a file per item, the old store kept as the backup.
        QString root;
        qint64 seqAfter = 0;
        // Same snapshot, the root is now the cleaned DIR path, the journal sequence is unchanged,
        // and there is one file per item.
        QCOMPARE(profileSnapshot(&root, &seqAfter), before);
        QCOMPARE(root, QDir::cleanPath(m_root));
        QCOMPARE(seqAfter, seqBefore);
        QCOMPARE(itemFiles(m_root), items);
        // Nothing of the move's own is left beside DIR or in the profile.
        QCOMPARE(QDir(row + QStringLiteral("/Folders"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("default")});
        QCOMPARE(QDir(m_profile).entryList({QStringLiteral("*.partial*")},
                                           QDir::AllEntries | QDir::Hidden),
                 QStringList());
        // The .quorvel-move entry in DIR may only remain when the program stopped right after the
        // switch and the rerun refused.
        QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/.quorvel-move")) ||
                stopAt == u"switched");
        const Profile after = Profile::load(m_profile);
        QCOMPARE(after.storeFiles.size(), 1);
        // The profile now lists one store file whose name starts with vdir-. mid(5) drops those
        // five characters to give the old file's name X, whose backup is X.before-vdir, or plain X
        // after a stop at the switch.
        QVERIFY(after.storeFiles.first().startsWith(u"vdir-"));
        const QString backup = m_profile + u'/' + after.storeFiles.first().mid(5) +
                               (stopAt == u"switched" ? QString() : QStringLiteral(".before-vdir"));
        // The backup opens as an ordinary store and still holds everything the snapshot had.
        QCOMPARE(snapshot(*Store::open(backup)), before);
        // The Team subfolder of Calendar became a directory with its settings file.
        QVERIFY(QFileInfo(m_root + QStringLiteral("/Calendar/Team/") + vdir::FolderSettingsFile)
                    .isFile());

        // The moved store goes on like any vdir store: a change is written to its file.
        const std::unique_ptr<Store> store = vdir::VdirStore::open(after.storePaths().first());
        // The first note in the Notes folder, changed and saved through the vdir store.
        const qint64 noteId = store->messageIds(store->defaultFolder(olFolderNotes)->id).first();
        MessageData note = store->message(noteId);
        const QByteArray oldKey = note.changeKey;
        note.subject = QStringLiteral("Changed after the move");
        store->save(note);
        // The save made a new version whose predecessors include the key before it.
        QVERIFY(ChangeKeys::includes(store->message(noteId).predecessors, oldKey));
        // A rescan finds no changes, so the save already wrote the item's file and the files match
        // the store.
        QVERIFY(vdir::VdirStore::of(*store)->rescan().changes() == 0);
        // Some .ics file in Notes must now carry the new subject as its SUMMARY line.
        QDirIterator notesDir(m_root + QStringLiteral("/Notes"), {QStringLiteral("*.ics")},
                              QDir::Files);
        bool written = false;
        while (notesDir.hasNext()) {
            QFile file(notesDir.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            written = written || file.readAll().contains("SUMMARY:Changed after the move");
        }
        QVERIFY(written);
    }

    // On a terminal the progress line is rewritten in place, one version per item, and ends
    // with a line break before the summary. The command runs in a pseudo-terminal of script(1).
    void progressOnATerminal()
    {
        const QString script = QStringLiteral("/usr/bin/script");
        if (!QFileInfo::exists(script))
            QSKIP("script (bsdutils) is not installed");
        // A row directory of its own and a plain store, opened through Store::open, filled with 2
        // extra notes for 8 items in all.
        const QString row = m_tmp.filePath(QStringLiteral("terminal"));
        m_profile = row + QStringLiteral("/profile");
        TransportSettings transport;
        transport.postOffice = row + QStringLiteral("/po");
        const Profile p = Profile::create(m_profile, QStringLiteral("anna@example.org"),
                                          QStringLiteral("Anna"), transport, 60, false);
        fill(*Store::open(p.storePaths().first()), 2);
        QProcess process;
        // script -q -c runs the command in a pseudo-terminal, -e hands back the command's exit
        // code, and /dev/null takes the typescript. The terminal's output comes out on script's
        // stdout, and the paths are single-quoted for the shell that script starts.
        process.start(script, {QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("-c"),
                               QStringLiteral("'%1' --profile '%2' move-to-vdir '%3'")
                                   .arg(QStringLiteral(MAILSTORE_PROGRAM), m_profile,
                                        row + QStringLiteral("/files")),
                               QStringLiteral("/dev/null")});
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitCode(), 0);
        const QString shown = QString::fromUtf8(process.readAllStandardOutput());
        QString expected;
        // Each item rewrites the line with a carriage return and no line break, from 1 of 8 to 8
        // of 8. The break before the summary then appears as \r\n. Only this start is compared, so
        // the rest of the summary is not checked.
        for (int i = 1; i <= 8; ++i)
            expected += QStringLiteral("\rmoved %1 of 8 items").arg(i);
        expected += QStringLiteral("\r\nmoved 8 items in 11 folders;");
        QVERIFY2(shown.startsWith(expected), qPrintable(shown));
    }
};

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestMoveToVdir)
#include "tst_movetovdir.moc"
