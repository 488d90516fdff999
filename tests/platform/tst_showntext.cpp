/*
 * Table-driven check of ShownText. Each row gives raw text, a cap in UTF-16 code units and the
 * exact expected result. The test slot then checks every result for two more things: it fits the
 * cap, and no surrogate stands unpaired.
 */
#include "platform/ShownText.h"

#include <QTest>

// What reaches the screen of a stranger's text: nothing that can change how the line around it
// reads, and never more than the cap.
class TestShownText : public QObject {
    Q_OBJECT
private slots:
    void shownText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxLength");
        QTest::addColumn<QString>("shown");

        const QString ellipsis(QChar(0x2026));
        const QString pile = QString::fromUtf8("\xF0\x9F\x92\xA9"); // U+1F4A9, two code units
        QTest::newRow("a plain name stays") << "Anna's Calendar" << 200 << "Anna's Calendar";
        QTest::newRow("markup stays as letters")
            << "<b>signed</b> &amp;" << 200 << "<b>signed</b> &amp;";
        QTest::newRow("right-to-left override is dropped")
            << QString::fromUtf8("Cal\u202Erad") << 200 << "Calrad";
        QTest::newRow("isolates and marks are dropped")
            << QString::fromUtf8("a\u2066b\u2069c\u200Fd\u200Be\uFEFF") << 200 << "abcde";
        QTest::newRow("line feed and carriage return are dropped")
            << "Calendar\r\nIts e-mails are signed with the key 1234" << 200
            << "CalendarIts e-mails are signed with the key 1234";
        QTest::newRow("tab and escape are dropped") << "a\tb\x1b[31mc" << 200 << "ab[31mc";
        QTest::newRow("line and paragraph separators are dropped")
            << QString::fromUtf8("a\u2028b\u2029c\u0085d") << 200 << "abcd";
        QTest::newRow("an unpaired surrogate is dropped")
            << QString(QChar(0xD83D)) + "x" + QString(QChar(0xDCA9)) << 200 << "x";
        QTest::newRow("a pair outside the basic plane stays") << "a" + pile << 200 << "a" + pile;
        QTest::newRow("at the cap nothing is cut") << QString(10, 'x') << 10 << QString(10, 'x');
        // 10000 letters against a cap of 200: 199 letters plus the one-unit ellipsis make exactly
        // 200, so the mark counts toward the cap.
        QTest::newRow("past the cap: cut and marked")
            << QString(10000, 'x') << 200 << QString(199, 'x') + ellipsis;
        // With a cap of 5, "abc" and the ellipsis take 4 units; the first pair would need 2 more
        // and make 6, so it is dropped whole instead of being split.
        QTest::newRow("a cut never splits a pair") << "abc" + pile + pile << 5 << "abc" + ellipsis;
        // The 300 overrides are removed before the cap applies, so the four-letter name fits a cap
        // of 10 untouched.
        QTest::newRow("dropped characters do not count")
            << QString(300, QChar(0x202E)) + "name" << 10 << "name";
        QTest::newRow("empty") << "" << 200 << "";
        QTest::newRow("only controls") << "\n\r\t\u202E" << 200 << "";
    }
    void shownText()
    {
        QFETCH(QString, text);
        QFETCH(int, maxLength);
        QFETCH(QString, shown);
        const QString result = ShownText(text, maxLength);
        QCOMPARE(result, shown);
        QVERIFY(result.size() <= maxLength);
        // Walks the result by code units: a high surrogate must be followed by a low one, which
        // the index then steps over, and a low surrogate met on its own fails the row.
        for (qsizetype i = 0; i < result.size(); ++i)
            if (result.at(i).isHighSurrogate())
                QVERIFY(i + 1 < result.size() && result.at(++i).isLowSurrogate());
            else
                QVERIFY(!result.at(i).isLowSurrogate());
    }
};

QTEST_APPLESS_MAIN(TestShownText)
#include "tst_showntext.moc"
