#include "diagnostics/DruDebug.h"
#include "incoming/Reception.h"
#include "mailstore/core/Sqlite.h"
#include "outgoing/Export.h"
#include "outgoing/Sender.h"
#include "platform/AtomicFile.h"
#include "platform/Seams.h"
#include "support/Delivery.h"
#include "support/RaisedMessages.h"
#include "sync/Poll.h"
#include "sync/Timers.h"

#include <QDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

// A full or read-only disk at each step of the road, in-process and without root: the step's
// writes are refused where they happen (the seams of platform/Seams.h and platform/AtomicFile.h,
// the store's MAILSTORE_TEST_DISK_FULL), and each row checks the promises of the "Durable steps"
// of outgoing/README.md and incoming/README.md: nothing already stored is lost, the failure is
// in the error log (and the status bar where the step says so), and once there is room the work
// is completed by the next export, sender run or poll. tests/e2e/tst_diskfull checks the same
// with a real small file system.

namespace {

// Which writes the disk refuses.
enum class Refused {
    PackageFiles, // writeFileAtomically into the Outbox (info.xml)
    ExportMap,    // writeFileAtomically of user.uxm
    ZipParts,     // the sender's archive parts
    Unpacking,    // the entries of a received archive
    Store,        // the mail store's file: it cannot grow
};

// Refuses writes below `under` for its own lifetime only, with errno `error` where the seam
// carries one.
class RefusingDisk {
public:
    RefusingDisk(Refused what, int error, const QString &under)
    {
        switch (what) {
        case Refused::PackageFiles:
        case Refused::ExportMap:
            // The temporary goes before its rename: the replacement fails as a write without
            // room does, the old file untouched and no temporary left.
            m_replacements.emplace(AtomicFileTesting::beforeRename(),
                                   [under](const QString &temporary) {
                                       if (temporary.startsWith(under))
                                           QFile::remove(temporary);
                                   });
            break;
        case Refused::ZipParts:
        case Refused::Unpacking: {
            const WriteSite site =
                what == Refused::ZipParts ? WriteSite::ZipPart : WriteSite::UnpackedEntry;
            m_writes.emplace(WriteFailures::injector(),
                             [site, error, under](WriteSite at, const QString &path) {
                                 return at == site && path.startsWith(under) ? error : 0;
                             });
            break;
        }
        case Refused::Store:
            qputenv(mailstore::TestDiskFullVariable, "1");
            m_store = true;
            break;
        }
    }
    ~RefusingDisk()
    {
        if (m_store)
            qunsetenv(mailstore::TestDiskFullVariable);
    }
    RefusingDisk(const RefusingDisk &) = delete;
    RefusingDisk &operator=(const RefusingDisk &) = delete;

private:
    std::optional<ScopedSubstitute<void(const QString &)>> m_replacements;
    std::optional<ScopedSubstitute<WriteFailures::Injector>> m_writes;
    bool m_store = false;
};

} // namespace

Q_DECLARE_METATYPE(Refused)

class TestWriteFailures : public QObject, protected TwoComputersTest {
    Q_OBJECT
private:
    int m_serial = 0;
    RaisedMessages m_raised;

    int bensItems(const QString &subject) const
    {
        int n = 0;
        const ComPtr<IRDOItems> items = m_ben->folder(olFolderCalendar)->Items();
        for (int i = 1; i <= items->Count(); ++i)
            n += items->Item(i)->Subject() == subject ? 1 : 0;
        return n;
    }
    int annasOutbox() const { return m_anna->folder(olFolderOutbox)->Items()->Count(); }
    bool logged(const QString &text) const
    {
        return std::any_of(m_raised.begin(), m_raised.end(),
                           [&text](const QString &m) { return m.contains(text); });
    }
    void process(const QStringList &emails)
    {
        for (const QString &id : emails)
            TwoComputersTest::process(id);
    }

private slots:
    void initTestCase() { setUpComputers(); }
    void init()
    {
        m_raised.clear();
        m_anna->status.clear();
        m_ben->status.clear();
        m_anna->Extension = QStringLiteral(".zip");
    }
    void cleanup() { QVERIFY(!qEnvironmentVariableIsSet(mailstore::TestDiskFullVariable)); }

    void waitsForRoom_data()
    {
        QTest::addColumn<QString>("step"); // export, packing, reception, import
        QTest::addColumn<Refused>("refused");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("log");    // in the error log
        QTest::addColumn<QString>("status"); // the status bar; empty: it says nothing of it
        const QString settingsFile = QStringLiteral("Cannot write the settings file");
        const QString full = QStringLiteral("No space left on device");
        const QString readOnly = QStringLiteral("Read-only file system");
        QTest::newRow("export, disk full")
            << "export" << Refused::PackageFiles << ENOSPC << settingsFile << "Export failed on ";
        QTest::newRow("export, read-only (export map)")
            << "export" << Refused::ExportMap << EROFS << settingsFile << "Export failed on ";
        QTest::newRow("packing, disk full")
            << "packing" << Refused::ZipParts << ENOSPC << full << "Packing failed on ";
        QTest::newRow("packing, read-only")
            << "packing" << Refused::ZipParts << EROFS << readOnly << "Packing failed on ";
        QTest::newRow("packing, permission denied")
            << "packing" << Refused::ZipParts << EACCES << QStringLiteral("Permission denied")
            << "Packing failed on ";
        QTest::newRow("reception, disk full")
            << "reception" << Refused::Unpacking << ENOSPC << full << "Import failed on ";
        QTest::newRow("reception, read-only")
            << "reception" << Refused::Unpacking << EROFS << readOnly << "Import failed on ";
        QTest::newRow("import, disk full (store)")
            << "import" << Refused::Store << ENOSPC << QStringLiteral("write(s) of package")
            << "Import failed on ";
    }
    void waitsForRoom()
    {
        QFETCH(QString, step);
        QFETCH(Refused, refused);
        QFETCH(int, error);
        QFETCH(QString, log);
        QFETCH(QString, status);
        const QString subject = QString::fromLatin1(QTest::currentDataTag());
        // The store's row is larger than the room the rows before it freed in the store's file,
        // so that the store must grow to take it.
        const quint32 serial = quint32(++m_serial);
        const qsizetype size = refused == Refused::Store ? 4 * 1024 * 1024 : 256 * 1024;
        const QString blob = writeFile(m_dir.filePath(QStringLiteral("blob%1.bin").arg(serial)),
                                       incompressible(size, serial));
        const ComPtr<IRDOMail> item =
            m_anna->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"), subject, blob);
        const QString under = refused == Refused::ExportMap
                                  ? QDir(m_anna->home()).absoluteFilePath(QStringLiteral(".user"))
                              : step == u"export" || step == u"packing" ? m_anna->OutboxDir
                                                                        : m_ben->InboxDir;
        TestSyncForm &failing = step == u"export" || step == u"packing" ? *m_anna : *m_ben;

        auto refusedStep = [&](const std::function<void()> &run) {
            {
                const RefusingDisk disk(refused, error, under);
                run();
            }
            QVERIFY2(logged(log), qPrintable(m_raised.join(u'\n')));
            if (status.isEmpty())
                QVERIFY2(!failing.status.contains(QStringLiteral(" failed on ")),
                         qPrintable(failing.status));
            else
                QVERIFY2(failing.status.startsWith(status), qPrintable(failing.status));
        };

        if (step == u"export") {
            refusedStep([&] { QVERIFY(!ExportItem(*m_anna, *item)); });
            if (QTest::currentTestFailed())
                return;
            // The item is still the person's; the next export (the poll's retry) takes it.
            QCOMPARE(item->Subject(), subject);
        }
        QVERIFY(ExportItem(*m_anna, *item));

        if (step == u"packing") {
            refusedStep([&] {
                zTimerTimer(*m_anna);
                // Nothing left: the package waits, whole, for the next run, which is armed.
                QCOMPARE(annasOutbox(), 0);
                QVERIFY(HasWaitingPackage(*m_anna, m_dirName));
                QVERIFY(m_anna->zTimer.isActive());
            });
            if (QTest::currentTestFailed())
                return;
        }
        if (step == u"import") {
            // The package as the reception leaves it unpacked, for the poll to import; the
            // update e-mails' removal would free the room the import needs.
            const QString package = handOver(*m_anna, *m_ben);
            refusedStep([&] {
                zTimerSupTimer(*m_ben);
                QCOMPARE(bensItems(subject), 0);
                // The item file stays in the package for the next poll.
                QVERIFY(!QDir(package).entryList({QStringLiteral("*.msg")}).isEmpty());
            });
            if (QTest::currentTestFailed())
                return;
            zTimerSupTimer(*m_ben);
            QCOMPARE(bensItems(subject), 1);
            QVERIFY2(inboxDirFiles().isEmpty(), qPrintable(inboxDirFiles().join(u' ')));
            return;
        }
        zTimerTimer(*m_anna);
        QVERIFY(!HasWaitingPackage(*m_anna, m_dirName));
        const QStringList emails = deliver(*m_anna, *m_ben);
        QVERIFY(!emails.isEmpty());

        if (step == u"reception") {
            refusedStep([&] {
                process(emails);
                QCOMPARE(bensItems(subject), 0);
                // What arrived stays for the poll: the parts and their list.
                QVERIFY(!inboxDirFiles().isEmpty());
            });
            if (QTest::currentTestFailed())
                return;
            zTimerSupTimer(*m_ben);
        } else {
            process(emails);
        }
        QCOMPARE(bensItems(subject), 1);
        QVERIFY2(inboxDirFiles().isEmpty(), qPrintable(inboxDirFiles().join(u' ')));
    }
};

QTEST_MAIN(TestWriteFailures)
#include "tst_writefailures.moc"
