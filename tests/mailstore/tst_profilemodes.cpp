#include "mailstore/core/Profile.h"
#include "mailstore/core/Store.h"
#include "mailstore/crypto/KeyBook.h"
#include "support/FileModes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace mailstore;

namespace {

void loosen(const QString &path, mode_t mode)
{
    QVERIFY2(::chmod(QFile::encodeName(path).constData(), mode) == 0, qPrintable(path));
}

} // namespace

// A mail profile holds mail and keys: its directory is 0700 and its files 0600 under any umask,
// for a new profile and for one made looser before, from its next open on.
class TestProfileModes : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    mode_t m_savedMask = 0;

private slots:
    void init() { m_savedMask = ::umask(022); }
    void cleanup() { ::umask(m_savedMask); }

    void profileFiles_data()
    {
        QTest::addColumn<bool>("loosenedBefore");
        QTest::newRow("a new profile") << false;
        QTest::newRow("an existing profile left readable by others") << true;
    }
    void profileFiles()
    {
        QFETCH(bool, loosenedBefore);
        const QString dir = m_dir.filePath(QString::number(QDateTime::currentMSecsSinceEpoch()) +
                                           QTest::currentDataTag());
        TransportSettings transport;
        transport.postOffice = m_dir.filePath("po");
        Profile made = Profile::create(dir, "me@example.test", {}, transport, 60, false);
        made.save();
        QStringList files;
        {
            // A write leaves the store's -wal and -shm beside it while it is open.
            auto store = Store::open(made.storePaths().first());
            crypto::KeyBook book(crypto::keyBookPath(dir));
            book.sawKey("ben@example.test", QString(40, u'B'), QDateTime::currentDateTimeUtc());
            files = QDir(dir).entryList(QDir::Files);
            QVERIFY2(files.contains(QFileInfo(made.storePaths().first()).fileName() + "-wal"),
                     qPrintable(files.join(u' ')));
            QVERIFY(files.contains("keys.sqlite-shm"));
            if (loosenedBefore) {
                loosen(dir, 0755);
                for (const QString &file : files)
                    loosen(dir + u'/' + file, 0644);
            }
            if (!loosenedBefore) {
                // Made 0600 from the start: SQLite gives -wal and -shm the database's mode.
                QCOMPARE(modeOf(dir), mode_t(0700));
                for (const QString &file : files)
                    QVERIFY2(modeOf(dir + u'/' + file) == 0600, qPrintable(file));
            }
            // The next open of the profile tightens what is there.
            const Profile opened = Profile::load(dir);
            QCOMPARE(opened.address, QString("me@example.test"));
            QCOMPARE(modeOf(dir), mode_t(0700));
            for (const QString &file : files)
                QVERIFY2(modeOf(dir + u'/' + file) == 0600, qPrintable(file));
        }
        QVERIFY(files.contains("profile.ini"));
        QVERIFY(files.contains("keys.sqlite"));
    }
};

QTEST_GUILESS_MAIN(TestProfileModes)
#include "tst_profilemodes.moc"
