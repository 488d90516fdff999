/*
 * Checks ParsePartList and FinalPart together against raw part lists for the package named D. Each
 * row gives the list bytes and either the name of the one final part expected or an empty string,
 * which means the pair must throw PackageError. In the accepted rows, numbered parts are D.z
 * followed by two or more digits from 01 up, and the final part is the single line with any other
 * short extension.
 */
#include "package/PackageError.h"
#include "package/PartList.h"

#include <QTest>

// The part list as it arrives: which lines name the package's own parts, and which final part
// the archive is opened from, for any extension the sender chose.
class TestPartList : public QObject {
    Q_OBJECT
private slots:
    void finalPart_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("single part") << QByteArray("D.zip\r\n") << "D.zip";
        QTest::newRow("three parts") << QByteArray("D.z01\r\nD.z02\r\nD.zip\r\n") << "D.zip";
        // D.dat is taken as final because it is the only line whose extension is not a numbered
        // one, whatever its place in the list.
        QTest::newRow("other extension sorts first")
            << QByteArray("D.dat\r\nD.z01\r\nD.z02\r\n") << "D.dat";
        QTest::newRow("eleven numbered parts")
            << QByteArray("D.z01\nD.z02\nD.z03\nD.z04\nD.z05\nD.z06\nD.z07\nD.z08\nD.z09\nD.z10\nD."
                          "z11\nD.zip\n")
            << "D.zip";
        QTest::newRow("part 100") << QByteArray("D.z100\r\nD.zip\r\n") << "D.zip";
        QTest::newRow("no line end at the end") << QByteArray("D.zip") << "D.zip";
        QTest::newRow("empty") << QByteArray("") << "";
        QTest::newRow("empty line") << QByteArray("D.z01\r\n\r\nD.zip\r\n") << "";
        QTest::newRow("no final part") << QByteArray("D.z01\r\nD.z02\r\n") << "";
        QTest::newRow("two final parts") << QByteArray("D.zip\r\nD.dat\r\n") << "";
        QTest::newRow("path climbing out") << QByteArray("D.zip\r\n../../D.zip\r\n") << "";
        QTest::newRow("absolute path") << QByteArray("/etc/D.zip\r\n") << "";
        QTest::newRow("directory inside") << QByteArray("D/x.zip\r\n") << "";
        QTest::newRow("backslash") << QByteArray("D.zip\\..\r\n") << "";
        QTest::newRow("another package") << QByteArray("E.zip\r\n") << "";
        QTest::newRow("package name as prefix") << QByteArray("DE.zip\r\n") << "";
        QTest::newRow("bare package name") << QByteArray("D\r\n") << "";
        // Numbering starts at 01 and needs at least two digits, so z00 and z1 are both refused.
        QTest::newRow("numbered part 0") << QByteArray("D.z00\r\nD.zip\r\n") << "";
        QTest::newRow("numbered part without its zero") << QByteArray("D.z1\r\nD.zip\r\n") << "";
        QTest::newRow("long extension") << QByteArray("D.abcdefghijklmnopq\r\n") << "";
        QTest::newRow("control character") << QByteArray("D.z\x01p\r\n") << "";
        QTest::newRow("too long") << QByteArray(PartListLimit + 1, 'x') << "";
    }
    void finalPart()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, expected);
        if (expected.isEmpty()) {
            // Both calls sit inside the checked expression, so a refusal from either the parse or
            // the choice of final part satisfies this check.
            QVERIFY_THROWS_EXCEPTION(PackageError,
                                     (void)FinalPart(ParsePartList(list), QStringLiteral("D")));
            return;
        }
        QCOMPARE(FinalPart(ParsePartList(list), QStringLiteral("D")), expected);
    }
};

QTEST_MAIN(TestPartList)
#include "tst_partlist.moc"
