/*
 * Tests the sender that zTimerTimer runs: it takes the waiting packages, packs each into a split
 * archive whose parts are at most 1048576 bytes, and queues one update e-mail per part, plus a
 * part-list .txt, to the folder's readers. The profile is offline, so the mails wait in the
 * Outbox, where takeSent reads them and deletes them. TestSender shares the Calendar with four
 * configured users once, and init drains the Outbox before each test. Failed runs leave their
 * package in the sending directory for the next run. TestSendReceive drives
 * ExecuteSendReceiveButton against a scripted IDispatch fake and checks which calls reach it in
 * each client state. main runs both classes.
 */
#include "diagnostics/DruDebug.h"
#include "messaging/SendReceive.h"
#include "outgoing/Export.h"
#include "outgoing/Sender.h"
#include "package/Package.h"
#include "package/TrustBook.h"
#include "platform/NoFollow.h"
#include "platform/com/DispatchTable.h"
#include "support/RunTests.h"
#include "support/SyncFixture.h"
#include "support/ToolRunner.h"
#include "sync/Timers.h"

#include <QTest>

// The sender: split archives, one update e-mail per part to the folder's readers, the part list,
// what is left behind, and the mail client's send and receive.
class TestSender : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<TestSyncForm> m_form;
    // Entry ID of the shared Calendar; the sender tests export into its package.
    QString m_calendar;
    // MD5 of the Calendar's entry ID; it names the package directory and every archive part and
    // list file.
    QString m_dir32;
    // Messages of system exceptions caught by the notifier, so tests can check what a failure
    // reported.
    QStringList m_raised;
    // Kept so cleanupTestCase can remove the notifier that initTestCase added.
    ExceptionNotifierId m_notifier{};

    // Snapshot of one Outbox e-mail, copied out before the mail is deleted.
    struct Sent {
        QStringList recipients;
        QStringList attachments;
        QString subject;
        QString body;
        // Value of the mail's "Drumel" named property; update e-mails carry "Outgoing".
        QString mark;
        bool deleteAfterSubmit = false;
    };

    // The share tokens' e-mails that takeSent found, oldest first.
    QList<Sent> m_tokens;

    // The update e-mails waiting in the Outbox (the profile is offline), oldest first; their
    // attachments are saved into `saveTo` when given. Empties the Outbox; share tokens' e-mails go
    // to m_tokens.
    // The entry names of the package's archive that takeSent saved into `parts`.
    tools::Result listArchive(const QString &parts) const
    {
        // Lists the final .zip part; -Z1 prints one entry name per line, so tests can count ".msg"
        // or search for names.
        return tools::run(QStringLiteral("unzip"),
                          {QStringLiteral("-Z1"), m_dir32 + QStringLiteral(".zip")}, parts);
    }
    QList<Sent> takeSent(const QString &saveTo = QString())
    {
        // Mails are gathered first and only then deleted, because deleting by index would shift
        // the 1-based indices the loop walks.
        QList<Sent> sent;
        const ComPtr<IRDOItems> items = m_form->folder(olFolderOutbox)->Items();
        QList<ComPtr<IRDOMail>> mails;
        for (int i = 1; i <= items->Count(); ++i)
            mails << items->Item(i);
        for (const ComPtr<IRDOMail> &mail : mails) {
            Sent s;
            const ComPtr<IRDORecipients> recipients = mail->Recipients();
            for (int r = 1; r <= recipients->Count(); ++r)
                s.recipients << recipients->Item(r)->Address();
            const ComPtr<IRDOAttachments> attachments = mail->Attachments();
            for (int a = 1; a <= attachments->Count(); ++a) {
                s.attachments << attachments->Item(a)->FileName();
                // With no saveTo the attachments are only named, not written out.
                if (!saveTo.isEmpty())
                    attachments->Item(a)->SaveAsFile(saveTo + u'/' +
                                                     attachments->Item(a)->FileName());
            }
            s.subject = mail->Subject();
            s.body = mail->Body();
            s.mark = mail->NamedProperty(QStringLiteral("Drumel"));
            s.deleteAfterSubmit = mail->DeleteAfterSubmit();
            (s.subject == ShareTokenSubject ? m_tokens : sent) << s;
            mail->Delete(dfHardDelete);
        }
        return sent;
    }
    // Exports `count` calendar items carrying `size` bytes each that do not compress.
    void exportItems(int count, qsizetype size)
    {
        for (int i = 0; i < count; ++i) {
            // Each blob gets its own seed, i + 1, so the items differ and none compress. For
            // example, three of 850 KiB make about 2.5 MiB, which is three parts.
            const QString file = writeFile(m_dir.filePath(QStringLiteral("blob%1.bin").arg(i)),
                                           incompressible(size, quint32(i + 1)));
            QVERIFY(ExportItem(*m_form,
                               *m_form->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"),
                                                QStringLiteral("Item %1").arg(i), file)));
        }
    }
    QStringList outboxLeft() const
    {
        // The sending directory lives inside OutboxDir, so its own entry is dropped and its
        // contents are listed in its place.
        QStringList left = m_form->outboxEntries(m_form->OutboxDir);
        left.removeAll(QStringLiteral(".sending"));
        return left + m_form->outboxEntries(SendingDir(m_form->OutboxDir));
    }

private slots:
    void initTestCase()
    {
        m_form = makeSyncForm(m_dir, QStringLiteral("anna"));
        m_calendar = m_form->folder(olFolderCalendar)->EntryID();
        m_dir32 = GetMD5(m_calendar);
        // Of the four users, the tests expect updates to reach only the first two: the third's
        // rights make it no reader, and the fourth is disabled below.
        m_form->share(m_calendar,
                      {reader(QStringLiteral("ben@example.test")),
                       {true, QStringLiteral("cleo@example.test"), QStringLiteral("Deny"),
                        QStringLiteral("Allow"), QStringLiteral("Deny")},
                       {true, QStringLiteral("dan@example.test"), QStringLiteral("Allow"),
                        QStringLiteral("Deny"), QStringLiteral("Allow")},
                       reader(QStringLiteral("eve@example.test"))});
        // Records only exceptions that asSystemException recognises.
        m_notifier = addExceptionNotifier([this](const RaisedException &e) {
            if (const Exception *x = asSystemException(e))
                m_raised << x->message();
        });
        // "true" is not "True": eve reads nothing.
        m_form->aFormStorage.writeString(QStringLiteral("SharedFolders\\") + m_calendar +
                                             QStringLiteral("\\User3\\Enabled"),
                                         QStringLiteral("true"));
    }
    void cleanupTestCase() { removeExceptionNotifier(m_notifier); }
    void init()
    {
        // otherExtension changes Extension, so it is reset before each test.
        m_form->Extension = QStringLiteral(".zip");
        (void)takeSent();
    }

    void nothingWaitingSendsNothing()
    {
        // The timer is armed by hand to show that a run with nothing waiting leaves it stopped.
        m_form->zTimer.start();
        zTimerTimer(*m_form);
        QVERIFY(!m_form->zTimer.isActive());
        QVERIFY(takeSent().isEmpty());
        QVERIFY(outboxLeft().isEmpty());
    }

    // A reader without a pinned key gets a token of its own with the next package, once, in an
    // e-mail to it alone; a reader whose key is pinned gets none.
    void shareTokensGoToEachReaderAlone()
    {
        const QString ben = QStringLiteral("ben@example.test");
        // Unpinning the reader's key is what makes the next package carry a token to it.
        m_form->RSession->UnpinKey(ben);
        m_tokens.clear();
        exportItems(1, 1000);
        zTimerTimer(*m_form);
        QCOMPARE(takeSent().size(), 1);
        QCOMPARE(m_tokens.size(), 1);
        const Sent &token = m_tokens.first();
        QCOMPARE(token.recipients, QStringList{ben});
        QVERIFY(token.attachments.isEmpty());
        QVERIFY(token.deleteAfterSubmit);
        // The token mail names the package it belongs to in its "Package" body line.
        QCOMPARE(BodyLine(token.body, QStringLiteral("Package")), m_dir32);
        const QString secret = BodyLine(token.body, QStringLiteral("Token"));
        QVERIFY2(IsShareToken(secret), qPrintable(token.body));
        // The trust book stores the token sent for this reader and package, which is how a second
        // token is avoided.
        QCOMPARE(TrustBook(TrustBookPath(*m_form)).sentToken(ben, m_dir32), secret);

        // The next package: the token went already.
        m_tokens.clear();
        exportItems(1, 1000);
        zTimerTimer(*m_form);
        QCOMPARE(takeSent().size(), 1);
        QVERIFY(m_tokens.isEmpty());
        // Pins the key again so later tests send no tokens to this reader.
        m_form->RSession->PinKey(ben, testKeyOf(ben), PinnedByPerson);
    }

    void packageOfThreeParts()
    {
        // 3 × 850 KiB of incompressible data is about 2.5 MiB, so parts of at most 1 MiB give
        // three archives.
        exportItems(3, 850 * 1024);
        const QString parts = m_dir.filePath(QStringLiteral("parts"));
        QDir().mkpath(parts);
        zTimerTimer(*m_form);

        const QList<Sent> sent = takeSent(parts);
        QCOMPARE(sent.size(), 3);
        // Expected mail order: .z01, then .z02, then the final .zip part last.
        const QStringList names{m_dir32 + QStringLiteral(".z01"), m_dir32 + QStringLiteral(".z02"),
                                m_dir32 + QStringLiteral(".zip")};
        for (int i = 0; i < 3; ++i) {
            // Both readers share one mail per part, and each mail carries the part list followed
            // by its own part.
            QCOMPARE(sent[i].recipients, (QStringList{"ben@example.test", "cleo@example.test"}));
            QCOMPARE(sent[i].attachments,
                     (QStringList{m_dir32 + QStringLiteral(".txt"), names[i]}));
            QCOMPARE(sent[i].subject, QStringLiteral("Quorvel Update Email"));
            QCOMPARE(sent[i].body, UpdateEmailBody());
            QCOMPARE(sent[i].mark, QStringLiteral("Outgoing"));
            QVERIFY(sent[i].deleteAfterSubmit);
            QVERIFY(QFileInfo(parts + u'/' + names[i]).size() <= 1048576);
        }
        QFile list(parts + u'/' + m_dir32 + QStringLiteral(".txt"));
        QVERIFY(list.open(QIODevice::ReadOnly));
        // The part list names the parts in sending order, each ended by CRLF, including the last.
        QCOMPARE(list.readAll(),
                 (names.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toLatin1());
        QVERIFY2(outboxLeft().isEmpty(), qPrintable(outboxLeft().join(u' ')));

        // Independent readers take the parts as they travelled.
        const tools::Result seven = tools::run(
            QStringLiteral("7z"),
            {QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-oseven"), names[2]},
            parts);
        QVERIFY2(seven.exitCode == 0, seven.out + seven.err);
        QCOMPARE(QDir(parts + QStringLiteral("/seven/") + m_dir32).entryList(QDir::Files).size(),
                 4);
        // zip -s 0 joins the split parts into one archive, and unzip -t then checks every entry.
        const tools::Result join =
            tools::run(QStringLiteral("zip"),
                       {QStringLiteral("-s"), QStringLiteral("0"), names[2],
                        QStringLiteral("--out"), QStringLiteral("joined.zip")},
                       parts);
        QVERIFY2(join.exitCode == 0, join.out + join.err);
        const tools::Result test = tools::run(
            QStringLiteral("unzip"), {QStringLiteral("-t"), QStringLiteral("joined.zip")}, parts);
        QVERIFY2(test.exitCode == 0, test.out + test.err);
        QVERIFY(test.out.contains("No errors detected"));
    }

    void otherExtension()
    {
        m_form->Extension = QStringLiteral(".dat");
        // 2 × 700 KiB is about 1.4 MiB, which is two parts.
        exportItems(2, 700 * 1024);
        zTimerTimer(*m_form);
        const QList<Sent> sent = takeSent();
        QCOMPARE(sent.size(), 2);
        // The mails follow sorted part names, so the final part, renamed to .dat, sorts before
        // .z01 and is mailed first.
        QCOMPARE(sent[0].attachments.at(1), m_dir32 + QStringLiteral(".dat"));
        QCOMPARE(sent[1].attachments.at(1), m_dir32 + QStringLiteral(".z01"));
        // FinalPart still picks the part with the configured extension as the last part, whatever
        // its position in the list.
        QCOMPARE(FinalPart({m_dir32 + QStringLiteral(".dat"), m_dir32 + QStringLiteral(".z01")},
                           m_dir32),
                 m_dir32 + QStringLiteral(".dat"));
        QVERIFY(outboxLeft().isEmpty());
    }

    void noReaderDropsThePackage()
    {
        const QString notes = m_form->folder(olFolderNotes)->EntryID();
        // These flags leave the only user without read rights, so the package has no reader.
        m_form->share(notes, {{true, QStringLiteral("cleo@example.test"), QStringLiteral("Allow"),
                               QStringLiteral("Deny"), QStringLiteral("Allow")}});
        QVERIFY(
            ExportItem(*m_form, *m_form->addItem(olFolderNotes, QStringLiteral("IPM.StickyNote"),
                                                 QStringLiteral("n"))));

        // The export did create a package.
        QVERIFY(!outboxLeft().isEmpty());
        // With no recipients the run mails nothing but still removes the package.
        zTimerTimer(*m_form);
        QVERIFY(takeSent().isEmpty());
        QVERIFY(outboxLeft().isEmpty());
        // Stops later sender runs from seeing the Notes folder.
        m_form->MonitoredFolders.remove(notes);
    }

    void failedRunKeepsThePackageForTheNext()
    {
        const QString count =
            QStringLiteral("SharedFolders\\") + m_calendar + QStringLiteral("\\UserCount");
        // A UserCount that is not a number makes every run fail before it mails anything.
        m_form->aFormStorage.writeString(count, QStringLiteral("four"));
        exportItems(1, 1000);
        for (int run = 0; run < 2; ++run) {
            // Each failed run leaves the package's one item in the sending directory and arms the
            // timer again.
            zTimerTimer(*m_form);
            QVERIFY(takeSent().isEmpty());
            // The failed run arms the next one itself.
            QVERIFY(m_form->zTimer.isActive());
            m_form->zTimer.stop();
            QCOMPARE(QDir(SendingDir(m_form->OutboxDir) + m_dir32).entryList({"*.msg"}).size(), 1);
        }
        // What is exported meanwhile leaves with it; the parts of the failed runs do not, nor
        // the temporary of a part that a killed run was writing.
        writeFile(SendingDir(m_form->OutboxDir) + m_dir32 + QStringLiteral(".z07"), "stale");
        // Dot-prefixed name of a part's temporary file, planted beside the stale part.
        writeFile(SendingDir(m_form->OutboxDir) + u'.' + m_dir32 + QStringLiteral(".zip-Xy12Zq"),
                  "half");
        exportItems(1, 2000);
        // With a numeric count restored, the next run succeeds.
        m_form->aFormStorage.writeString(count, QStringLiteral("4"));
        const QString parts = m_dir.filePath(QStringLiteral("retry"));
        QDir().mkpath(parts);
        zTimerTimer(*m_form);
        const QList<Sent> sent = takeSent(parts);
        QCOMPARE(sent.size(), 1);
        // Only the new single .zip part is mailed; neither the stale .z07 nor the temporary goes
        // with it.
        QCOMPARE(sent[0].attachments.at(1), m_dir32 + QStringLiteral(".zip"));
        const tools::Result list = listArchive(parts);
        // Both items travel in one archive: the 1000-byte item from the failed runs and the
        // 2000-byte one exported since.
        QCOMPARE(list.out.count(".msg"), 2);
        QVERIFY(outboxLeft().isEmpty());
    }

    // A temporary file that a killed export left in the package never travels: its receivers
    // would refuse the whole package for it.
    void aKilledExportsTemporaryNeverTravels()
    {
        exportItems(1, 1000);
        // A dot-prefixed temporary beside the package's real item.
        writeFile(m_form->OutboxDir + m_dir32 + QStringLiteral("/.0123.msg.AbC123"), "half");
        const QString parts = m_dir.filePath(QStringLiteral("temporary"));
        QDir().mkpath(parts);
        zTimerTimer(*m_form);
        QCOMPARE(takeSent(parts).size(), 1);
        const tools::Result list = listArchive(parts);
        QCOMPARE(list.exitCode, 0);
        // No archive entry starts with a dot after a slash, so the temporary was left out.
        QVERIFY2(!list.out.contains("/."), qPrintable(list.out));
        QCOMPARE(list.out.count(".msg"), 1);
        QVERIFY(list.out.contains("/info.xml"));
        QVERIFY(outboxLeft().isEmpty());
    }

    void exportDuringTheSendStartsANewPackage()
    {
        exportItems(1, 1000);
        // Runs inside the sender, where it lets window messages through before each e-mail.
        QTimer::singleShot(0, this, [this] {
            QVERIFY(ExportItem(*m_form,
                               *m_form->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"),
                                                QStringLiteral("Late"))));
        });
        zTimerTimer(*m_form);
        QCOMPARE(takeSent().size(), 1);
        // The late item lands in a fresh package directory under OutboxDir, not in the one being
        // sent.
        QCOMPARE(QDir(m_form->OutboxDir + m_dir32).entryList({"*.msg"}).size(), 1);
        // The sender arms itself again for that new package, and the next run mails it.
        QVERIFY(m_form->zTimer.isActive());
        zTimerTimer(*m_form);
        QCOMPARE(takeSent().size(), 1);
        QVERIFY(outboxLeft().isEmpty());
    }

    // Links planted in the outbox are moved or removed as links: nothing they point at is packed,
    // mailed or removed.
    void plantedLinksAreNeitherSentNorEmptied_data()
    {
        QTest::addColumn<QString>("at"); // below OutboxDir
        QTest::newRow("package directory") << m_dir32;
        QTest::newRow("directory of packages being sent") << ".sending";
        QTest::newRow("package directory being sent") << ".sending/" + m_dir32;
    }
    void plantedLinksAreNeitherSentNorEmptied()
    {
        QFETCH(QString, at);
        // A directory outside the outbox holding a file that must never be mailed or deleted.
        const QString secret = m_dir.filePath(QStringLiteral("secret"));
        QDir().mkpath(secret);
        writeFile(secret + QStringLiteral("/private.msg"), "not for mailing");
        QDir().mkpath(QFileInfo(m_form->OutboxDir + at).path());
        // Plants the link at the row's location before the sender runs.
        QVERIFY(QFile::link(secret, m_form->OutboxDir + at));
        zTimerTimer(*m_form);
        QVERIFY(takeSent().isEmpty());
        QVERIFY(QFileInfo::exists(secret + QStringLiteral("/private.msg")));
        // A real package still leaves as it should.
        exportItems(1, 1000);
        zTimerTimer(*m_form);
        const QList<Sent> sent = takeSent();
        QCOMPARE(sent.size(), 1);
        QVERIFY(QFileInfo::exists(secret + QStringLiteral("/private.msg")));
        // The real package's run left the target untouched: its one file is still there.
        QCOMPARE(QDir(secret).entryList(QDir::Files).size(), 1);
        // Removes the planted link so the outbox is empty for the next row.
        removeTree(m_form->OutboxDir + at);
        QVERIFY(outboxLeft().isEmpty());
    }

    // An info.xml that cannot be read ends the export that meets it, and never travels.
    void unreadableInfoNeverTravels()
    {
        const QString package = m_form->OutboxDir + m_dir32;
        QDir().mkpath(package);
        // Truncated XML, so the export cannot read this info.xml.
        writeFile(package + QStringLiteral("/info.xml"), "<Info><DeletedItems>A,B");
        m_raised.clear();
        // The export ends at the unreadable file and says it failed, so that the change is
        // handled again (it then starts a new info.xml).
        QVERIFY(!ExportItem(*m_form,
                            *m_form->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"),
                                             QStringLiteral("Item 0"))));
        QVERIFY(std::any_of(m_raised.begin(), m_raised.end(), [](const QString &m) {
            return m.contains(QStringLiteral("unreadable info.xml"));
        }));
        // The unreadable file is not renamed inside the package; it is moved to .broken under
        // OutboxDir, where exactly one file lands.
        QVERIFY(!QFileInfo::exists(package + QStringLiteral("/info.xml.broken")));
        QCOMPARE(QDir(m_form->OutboxDir + QStringLiteral(".broken")).entryList(QDir::Files).size(),
                 1);
        // The next export starts a fresh info.xml, which is what travels.
        exportItems(1, 1000);
        const QString parts = m_dir.filePath(QStringLiteral("broken"));
        QDir().mkpath(parts);
        zTimerTimer(*m_form);
        QCOMPARE(takeSent(parts).size(), 1);
        const tools::Result list = listArchive(parts);
        // The archive holds the fresh info.xml and nothing from .broken.
        QVERIFY2(!list.out.contains("broken"), list.out.constData());
        QVERIFY2(list.out.contains("info.xml"), list.out.constData());
        // Clears .broken so outboxLeft ends empty.
        removeTree(m_form->OutboxDir + QStringLiteral(".broken"));
        QVERIFY(outboxLeft().isEmpty());
    }

    void sendButtonArmsTheSender()
    {
        QVERIFY(!m_form->zTimer.isActive());
        // arm starts the sender as a single shot after 10000 ms.
        arm(m_form->zTimer);
        QVERIFY(m_form->zTimer.isActive());
        QCOMPARE(m_form->zTimer.interval(), 10000);
        QVERIFY(m_form->zTimer.isSingleShot());
        // With nothing waiting, the run does not re-arm it.
        zTimerTimer(*m_form);
        QVERIFY(!m_form->zTimer.isActive());
    }

    void partNamesInOrder()
    {
        TSortedStringList parts;
        // Adds the part names from 11 down to 1, so the result shows that the list sorts them
        // itself.
        for (int n = 11; n >= 1; --n)
            zZipRequestImage(parts, n, QStringLiteral("/out/.sending/D.zip"));
        parts.add(QStringLiteral("D.zip"));
        QStringList expected;
        // Two-digit numbers make string order match part order: .z09, .z10, .z11, then the final
        // .zip.
        for (int n = 1; n <= 9; ++n)
            expected << QStringLiteral("D.z0%1").arg(n);
        expected << QStringLiteral("D.z10") << QStringLiteral("D.z11") << QStringLiteral("D.zip");
        QCOMPARE(parts.items(), expected);
    }

    void countFiles_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<int>("expected");
        // No files are written, so the directory never exists and the count is 0.
        QTest::newRow("missing directory") << QStringList{} << QStringLiteral("*.*") << 0;
        // "*.*" counts the hidden and the dotless file but not the file in a subdirectory, giving
        // 3 of 4.
        QTest::newRow("hidden and dotless, not subdirectories")
            << QStringList{"a.msg", ".hidden", "plain", "sub/b.msg"} << QStringLiteral("*.*") << 3;
        QTest::newRow("mask") << QStringList{"a.msg", "info.xml"} << QStringLiteral("*.msg") << 1;
    }
    void countFiles()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, mask);
        QFETCH(int, expected);
        QTemporaryDir dir;
        // Trailing slash, as CountFiles receives package paths elsewhere in these tests.
        const QString path = dir.filePath(QStringLiteral("p/"));
        for (const QString &file : files) {
            QDir().mkpath(QFileInfo(path + file).path());
            writeFile(path + file, "x");
        }
        QCOMPARE(CountFiles(path, mask), expected);
    }
};

namespace {

// Interface ID under which FakeClient's dispatch table is registered.
constexpr IID IID_FakeClient{0x7A0C1E56, 0x1B2D, 0x4C3E, 0x8F, 0x10, 0x00,
                             0x00,       0x00,   0x00,   0x00, 0x01};

// The mail client as the send/receive start sees it; every call it gets lands in `calls`.
struct ClientState {
    // When true, the code under test must make no calls at all.
    bool offline = false;
    // Version string the client reports; each data row picks the branch by it.
    QString version;
    // When false, ActiveExplorer throws, as when the client has no window.
    bool explorer = true;
    QStringList calls;
};

// Every FakeClient shares one ClientState. The objects returned by Application, ActiveExplorer,
// CommandBars and FindControl are new fakes on that same state, each with a role naming it, so
// Execute records which object it was called on.
class FakeClient final : public DispatchObject<FakeClient, IDispatch> {
public:
    FakeClient(ClientState &state, QString role) : m_state(state), m_role(std::move(role)) {}
    static const DispatchTable<FakeClient> &dispatchTable()
    {
        static const auto t =
            DispatchTable<FakeClient>(IID_FakeClient, "Client")
                .get("Offline", [](FakeClient &c) { return Variant(c.m_state.offline); })
                .get("Application",
                     [](FakeClient &c) { return Variant(makeCom<FakeClient>(c.m_state, "app")); })
                .get("Version", [](FakeClient &c) { return Variant(c.m_state.version); })
                .method("ActiveExplorer", NoArguments,
                        [](FakeClient &c, const QList<Variant> &) {
                            // Throws E_FAIL; the "without a window" row expects no calls, so the
                            // failure ends the start before FindControl.
                            if (!c.m_state.explorer)
                                throw ComError(E_FAIL, QStringLiteral("no explorer"));
                            return Variant(makeCom<FakeClient>(c.m_state, "explorer"));
                        })
                .get("CommandBars",
                     [](FakeClient &c) { return Variant(makeCom<FakeClient>(c.m_state, "bars")); })
                .method("FindControl", ArgCount{.total = 4, .optional = 4},
                        [](FakeClient &c, const QList<Variant> &a) {
                            c.m_state.calls
                                << QStringLiteral("FindControl %1 %2 %3")
                                       .arg(a[0].toInt())
                                       .arg(a[1].toInt())
                                       .arg(a[2].isMissing() && a[3].isMissing() ? "-" : "given");
                            // The returned control's role is the requested ID, so "Execute 5488"
                            // shows which control was run.
                            return Variant(
                                makeCom<FakeClient>(c.m_state, QString::number(a[1].toInt())));
                        })
                .method("Execute", NoArguments,
                        [](FakeClient &c, const QList<Variant> &) {
                            c.m_state.calls << QStringLiteral("Execute ") + c.m_role;
                            return Variant();
                        })
                .method("SendAndReceive", ArgCount{.total = 1},
                        [](FakeClient &c, const QList<Variant> &a) {
                            c.m_state.calls << QStringLiteral("SendAndReceive %1")
                                                   .arg(a[0].toBool() ? "true" : "false");
                            return Variant();
                        });
        return t;
    }

private:
    ClientState &m_state;
    QString m_role;
};

} // namespace

class TestSendReceive : public QObject {
    Q_OBJECT
private slots:
    // Offline gives no calls; versions 10 and 11 each find one control with their own ID and
    // execute it; version 16 calls SendAndReceive(false) directly.
    void branches_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("explorer");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("offline") << true << QStringLiteral("11.0") << true << QStringList{};
        QTest::newRow("version 10") << false << QStringLiteral("10.0.6626") << true
                                    << QStringList{"FindControl 1 5488 -", "Execute 5488"};
        QTest::newRow("version 11") << false << QStringLiteral("11.0.5510") << true
                                    << QStringList{"FindControl 1 7095 -", "Execute 7095"};
        QTest::newRow("version 11 without a window")
            << false << QStringLiteral("11.0") << false << QStringList{};
        QTest::newRow("version 16")
            << false << QStringLiteral("16.0.0.0") << true << QStringList{"SendAndReceive false"};
    }
    void branches()
    {
        QFETCH(bool, offline);
        QFETCH(QString, version);
        QFETCH(bool, explorer);
        QFETCH(QStringList, calls);
        // calls starts empty, so the comparison sees only what this one start did.
        ClientState state{offline, version, explorer, {}};
        // The fake stands in as the namespace object that ExecuteSendReceiveButton starts from.
        const auto nameSpace = makeCom<FakeClient>(state, QStringLiteral("namespace"));
        ExecuteSendReceiveButton(*nameSpace);
        QCOMPARE(state.calls, calls);
    }
};

int main(int argc, char **argv)
{
    // One executable runs both test classes with the same arguments.
    return runTestClasses<TestSender, TestSendReceive>(argc, argv);
}

#include "tst_sender.moc"
