#include "outgoing/Export.h"
#include "package/Package.h"
#include "settings/CommaText.h"
#include "settings/XmlStorage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// A package that failed to leave takes in the newer one of the same folder: deletions of both
// travel with the versions their deleters had, and an item the newer one carries again (restored
// after its deletion) is not deleted by its receivers.
class TestPackageMerge : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    int m_serial = 0;

    // A package directory with info.xml listing `deleted` ("NAME" or "NAME=VERSION") and an
    // empty item file for each of `items`.
    QString package(const QStringList &deleted, const QStringList &items)
    {
        const QString dir = m_dir.filePath(QString::number(++m_serial));
        QDir().mkpath(dir);
        XmlStorage info(XmlStorage::packageInfoOptions());
        info.setFileName(dir + QStringLiteral("/info.xml"));
        info.writeString(u"User", QStringLiteral("anna@example.test"));
        QStringList names;
        for (const QString &entry : deleted) {
            const QString name = entry.section(u'=', 0, 0);
            names << name;
            if (entry.contains(u'='))
                info.writeString(DeletedVersionPath(name), entry.section(u'=', 1));
        }
        if (!names.isEmpty())
            info.writeString(u"DeletedItems", CommaText::join(names));
        info.setFileName(QString());
        for (const QString &item : items) {
            QFile file(dir + u'/' + item + QStringLiteral(".msg"));
            if (!file.open(QIODevice::WriteOnly))
                qFatal("cannot write %s", qPrintable(file.fileName()));
        }
        return dir;
    }

private slots:
    void merge_data()
    {
        QTest::addColumn<QStringList>("olderDeleted");
        QTest::addColumn<QStringList>("newerDeleted");
        QTest::addColumn<QStringList>("newerItems");
        QTest::addColumn<QStringList>("expected"); // "NAME=VERSION", VERSION empty for none
        QTest::newRow("deletions of both, with their versions")
            << QStringList{"A=0a"} << QStringList{"B=0b", "C"} << QStringList{}
            << QStringList{"A=0a", "B=0b", "C="};
        QTest::newRow("the newer version of one deletion")
            << QStringList{"A=01"} << QStringList{"A=02"} << QStringList{} << QStringList{"A=02"};
        QTest::newRow("restored after its deletion") << QStringList{"A=0a", "B=0b"} << QStringList{}
                                                     << QStringList{"A"} << QStringList{"B=0b"};
        QTest::newRow("nothing deleted any more")
            << QStringList{"A=0a"} << QStringList{} << QStringList{"A"} << QStringList{};
    }
    void merge()
    {
        QFETCH(QStringList, olderDeleted);
        QFETCH(QStringList, newerDeleted);
        QFETCH(QStringList, newerItems);
        QFETCH(QStringList, expected);
        const QString older = package(olderDeleted, {});
        MergePackageDir(package(newerDeleted, newerItems), older);

        XmlStorage info(XmlStorage::packageInfoOptions());
        info.setFileName(older + QStringLiteral("/info.xml"));
        QStringList merged;
        for (const QString &name : CommaText::split(info.readString(u"DeletedItems")))
            merged << name + u'=' + info.readString(DeletedVersionPath(name));
        QCOMPARE(merged, expected);
        for (const QString &item : newerItems) {
            QVERIFY(QFileInfo::exists(older + u'/' + item + QStringLiteral(".msg")));
            QVERIFY(!info.valueExists(DeletedVersionPath(item)));
        }
    }
};

QTEST_MAIN(TestPackageMerge)
#include "tst_packagemerge.moc"
