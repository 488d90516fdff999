/*
 * Exercises TrustBook on a file in a temporary directory, reopening it to show that what one book
 * writes another reads back. Tokens made for a reader and package are found again by address in
 * any letter case; received tokens are found only with the signing key they came with; receipt
 * keys add up per reader and package. A No is tied to reader, key and package, asking is limited
 * to once a day per reader, and an unreadable file acts as an empty book.
 */
#include "package/TrustBook.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

// The trust book: tokens one per reader and package, the No's and the one question a day, what
// a damaged file comes to, and the lines of a receipt's or a token's body.
class TestTrustBook : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString path() const { return m_dir.filePath(QStringLiteral("trust.json")); }

private slots:
    // Each test starts without a file, so no state carries over from one test function or data row
    // to the next.
    void init() { QFile::remove(path()); }

    void tokensAreSecretsOfTheirOwn()
    {
        TrustBook book(path());
        QSet<QString> made;
        for (int i = 0; i < 50; ++i)
            made << book.makeToken(QStringLiteral("r%1@example.test").arg(i), QStringLiteral("P"));
        // Fifty distinct results show that each call makes a fresh token instead of reusing one.
        QCOMPARE(made.size(), 50);
        for (const QString &token : made)
            QVERIFY2(IsShareToken(token), qPrintable(token));
        const QString ben = book.makeToken(QStringLiteral("Ben@Example.test"), QStringLiteral("P"));
        // Read again from the file, the address in another case; another package has none.
        QCOMPARE(
            TrustBook(path()).sentToken(QStringLiteral("ben@example.test"), QStringLiteral("P")),
            ben);
        QCOMPARE(
            TrustBook(path()).sentToken(QStringLiteral("ben@example.test"), QStringLiteral("Q")),
            QString());
        // Only the owner read and write bits may be set, so other accounts cannot read the book.
        QVERIFY(QFile::permissions(path()) == (QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadUser | QFileDevice::WriteUser));
    }

    void receivedTokensGoWithTheirSigner()
    {
        TrustBook book(path());
        book.keepToken(QStringLiteral("anna@example.test"), QStringLiteral("P"), QString(32, u'a'),
                       QString(40, u'A'));
        // The signer key is matched without regard to case (lowercase here against the uppercase
        // key stored), and the token comes back in upper case.
        QCOMPARE(book.tokenFrom(QStringLiteral("ANNA@example.test"), QStringLiteral("P"),
                                QString(40, u'a')),
                 QString(32, u'A'));
        // A token that came signed by another key is not the one a receipt returns.
        QCOMPARE(book.tokenFrom(QStringLiteral("anna@example.test"), QStringLiteral("P"),
                                QString(40, u'B')),
                 QString());
    }

    void receiptKeys()
    {
        TrustBook book(path());
        const QString who = QStringLiteral("ben@example.test");
        // The returned list is the whole set for that reader and package, in upper case. The same
        // key in another case adds nothing, a new key is appended, and package Q keeps a list of
        // its own.
        QCOMPARE(book.addReceiptKey(who, QStringLiteral("P"), QString(40, u'a')),
                 QStringList{QString(40, u'A')});
        QCOMPARE(book.addReceiptKey(who, QStringLiteral("P"), QString(40, u'A')),
                 QStringList{QString(40, u'A')});
        QCOMPARE(book.addReceiptKey(who, QStringLiteral("P"), QString(40, u'B')),
                 (QStringList{QString(40, u'A'), QString(40, u'B')}));
        QCOMPARE(book.addReceiptKey(who, QStringLiteral("Q"), QString(40, u'B')),
                 QStringList{QString(40, u'B')});
    }

    void declinesAndTheDailyQuestion_data()
    {
        QTest::addColumn<qint64>("since"); // seconds from the last question to now
        QTest::addColumn<bool>("mayAsk");
        QTest::newRow("never asked") << qint64(-1) << true;
        QTest::newRow("asked a minute ago") << qint64(60) << false;
        // Twenty-three hours is still inside the day, while exactly twenty-four hours allows
        // asking again.
        QTest::newRow("asked 23 hours ago") << qint64(23 * 3600) << false;
        QTest::newRow("asked a day ago") << qint64(24 * 3600) << true;
        // A last question dated an hour after now, as when a clock is set back, does not permit a
        // new one.
        QTest::newRow("asked 'tomorrow': a clock set back") << qint64(-3600) << false;
    }
    void declinesAndTheDailyQuestion()
    {
        QFETCH(qint64, since);
        QFETCH(bool, mayAsk);
        const QDateTime now(QDate(2026, 12, 14), QTime(12, 0), Qt::UTC);
        const QString who = QStringLiteral("m@example.test");
        {
            TrustBook book(path());
            // The never-asked row still expects mayAsk to be true after decline, so recording a No
            // does not count as asking.
            if (since != -1)
                book.asked(who, now.addSecs(-since));
            book.decline(who, QString(40, u'a'), QStringLiteral("P"), now);
        }
        // A second book on the same path shows that the question time and the No were kept. The
        // address is looked up in another case and the key in upper case.
        TrustBook book(path());
        QCOMPARE(book.mayAsk(QStringLiteral("M@example.test"), now), mayAsk);
        QVERIFY(book.mayAsk(QStringLiteral("other@example.test"), now));
        QVERIFY(book.declined(who, QString(40, u'A'), QStringLiteral("P")));
        QVERIFY(!book.declined(who, QString(40, u'A'), QStringLiteral("Q")));
        QVERIFY(!book.declined(who, QString(40, u'B'), QStringLiteral("P")));
        QVERIFY(!book.declined(QStringLiteral("x@example.test"), QString(40, u'A'),
                               QStringLiteral("P")));
    }

    // A damaged or planted file is read as an empty book: nothing decided, so nothing trusted.
    void whatIsNotABookIsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("garbage") << QByteArray("\x01\x02not json");
        QTest::newRow("an array") << QByteArray("[1,2,3]");
        QTest::newRow("wrong types") << QByteArray(R"({"sent":[1],"declined":"x","asked":5})");
        QTest::newRow("over the size limit") << QByteArray(5 * 1024 * 1024, ' ');
    }
    void whatIsNotABookIsEmpty()
    {
        QFETCH(QByteArray, content);
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        TrustBook book(path());
        QCOMPARE(book.sentToken(QStringLiteral("a@example.test"), QStringLiteral("P")), QString());
        QVERIFY(book.mayAsk(QStringLiteral("a@example.test"), QDateTime::currentDateTimeUtc()));
        QVERIFY(!book.declined(QStringLiteral("a@example.test"), QString(), QStringLiteral("P")));
        // And it is written anew whole.
        const QString token = book.makeToken(QStringLiteral("a@example.test"), QStringLiteral("P"));
        QCOMPARE(TrustBook(path()).sentToken(QStringLiteral("a@example.test"), QStringLiteral("P")),
                 token);
    }

    void bodyLines_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("isToken");
        const QString t = QString(32, u'f');
        QTest::newRow("as sent") << TokenEmailBody(QStringLiteral("P"), t) << t << true;
        QTest::newRow("LF only, spaces")
            << QStringLiteral("Package: P\n  Token:   %1  \n").arg(t) << t << true;
        QTest::newRow("two token lines")
            << QStringLiteral("Token: %1\r\nToken: %1\r\n").arg(t) << QString() << false;
        QTest::newRow("none") << QStringLiteral("Package: P\r\n") << QString() << false;
        // IsShareToken rejects a three-character value and 32 characters that are not hexadecimal,
        // even though BodyLine returns both.
        QTest::newRow("too short")
            << QStringLiteral("Token: abc\r\n") << QStringLiteral("abc") << false;
        QTest::newRow("not hexadecimal")
            << QStringLiteral("Token: %1\r\n").arg(QString(32, u'g')) << QString(32, u'g') << false;
        // Even with a Token line at its end, a body of over two thousand characters yields no
        // value.
        QTest::newRow("a long body")
            << QString(2000, u'x') + QStringLiteral("\nToken: ") + t << QString() << false;
    }
    void bodyLines()
    {
        QFETCH(QString, body);
        QFETCH(QString, token);
        QFETCH(bool, isToken);
        QCOMPARE(BodyLine(body, QStringLiteral("Token")), token);
        QCOMPARE(IsShareToken(BodyLine(body, QStringLiteral("Token"))), isToken);
    }
};

QTEST_MAIN(TestTrustBook)
#include "tst_trustbook.moc"
