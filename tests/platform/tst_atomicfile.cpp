/*
 * Checks writeFileAtomically in a fresh scratch directory for each slot. A new file comes out
 * 0600, and a replaced file keeps the mode it already had. A write through a symbolic link changes
 * the file the link points to and leaves the link in place. A refused write returns false and
 * leaves no temporary sibling beside the target.
 */
#include "platform/AtomicFile.h"
#include "support/FileModes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // The marker text makes an unopenable file fail the comparison with a readable value instead
    // of an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Files beside the target that a failed or finished write may have left.
QStringList leftovers(const QString &dir)
{
    // Matches hidden names that end in a dot and six more characters, the literal XXXXXX included;
    // without QDir::Hidden the dot-names would not be listed at all.
    return QDir(dir).entryList(QStringList{".*.XXXXXX", ".*.??????"}, QDir::Files | QDir::Hidden);
}

} // namespace

class TestAtomicFile : public QObject {
    Q_OBJECT
private slots:
    void newFileIsPrivate()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("config.xml");
        QVERIFY(writeFileAtomically(path, "new"));
        QCOMPARE(readAll(path), QByteArray("new"));
        QCOMPARE(modeOf(path), mode_t(0600));
        QVERIFY(leftovers(dir.path()).isEmpty());
    }

    void replacingKeepsPermissions()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("error.log");
        QVERIFY(writeFileAtomically(path, "old"));
        // The mode is changed between the two writes, so the second write has to carry 0640 over
        // from the old file instead of giving it the 0600 a new file gets.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        QVERIFY(writeFileAtomically(path, "newer"));
        QCOMPARE(readAll(path), QByteArray("newer"));
        QCOMPARE(modeOf(path), mode_t(0640));
    }

    void symbolicLinkIsFollowed()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("real"));
        const QString real = dir.filePath("real/config.xml");
        const QString link = dir.filePath("config.xml");
        QVERIFY(writeFileAtomically(real, "old"));
        QVERIFY(QFile::link(real, link));
        QVERIFY(writeFileAtomically(link, "through the link"));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readAll(real), QByteArray("through the link"));
    }

    void failuresLeaveNothingBehind_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::newRow("missing directory") << "missing/config.xml";
        // adir is made by the test itself, so this target names an existing directory, which must
        // be refused and must still be a directory afterwards.
        QTest::newRow("path is a directory") << "adir";
    }
    void failuresLeaveNothingBehind()
    {
        QFETCH(QString, relative);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("adir"));
        QVERIFY(!writeFileAtomically(dir.filePath(relative), "data"));
        QVERIFY(leftovers(dir.path()).isEmpty());
        QVERIFY(QFileInfo(dir.filePath("adir")).isDir());
    }
};

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomicfile.moc"
