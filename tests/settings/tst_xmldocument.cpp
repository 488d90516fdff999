/*
 * Tests the XML layer beneath the settings: XmlElement trees built in memory,
 * XmlDocument::serialize turning a tree into bytes, and XmlDocument::parse reading bytes back into
 * a tree. The round-trip rows pass hard values through serialize and then parse. The parse rows
 * read hand-written documents. Every refused row must throw XmlError. The last test checks that
 * removing children keeps lookup by name, the child count and document order consistent with each
 * other.
 */
#include "settings/XmlDocument.h"

#include <QTest>

namespace {

// Puts body inside an Info root after a UTF-8 declaration, so each parse row varies only the part
// under test.
QByteArray wrap(const QByteArray &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Info>" + body + "</Info>\n";
}

} // namespace

class TestXmlDocument : public QObject {
    Q_OBJECT
private slots:
    // Every value survives a write and a read, whatever characters it holds.
    void valueRoundTrip_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "Folder Settings - Inbox";
        QTest::newRow("empty") << "";
        // The text holds a literal "]]>", so writing the value as one CDATA section would cut it
        // short.
        QTest::newRow("markup characters") << "a < b && c > d ]]> e";
        QTest::newRow("quotes") << "it's \"quoted\"";
        QTest::newRow("leading and trailing spaces") << "  padded  ";
        QTest::newRow("only spaces") << "   ";
        QTest::newRow("line breaks") << "one\r\ntwo\nthree\r";
        // NUL and other control characters cannot appear literally in XML, so the writer must
        // encode them in a form that parse accepts; the &#0; parse row shows that form.
        QTest::newRow("tab and control characters") << QString("a\tb") + QChar(1) + QChar(0) + "c";
        QTest::newRow("non-ascii") << QString::fromUtf8("K\xC3\xB6ln \xE2\x82\xAC \xE6\x97\xA5");
        QTest::newRow("surrogate pair") << QString::fromUtf8("\xF0\x9F\x98\x80");
        // A lone surrogate is not valid UTF-16, yet it must still come back unchanged.
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "x";
        QTest::newRow("entity-like text") << "&amp; &#65; &lt;";
        QTest::newRow("noncharacter") << QString(QChar(0xFFFF));
        // A leading U+FEFF must not be taken for a byte-order mark and dropped on the way back.
        QTest::newRow("byte-order mark first") << QString(QChar(0xFEFF)) + "x";
        QTest::newRow("byte-order mark after a reference") << QString(QChar(0xE)) + QChar(0xFEFF);
    }
    void valueRoundTrip()
    {
        QFETCH(QString, value);
        XmlElement root("Info");
        root.ensureChild(u"Folder").ensureChild(u"0001").setText(value);
        // Parent holds text and a child element at once, so the writer must keep mixed content
        // apart from indentation.
        root.ensureChild(u"Parent").setText(value); // text beside child elements
        root.child(u"Parent")->ensureChild(u"Child").setText("x");

        const auto back = XmlDocument::parse(XmlDocument::serialize(root));
        QCOMPARE(back->child(u"Folder")->child(u"0001")->text(), value);
        QCOMPARE(back->child(u"Parent")->text(), value);
        QCOMPARE(back->child(u"Parent")->child(u"Child")->text(), QString("x"));
    }

    void namesBeginningWithDigits()
    {
        XmlElement root("Configuration");
        // Names that begin with a digit are not legal XML names, yet the test expects them written
        // verbatim as tags and read back.
        root.ensureChild(u"0000000038A1BB1005E5101AA1BB08002B2A56C2")
            .ensureChild(u"1User")
            .setText("v");
        const QByteArray text = XmlDocument::serialize(root);
        QVERIFY(text.contains("<0000000038A1BB1005E5101AA1BB08002B2A56C2>"));
        const auto back = XmlDocument::parse(text);
        QCOMPARE(back->child(u"0000000038A1BB1005E5101AA1BB08002B2A56C2")->child(u"1User")->text(),
                 QString("v"));
    }

    // Well-formed documents in the forms a reader meets, and what their value reads as.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("value"); // text of <Info><A>
        QTest::newRow("plain") << wrap("<A>x</A>") << "x";
        // The UTF-8 byte-order mark before the declaration is skipped.
        QTest::newRow("byte-order mark") << "\xEF\xBB\xBF" + wrap("<A>x</A>") << "x";
        QTest::newRow("no declaration") << QByteArray("<Info><A>x</A></Info>") << "x";
        QTest::newRow("predefined entities")
            << wrap("<A>&lt;&gt;&amp;&quot;&apos;</A>") << "<>&\"'";
        QTest::newRow("character references")
            << wrap("<A>&#65;&#x42;&#x20AC;&#128512;</A>")
            << QString::fromUtf8("AB\xE2\x82\xAC\xF0\x9F\x98\x80");
        QTest::newRow("reference to nul, which the writer emits")
            << wrap("<A>&#0;</A>") << QString(QChar(0));
        // The CDATA content is taken literally, so "<b>" and "&" are not parsed as markup or
        // references.
        QTest::newRow("cdata") << wrap("<A><![CDATA[<b> & ]]></A>") << "<b> & ";
        QTest::newRow("comments and instructions") << wrap("<!-- c --><A>x<?pi y?></A>") << "x";
        QTest::newRow("attributes are dropped") << wrap("<A k=\"1\" j='2'>x</A>") << "x";
        QTest::newRow("self-closed") << wrap("<A/>") << "";
        // A leaf keeps its spaces, which the "only spaces" round-trip row also relies on.
        QTest::newRow("hand-written spaces in a leaf are kept") << wrap("<A>  x  </A>") << "  x  ";
        // child() returns the first element of a given name, and later duplicates are ignored.
        QTest::newRow("duplicate names: first wins") << wrap("<A>1</A><A>2</A>") << "1";
        QTest::newRow("indentation beside children is not text")
            << wrap("<A>\n  <B>y</B>\n</A>") << "";
    }
    void parse()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, value);
        const auto root = XmlDocument::parse(document);
        QCOMPARE(root->name(), QString("Info"));
        QVERIFY(root->child(u"A"));
        QCOMPARE(root->child(u"A")->text(), value);
    }

    // Malformed and hostile input is refused with XmlError, never crashes or hangs.
    void refused_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("only a declaration") << QByteArray("<?xml version=\"1.0\"?>");
        // Any DOCTYPE is refused, so no entity can be declared and then expanded.
        QTest::newRow("doctype") << QByteArray("<!DOCTYPE Info [<!ENTITY a \"b\">]><Info/>");
        QTest::newRow("entity declaration inside") << wrap("<!ENTITY a \"b\">");
        QTest::newRow("undeclared entity") << wrap("<A>&a;</A>");
        // 0x110000 lies one past the last Unicode code point.
        QTest::newRow("reference out of range") << wrap("<A>&#x110000;</A>");
        QTest::newRow("reference with sign") << wrap("<A>&#-65;</A>");
        QTest::newRow("reference without semicolon") << wrap("<A>&amp</A>");
        QTest::newRow("unclosed element") << QByteArray("<Info><A>x</Info>");
        QTest::newRow("end tag without start") << QByteArray("<Info></A></Info>");
        QTest::newRow("truncated") << QByteArray("<Info><A>x</A");
        QTest::newRow("truncated tag") << QByteArray("<Info><A k=\"");
        QTest::newRow("two roots") << QByteArray("<Info/><Info/>");
        QTest::newRow("text outside the root") << QByteArray("junk<Info/>");
        QTest::newRow("unterminated comment") << QByteArray("<Info><!-- x");
        QTest::newRow("unterminated cdata") << QByteArray("<Info><![CDATA[x");
        QTest::newRow("empty name") << QByteArray("<Info>< A/></Info>");
        QTest::newRow("unquoted attribute") << QByteArray("<Info k=1/>");
        // 100000 nested elements that are never closed; the row expects a refusal for depth
        // instead of a crash.
        QTest::newRow("nesting too deep")
            << QByteArray("<Info>") + QByteArray("<a>").repeated(100000);
        // The length is given explicitly so that the leading NUL byte stays in the data.
        QTest::newRow("binary garbage") << QByteArray("\x00\xff<\x01>", 5);
    }
    void refused()
    {
        QFETCH(QByteArray, document);
        // The check fails if parse returns normally or throws any other type.
        QVERIFY_THROWS_EXCEPTION(XmlError, XmlDocument::parse(document));
    }

    void removingChildrenKeepsLookupsRight()
    {
        XmlElement folder("F");
        for (int i = 0; i < 100; ++i)
            folder.ensureChild(QString("I%1").arg(i)).setText(QString::number(i));
        // Removes I0, I3 and so on up to I99: 34 names, which leaves 66.
        for (int i = 0; i < 100; i += 3)
            QVERIFY(folder.removeChild(QString("I%1").arg(i)));
        // removeChild returns false for a name that is already gone.
        QVERIFY(!folder.removeChild(u"I0"));
        QCOMPARE(folder.childCount(), 66);
        for (int i = 0; i < 100; ++i) {
            // After the removals, lookups must still find every remaining name and none of the
            // removed ones.
            const XmlElement *c = folder.child(QString("I%1").arg(i));
            QCOMPARE(c != nullptr, i % 3 != 0);
            if (c)
                QCOMPARE(c->text(), QString::number(i));
        }
        // File order survives the removals.
        QStringList order;
        // The children are visited in insertion order; I0 and I99 were removed, so the first is I1
        // and the last is I98.
        folder.forEachChild([&](const XmlElement &c) { order << c.name(); });
        QCOMPARE(order.first(), QString("I1"));
        QCOMPARE(order.last(), QString("I98"));
        QCOMPARE(order.size(), 66);
        // ensureChild adds a missing name again, raising the count to 67.
        folder.ensureChild(u"I0");
        QCOMPARE(folder.childCount(), 67);
    }
};

QTEST_GUILESS_MAIN(TestXmlDocument)
#include "tst_xmldocument.moc"
