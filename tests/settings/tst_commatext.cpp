/*
 * Checks CommaText::join and CommaText::split with Qt data-driven tests. roundTrip_data pairs each
 * list with its exact text, and roundTrip checks both directions, so each row fixes the quoting
 * rules for writing and reading. read_data holds texts that join never produces, and read checks
 * only that split tolerates them.
 */
#include "settings/CommaText.h"

#include <QTest>

class TestCommaText : public QObject {
    Q_OBJECT
private slots:
    // Lists that are written and read back unchanged.
    void roundTrip_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("text");
        // An empty list writes as an empty text, so a list holding one empty item needs the quoted
        // form "\"\"" to stay distinct.
        QTest::newRow("empty list") << QStringList() << "";
        QTest::newRow("entry ids") << QStringList{"00AB", "00CD"} << "00AB,00CD";
        QTest::newRow("one item") << QStringList{"X"} << "X";
        // Items containing a space, comma, quote or tab are quoted, because unquoted spaces
        // separate items when read.
        QTest::newRow("space quoted") << QStringList{"a b", "c"} << "\"a b\",c";
        QTest::newRow("comma quoted") << QStringList{"a,b"} << "\"a,b\"";
        // A quote inside a quoted item is written twice: say "hi" becomes "say ""hi""" inside the
        // outer quotes.
        QTest::newRow("quote doubled") << QStringList{"say \"hi\""} << "\"say \"\"hi\"\"\"";
        QTest::newRow("tab quoted") << QStringList{"a\tb"} << "\"a\tb\"";
        QTest::newRow("one empty item") << QStringList{""} << "\"\"";
        QTest::newRow("empty item inside") << QStringList{"a", "", "b"} << "a,,b";
        // A trailing comma stands for a final empty item, so only a lone empty item needs quotes.
        QTest::newRow("empty item last") << QStringList{"a", ""} << "a,";
        // Non-ASCII letters need no quoting.
        QTest::newRow("non-ascii unquoted")
            << QStringList{QString::fromUtf8("K\xC3\xB6ln")} << QString::fromUtf8("K\xC3\xB6ln");
    }
    void roundTrip()
    {
        QFETCH(QStringList, items);
        QFETCH(QString, text);
        QCOMPARE(CommaText::join(items), text);
        QCOMPARE(CommaText::split(text), items);
    }

    // Texts that only occur when read: hand-edited values and odd spacing.
    void read_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("blank text") << "   " << QStringList();
        QTest::newRow("unquoted spaces separate") << "a b  c" << QStringList{"a", "b", "c"};
        QTest::newRow("spaces around commas") << " a , b " << QStringList{"a", "b"};
        QTest::newRow("leading comma") << ",a" << QStringList{"", "a"};
        QTest::newRow("unclosed quote runs to the end") << "\"a,b" << QStringList{"a,b"};
        // A closing quote ends the item even without a comma, so "\"a\"b" reads as two items.
        QTest::newRow("text right after a quoted item") << "\"a\"b" << QStringList{"a", "b"};
        // A NUL character must end the item and the split must still finish.
        QTest::newRow("nul is a separator, not a hang")
            << QString("a") + QChar(0) + "b" << QStringList{"a", "b"};
    }
    void read()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, items);
        QCOMPARE(CommaText::split(text), items);
    }
};

QTEST_GUILESS_MAIN(TestCommaText)
#include "tst_commatext.moc"
