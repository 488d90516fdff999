/*
 * Tests the text helpers of the folder tree: GetMD5 gives an upper-case hex digest, CompareText
 * orders text with a-z case folded, and CompareInteger gives the sign of a comparison.
 */
#include "tree/DruTree.h"

#include <QTest>

class TestDruTree : public QObject {
    Q_OBJECT
private slots:
    void md5_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty text is the digest of zero bytes")
            << QString() << "D41D8CD98F00B204E9800998ECF8427E";
        QTest::newRow("ascii") << "abc"
                               << "900150983CD24FB0D6963F7D28E17F72";
        QTest::newRow("sentence") << "The quick brown fox jumps over the lazy dog"
                                  << "9E107D9D372BB6826BD81D3542A419D6";
        QTest::newRow("entry id") << "00000000ABCDEF"
                                  << "4BB3416631C06C40880A43F738635412";
        // This row and the next expect one digest, so a Latin-1 letter and code 128 are hashed as
        // the same single byte; the surrogate pair counts as two units, each replaced.
        QTest::newRow("latin-1 letter hashes as ?")
            << QString::fromUtf8("\xC3\xA9") << "D1457B72C3FB323A2671125AEF3EAB5D";
        QTest::newRow("code 128 hashes as ?")
            << QString(QChar(0x80)) << "D1457B72C3FB323A2671125AEF3EAB5D";
        QTest::newRow("surrogate pair hashes as two ?")
            << QString::fromUtf8("\xF0\x9F\x98\x80") << "EA03FCB8C47822BCE772CF6C07D0EBBB";
        QTest::newRow("non-ascii between ascii") << QString::fromUtf8("a\xE2\x82\xAC"
                                                                      "b")
                                                 << "0166D849F21A9D699D896EA2A79A375F";
    }
    void md5()
    {
        QFETCH(QString, text);
        QFETCH(QString, digest);
        QCOMPARE(GetMD5(text), digest);
    }

    void compareText_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::newRow("equal") << "Inbox"
                               << "Inbox" << 0;
        QTest::newRow("case of a-z ignored") << "inbox"
                                             << "INBOX" << 0;
        // The result is the difference of the first differing characters after upper-casing: 'c'
        // and 'e' give 'C' - 'E', which is -2.
        QTest::newRow("difference of the units") << "abc"
                                                 << "abe" << int('C') - int('E');
        QTest::newRow("upper-cased before subtracting") << "b"
                                                        << "A" << 1;
        // Upper-casing puts '_' (95) against 'A' (65), giving 30, so underscore sorts after every
        // letter.
        QTest::newRow("underscore sorts after letters, as upper case")
            << "_"
            << "a" << int('_') - int('A');
        // When one text is a prefix of the other, the result is the length difference: 3 - 8 gives
        // -5, and the empty text against "a" gives -1.
        QTest::newRow("prefix comes first") << "Cal"
                                            << "Calendar" << -5;
        QTest::newRow("longer after prefix") << "Calendar"
                                             << "cal" << 5;
        QTest::newRow("empty first") << ""
                                     << "a" << -1;
        // Only a-z is folded, so é (0xE9) and É (0xC9) differ by 32.
        QTest::newRow("accented letters not folded")
            << QString::fromUtf8("\xC3\xA9") << QString::fromUtf8("\xC3\x89") << 0xE9 - 0xC9;
    }
    void compareText()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(CompareText(a, b), expected);
    }

    void compareInteger_data()
    {
        QTest::addColumn<qint64>("a");
        QTest::addColumn<qint64>("b");
        QTest::addColumn<int>("expected");
        QTest::newRow("less") << qint64(1) << qint64(2) << -1;
        QTest::newRow("equal") << qint64(7) << qint64(7) << 0;
        QTest::newRow("greater") << qint64(9) << qint64(-9) << 1;
        // Only the sign is returned; subtracting these two would overflow 64 bits, yet the result
        // is -1.
        QTest::newRow("far apart, no overflow") << qint64(INT64_MIN) << qint64(INT64_MAX) << -1;
    }
    void compareInteger()
    {
        QFETCH(qint64, a);
        QFETCH(qint64, b);
        QFETCH(int, expected);
        QCOMPARE(CompareInteger(a, b), expected);
    }
};

QTEST_GUILESS_MAIN(TestDruTree)
#include "tst_drutree.moc"
