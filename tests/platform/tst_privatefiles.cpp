#include "platform/PrivateFiles.h"
#include "support/FileModes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void makeFile(const QString &path, mode_t mode)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
}

// The umask for one test: directories and files made meanwhile as a loose umask makes them.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_saved); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t m_saved;
};

} // namespace

class TestPrivateFiles : public QObject {
    Q_OBJECT
private slots:
    // A directory is 0700 and its files 0600 afterwards, whatever they were; what lies below a
    // subdirectory, and what a link points to, is left alone.
    void directoryAndFiles_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("a new directory") << false;
        QTest::newRow("an existing loose one") << true;
    }
    void directoryAndFiles()
    {
        QFETCH(bool, existing);
        const ScopedUmask loose(022);
        QTemporaryDir root;
        const QString dir = root.filePath("profile/inner");
        const QString outside = root.filePath("outside.txt");
        makeFile(outside, 0644);
        if (existing) {
            QVERIFY(QDir().mkpath(dir + "/sub"));
            QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
            makeFile(dir + "/store.sqlite", 0644);
            makeFile(dir + "/store.sqlite-wal", 0666);
            makeFile(dir + "/run.sh", 0755);
            makeFile(dir + "/sub/calendar.ics", 0644);
            QVERIFY(QFile::link(outside, dir + "/link"));
        }
        QVERIFY(makePrivateDirectory(dir));
        QCOMPARE(modeOf(dir), mode_t(0700));
        if (existing) {
            QCOMPARE(modeOf(dir + "/store.sqlite"), mode_t(0600));
            QCOMPARE(modeOf(dir + "/store.sqlite-wal"), mode_t(0600));
            QCOMPARE(modeOf(dir + "/run.sh"), mode_t(0600));
            QCOMPARE(modeOf(dir + "/sub/calendar.ics"), mode_t(0644));
        }
        QCOMPARE(modeOf(outside), mode_t(0644)); // a link is never followed
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("made");
        QTest::newRow("empty path") << "" << false;
        QTest::newRow("below a file") << "file/dir" << false;
        QTest::newRow("a link to a directory") << "linkdir" << false;
    }
    void refusals()
    {
        QFETCH(QString, name);
        QFETCH(bool, made);
        QTemporaryDir root;
        makeFile(root.filePath("file"), 0644);
        QVERIFY(QDir().mkpath(root.filePath("real")));
        QVERIFY(::chmod(QFile::encodeName(root.filePath("real")).constData(), 0755) == 0);
        QVERIFY(QFile::link(root.filePath("real"), root.filePath("linkdir")));
        QCOMPARE(makePrivateDirectory(name.isEmpty() ? QString() : root.filePath(name)), made);
        QCOMPARE(modeOf(root.filePath("real")), mode_t(0755));
    }

    void oneFile()
    {
        QTemporaryDir root;
        makeFile(root.filePath("config.xml"), 0664);
        QVERIFY(makePrivateFile(root.filePath("config.xml")));
        QCOMPARE(modeOf(root.filePath("config.xml")), mode_t(0600));
        QVERIFY(!makePrivateFile(root.filePath("missing")));
    }

    // A database this process has open keeps its locks while its directory is tightened: a
    // descriptor opened and closed on it here would drop them all, and another process would
    // then take itself for the database's last user and remove its write-ahead log.
    void locksOfFilesOpenHereStay()
    {
        QTemporaryDir root;
        const QString path = root.filePath("store.store-shm");
        makeFile(path, 0644);
        const int held = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(held >= 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 128;
        lock.l_len = 1;
        QCOMPARE(::fcntl(held, F_SETLK, &lock), 0);

        QVERIFY(makePrivateDirectory(root.path()));
        QVERIFY(makePrivateFile(path));
        QCOMPARE(modeOf(path), mode_t(0600));

        // Another process sees the lock still held.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            struct flock probe {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = 128;
            probe.l_len = 1;
            ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0
                                                                                            : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the lock was dropped");
        ::close(held);
    }
};

QTEST_APPLESS_MAIN(TestPrivateFiles)
#include "tst_privatefiles.moc"
