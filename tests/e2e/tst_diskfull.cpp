// A full disk stops the road without harm: each computer's home is a small file system of its
// own (tmpfs with a size limit, mounted by the test, which needs root and skips without it). The
// home is filled at the moment each step would write (the export, the packing, the reception, the
// import): the step fails with its reason in error.log and the status bar, the program keeps
// running, nothing already stored is damaged, and once the space is freed the work completes
// without anyone doing anything.
//
// A crash point stops a program right before the step under test, so that the disk is full
// exactly when that step comes.

#include "e2e/SharedCalendar.h"

#include <QStorageInfo>

#include <fcntl.h>
#include <unistd.h>

using namespace e2e;

namespace {

// What the error log says of a write that found no room.
constexpr const char *FullDisk = "Cannot write";

// The reception keeps 1 GiB free; beyond that, room for the profile, the settings and a few
// packages.
constexpr int HomeMiB = 1200;

// Runs a command; its error output, or nothing when it succeeded.
QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000))
        return program + QStringLiteral(" did not end");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + u' ' + args.join(u' ') + QStringLiteral(": ") +
               QString::fromLocal8Bit(p.readAllStandardError());
    return {};
}

} // namespace

class TestDiskFull : public QObject, protected SharedCalendar {
    Q_OBJECT

    QStringList m_mounted;
    QTemporaryDir m_files;

    // Moves `c`'s data directory (its settings, Outbox and Inbox) onto a tmpfs of HomeMiB; why
    // it could not, or nothing. The mail store's profile stays where it is: the person's own
    // changes are stored while the program's writes find no room.
    QString mountSmallHome(const Computer &c)
    {
        const QString home = c.settingsDir();
        const QString moved = home + QStringLiteral(".disk");
        if (!QDir().mkpath(home) || !QDir().rename(home, moved) || !QDir().mkpath(home))
            return QStringLiteral("cannot move %1 aside").arg(home);
        QString why = run(QStringLiteral("mount"),
                          {"-t", "tmpfs", "-o", QStringLiteral("size=%1m,mode=0700").arg(HomeMiB),
                           "tmpfs", home});
        if (!why.isEmpty())
            return why;
        m_mounted << home;
        why = run(QStringLiteral("cp"), {"-a", moved + QStringLiteral("/."), home});
        return why.isEmpty() ? run(QStringLiteral("rm"), {"-rf", moved}) : why;
    }

    // Takes every free byte of `c`'s home.
    static void fill(const Computer &c)
    {
        const QString path = c.settingsDir() + QStringLiteral("/filler");
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        QByteArray block(64 * 1024, 'x');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        // What is smaller than a block.
        while (::write(fd, block.constData(), 1) > 0) {
        }
        ::close(fd);
        QVERIFY2(QStorageInfo(c.settingsDir()).bytesAvailable() < 4096,
                 qPrintable(QString::number(QStorageInfo(c.settingsDir()).bytesAvailable())));
    }

    static void freeSpace(const Computer &c)
    {
        QVERIFY(QFile::remove(c.settingsDir() + QStringLiteral("/filler")));
    }

    // Waits until `c` says that `what` failed in its status bar, and checks that it keeps
    // running.
    static void waitFailed(const Computer &c, const QString &what)
    {
        const QString status = QStringLiteral("Quorvel: status: %1 failed").arg(what);
        QTRY_VERIFY2_WITH_TIMEOUT(c.said().contains(status),
                                  qPrintable(c.name() + ": " + c.said().right(3000)), Settle);
        // The error log gets it once there is room (theErrorLogGetsWhatTheFullDiskKeptOut).
        QVERIFY2(c.running(), qPrintable(c.said().right(3000)));
    }

    // A file of `mib` MiB that does not compress.
    QString largeFile(int mib)
    {
        QByteArray bytes(mib * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator(uint(m_serial))
            .fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        const QString path = m_files.filePath(QStringLiteral("large%1.bin").arg(m_serial));
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Stops `c` right after `point` once `owner` made an item, so that the next start of `c`
    // begins with the step after it.
    void stopAfter(Computer &c, const QString &point, const QString &owner, const QString &attach)
    {
        c.stop();
        QVERIFY2(start(c, point), qPrintable(c.said()));
        make(owner, attach);
        QTRY_VERIFY2_WITH_TIMEOUT(!c.running(), qPrintable(c.said().right(3000)), Settle);
        c.stop();
        QVERIFY(c.said().contains(QStringLiteral("Quorvel: crash point ") + point));
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a small file system for a home needs root");
        QVERIFY(m_files.isValid());
        // A container may give root without the right to mount.
        const QString probe = m_files.filePath(QStringLiteral("probe"));
        QVERIFY(QDir().mkpath(probe));
        if (const QString cannot =
                run(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=1m", "tmpfs", probe});
            !cannot.isEmpty())
            QSKIP(qPrintable(cannot));
        QVERIFY(run(QStringLiteral("umount"), {probe}).isEmpty());
        startSharing([this](const Computer &c) { return mountSmallHome(c); });
    }

    void exportWaitsForRoom()
    {
        fill(*a);
        make(QStringLiteral("A"));
        waitFailed(*a, QStringLiteral("Export"));
        freeSpace(*a);
        converge("export");
    }

    void packingWaitsForRoom()
    {
        stopAfter(*a, QStringLiteral("after-map-save"), QStringLiteral("A"), largeFile(3));
        fill(*a);
        QVERIFY2(start(*a), qPrintable(a->said()));
        waitFailed(*a, QStringLiteral("Packing"));
        freeSpace(*a);
        converge("packing");
    }

    void receptionWaitsForRoom()
    {
        b->stop();
        make(QStringLiteral("A"), largeFile(2));
        // A's e-mails wait in B's box of the post office.
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(computers.postOffice() + u'/' + b->address() + "/new")
                                      .entryList(QDir::Files)
                                      .isEmpty(),
                                 Settle);
        fill(*b);
        QVERIFY2(start(*b), qPrintable(b->said()));
        QTRY_VERIFY2_WITH_TIMEOUT(b->said().contains(QStringLiteral("failed")),
                                  qPrintable(b->said().right(3000)), Settle);
        QVERIFY(b->running());
        freeSpace(*b);
        converge("reception");
    }

    void importWaitsForRoom()
    {
        // One e-mail: its package is complete once it is marked.
        stopAfter(*b, QStringLiteral("after-marking-email"), QStringLiteral("A"), {});
        fill(*b);
        QVERIFY2(start(*b), qPrintable(b->said()));
        waitFailed(*b, QStringLiteral("Import"));
        freeSpace(*b);
        converge("import");
    }

    void theErrorLogGetsWhatTheFullDiskKeptOut()
    {
        for (const Computer *c : {a, b}) {
            auto logged = [c] {
                QFile log(c->settingsDir() + QStringLiteral("/error.log"));
                return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
            };
            QTRY_VERIFY2_WITH_TIMEOUT(logged().contains(FullDisk), logged().right(3000).constData(),
                                      Settle);
        }
    }

    void cleanupTestCase()
    {
        for (Computer *c : {a, b})
            if (c)
                c->stop();
        for (const QString &home : std::as_const(m_mounted))
            (void)run(QStringLiteral("umount"), {"-l", home});
    }
};

QTEST_GUILESS_MAIN(TestDiskFull)
#include "tst_diskfull.moc"
