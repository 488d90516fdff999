/*
 * Checks that one rule picks a profile's default store, and that ProfileStores::open, the
 * mailstore command's send and a messaging session loaded from the module all follow it. It also
 * checks that ProfileStores::find resolves entry ids to the right store or to the right failure.
 * Each test builds a fresh profile through makeProfile under one shared temporary directory. The
 * three default-store tests share the rows of addProfileRows: the first store made with the
 * default folders wins whatever its kind, or the first store at all when none has them. When the
 * chosen store lacks the default folders, sending and asking for the Outbox must fail rather than
 * use another store.
 */
#include "mailstore/cli/Command.h"
#include "mailstore/core/ProfileStores.h"
#include "messaging/Loader.h"
#include "platform/com/Runtime.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

using namespace mailstore;

// A store for makeProfile to add: the name it is listed under, its kind and the folders it is
// created with (Defaults or None in these rows).
struct NewStore {
    QString name;
    StoreKind kind;
    Store::Folders folders;
};

// Registered so QList<NewStore> can be a QTest data column, which QFETCH needs to know as a
// meta-type.
Q_DECLARE_METATYPE(QList<NewStore>)

// One rule picks the default store of a profile, and the mailstore command, the module's session
// and the loader in mailstore/core all follow it.
class TestProfileStores : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    // Counts the profiles made so far; makeProfile and entryIds use it so that each row gets its
    // own profile directory and foreign store file inside the one m_dir that lives for the whole
    // test case.
    int m_profiles = 0;
    // Loaded once in initTestCase, then logged on and off for each row of
    // sessionUsesTheDefaultStore.
    ComPtr<IRDOSession> m_session;

    // A profile listing exactly `stores`, in that order.
    Profile makeProfile(const QList<NewStore> &stores)
    {
        TransportSettings transport;
        transport.postOffice = m_dir.filePath(QStringLiteral("po"));
        // Pre-increment gives profile1, profile2 and so on, so no data row of any test reuses a
        // directory.
        Profile p = Profile::create(m_dir.filePath(QStringLiteral("profile%1").arg(++m_profiles)),
                                    QStringLiteral("me@example.test"), {}, transport, 60, false);
        // Drops any store that create listed, so the profile holds only the row's stores, in the
        // row's order, which the rule is tested on.
        p.storeFiles.clear();
        for (const NewStore &s : stores)
            (void)p.addStore(s.name, s.kind, s.folders);
        return p;
    }

    static void addProfileRows()
    {
        QTest::addColumn<QList<NewStore>>("stores");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("holdsFolders");
        const auto defaults = Store::Folders::Defaults;
        const auto none = Store::Folders::None;
        QTest::newRow("one store with the default folders")
            << QList<NewStore>{{"Personal Folders", skPersonal, defaults}} << "Personal Folders"
            << true;
        // The first store lacks the default folders, so the second wins: the folders decide, not
        // the position.
        QTest::newRow("the default folders in the second of two stores")
            << QList<NewStore>{{"Archive", skDelegateMailbox, none},
                               {"Personal Folders", skPersonal, defaults}}
            << "Personal Folders" << true;
        // As above but with both stores personal, so the choice cannot rest on a personal store
        // coming before a delegate one.
        QTest::newRow("the default folders in the second of two personal stores")
            << QList<NewStore>{{"Archive", skPersonal, none},
                               {"Personal Folders", skPersonal, defaults}}
            << "Personal Folders" << true;
        // When two stores hold the default folders, list order breaks the tie.
        QTest::newRow("two stores with the default folders: the first")
            << QList<NewStore>{{"Personal Folders", skPersonal, defaults},
                               {"Archive", skDelegateMailbox, defaults}}
            << "Personal Folders" << true;
        // A mailbox listed first beats a personal store, so kind plays no part.
        QTest::newRow("the kind does not decide")
            << QList<NewStore>{{"Mailbox", skMailbox, defaults},
                               {"Personal Folders", skPersonal, defaults}}
            << "Mailbox" << true;
        // holdsFolders is false: the command must report the chosen store's missing Drafts folder,
        // and the session's GetDefaultFolder must throw.
        QTest::newRow("no store with the default folders: the first")
            << QList<NewStore>{{"Archive", skPersonal, none}, {"Other", skPersonal, none}}
            << "Archive" << false;
    }

    // Linear search by display name; an empty id comes back when no store has that name.
    static QString storeEntryId(const ProfileStores &stores, const QString &name)
    {
        for (const auto &s : stores.stores())
            if (s->displayName() == name)
                return s->entryId();
        return {};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_session = LoadMessagingSession(DRURE_MODULE);
    }

    void defaultStore_data() { addProfileRows(); }
    void defaultStore()
    {
        QFETCH(QList<NewStore>, stores);
        QFETCH(QString, expected);
        const Profile p = makeProfile(stores);
        const ProfileStores opened = ProfileStores::open(p.directory);
        // Equal counts show that every row's store was added and opened before the default is
        // checked.
        QCOMPARE(int(opened.stores().size()), int(stores.size()));
        QCOMPARE(opened.defaultStore()->displayName(), expected);
    }

    void commandSendsFromTheDefaultStore_data() { addProfileRows(); }
    void commandSendsFromTheDefaultStore()
    {
        QFETCH(QList<NewStore>, stores);
        QFETCH(QString, expected);
        QFETCH(bool, holdsFolders);
        const Profile p = makeProfile(stores);
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        // Runs the command in-process with its output captured; on success out holds the sent
        // message's entry id, which is looked up below.
        const int status = runMailstoreCommand(
            {"--profile", p.directory, "send", "--to", "you@example.test", "--subject", "Hello"},
            outStream, errStream);
        // Flushed so the buffered text reaches out and err before they are read.
        outStream.flush();
        errStream.flush();
        if (!holdsFolders) {
            QCOMPARE(status, 1);
            // The error must name the store the rule chose (Archive in that row), not some other
            // store.
            QVERIFY2(err.contains(QStringLiteral("\"%1\" has no Drafts folder").arg(expected)),
                     qPrintable(err));
            return;
        }
        QVERIFY2(status == 0, qPrintable(err));
        const ProfileStores opened = ProfileStores::open(p.directory);
        // Searched across all stores, so a message saved in the wrong store shows up as a
        // different store name.
        const auto sent = opened.find(out.trimmed(), EntryKind::Message);
        QCOMPARE(sent.outcome, ProfileStores::Lookup::Outcome::Found);
        QCOMPARE(sent.store->displayName(), expected);
        // The message must sit in the Sent Items folder of that same store.
        QCOMPARE(sent.store->message(sent.id->number).folderId,
                 sent.store->defaultFolder(olFolderSentMail)->id);
    }

    void sessionUsesTheDefaultStore_data() { addProfileRows(); }
    void sessionUsesTheDefaultStore()
    {
        QFETCH(QList<NewStore>, stores);
        QFETCH(QString, expected);
        QFETCH(bool, holdsFolders);
        const Profile p = makeProfile(stores);
        // Set before Logon so the session logs on to this row's profile.
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(p.directory));
        m_session->Logon();
        const QString expectedId = storeEntryId(ProfileStores::open(p.directory), expected);
        // Only one branch may succeed per row: with folders, the Outbox must be in the expected
        // store; without them, the call must throw. A success on a row without folders fails at
        // QVERIFY.
        try {
            const ComPtr<IRDOFolder> outbox = m_session->GetDefaultFolder(olFolderOutbox);
            QVERIFY(holdsFolders);
            QCOMPARE(outbox->StoreID(), expectedId);
        } catch (const ComError &e) {
            QVERIFY2(!holdsFolders, qPrintable(e.message()));
            QCOMPARE(e.code(), hresult(0x8004010F));
        }
        // Logged off each row so the next Logon uses the next row's profile.
        m_session->Logoff();
    }

    // Kind and outcome are stored as int so the enums need no meta-type registration; the store
    // column is empty when find returns no store.
    void entryIds_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("store");
        using Outcome = ProfileStores::Lookup::Outcome;
        const auto row = [](const char *name, const char *what, EntryKind kind, Outcome outcome,
                            const char *store) {
            QTest::newRow(name) << what << int(kind) << int(outcome) << store;
        };
        row("a message of the first store", "first message", EntryKind::Message, Outcome::Found,
            "Personal Folders");
        row("a message of the second store", "second message", EntryKind::Message, Outcome::Found,
            "Archive");
        row("a folder", "first folder", EntryKind::Folder, Outcome::Found, "Personal Folders");
        row("a store", "second store", EntryKind::Store, Outcome::Found, "Archive");
        // A valid folder id asked for as a message gives NotAnId, so find checks the kind an id
        // encodes.
        row("a folder id asked for as a message", "first folder", EntryKind::Message,
            Outcome::NotAnId, "");
        row("not an entry id", "garbage", EntryKind::Message, Outcome::NotAnId, "");
        // A well-formed message id whose store is not in the profile gives NoSuchStore.
        row("a message of a store outside the profile", "foreign message", EntryKind::Message,
            Outcome::NoSuchStore, "");
        // A hard-deleted message's id still names a profile store, but its entry is Gone.
        row("a deleted message", "deleted message", EntryKind::Message, Outcome::Gone, "");
    }
    void entryIds()
    {
        QFETCH(QString, what);
        QFETCH(int, kind);
        QFETCH(int, outcome);
        QFETCH(QString, store);
        // Both stores get the default folders so that each has an Inbox for addMessage.
        const Profile p = makeProfile({{"Personal Folders", skPersonal, Store::Folders::Defaults},
                                       {"Archive", skPersonal, Store::Folders::Defaults}});
        const ProfileStores opened = ProfileStores::open(p.directory);
        Store &first = *opened.stores().at(0);
        Store &second = *opened.stores().at(1);
        // Saves an empty message in the store's Inbox and returns the id that save set on m.
        const auto addMessage = [](Store &s) {
            MessageData m;
            m.folderId = s.defaultFolder(olFolderInbox)->id;
            s.save(m);
            return m.id;
        };
        // A store outside the profile; m_profiles in its name gives each row a new file.
        const auto foreign =
            Store::create(m_dir.filePath(QStringLiteral("foreign%1.store").arg(m_profiles)),
                          QStringLiteral("Foreign"), skPersonal, Store::Folders::Defaults);
        // Added and then hard-deleted before the other messages, so its id names an entry that no
        // longer exists.
        const qint64 deleted = addMessage(first);
        first.remove(deleted, dfHardDelete);
        // Every id is built on each row, and the row's `what` picks the one to look up.
        const QMap<QString, QString> ids{
            {"first message", first.messageEntryId(addMessage(first))},
            {"second message", second.messageEntryId(addMessage(second))},
            {"first folder", first.folderEntryId(first.defaultFolder(olFolderCalendar)->id)},
            {"second store", second.entryId()},
            {"garbage", "0000000051524F56"},
            {"foreign message", foreign->messageEntryId(addMessage(*foreign))},
            {"deleted message", first.messageEntryId(deleted)}};

        const auto found = opened.find(ids.value(what), EntryKind(kind));
        QCOMPARE(int(found.outcome), outcome);
        // A null store reads as the empty name that the failing rows expect.
        QCOMPARE(found.store ? found.store->displayName() : QString(), store);
        // For a found entry, the parsed id printed back must equal the string it came from.
        if (found.outcome == ProfileStores::Lookup::Outcome::Found)
            QCOMPARE(found.id->toString(), ids.value(what));
    }
};

QTEST_GUILESS_MAIN(TestProfileStores)
#include "tst_profilestores.moc"
