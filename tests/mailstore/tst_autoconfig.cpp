// Finding an address's servers: the clientConfig reader against good, refused and hostile files,
// and the search over a local HTTP server and a resolver that answers as the test says.

#include "mailstore/transport/Autoconfig.h"
#include "support/LocalHttpServer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace mailstore::autoconfig;

Q_DECLARE_METATYPE(mailstore::autoconfig::FoundAccount)

namespace {

// Reads a fixture from the autoconfig folder under QUORVEL_TEST_DATA and stops the whole test run
// with qFatal when the file cannot be opened, so a missing fixture never shows up as a parse
// failure.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(QUORVEL_TEST_DATA "/autoconfig/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    return file.readAll();
}

// Answers SRV lookups from a table, at once (as a cached answer would come).
class TableResolver final : public Resolver {
public:
    // Takes the table by value and moves it into the member, so each test builds its own answers
    // and the resolver owns them.
    explicit TableResolver(QHash<QString, QList<SrvRecord>> answers) : m_answers(std::move(answers))
    {
    }
    void lookupSrv(const QString &name, QObject *context,
                   std::function<void(const QList<SrvRecord> &)> done) override
    {
        // The answer is queued on the context's thread rather than given inside lookupSrv, so the
        // discovery sees it only on a later turn of the event loop. A name missing from the table
        // yields an empty record list through QHash::value.
        QMetaObject::invokeMethod(
            context, [done, records = m_answers.value(name)] { done(records); },
            Qt::QueuedConnection);
    }

private:
    QHash<QString, QList<SrvRecord>> m_answers;
};

} // namespace

// Each slot builds its own data and any local server it needs, so the slots depend on no order
// among themselves.
class TestAutoconfig : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("xml");
        // An empty expected IMAP URL marks a row whose file must be refused; for those rows only
        // the why column is checked, and the other URL and user columns stay empty.
        QTest::addColumn<QString>("imapUrl"); // empty: refused
        QTest::addColumn<QString>("smtpUrl");
        QTest::addColumn<QString>("imapUser");
        QTest::addColumn<QString>("smtpUser");
        QTest::addColumn<QString>("why"); // a part of the refusal

        const QString me = QStringLiteral("anna@example.org");
        QTest::newRow("ssl") << fixture("good.xml") << "imaps://imap.example.org:993"
                             << "smtps://smtp.example.org:465" << me << me << "";
        QTest::newRow("starttls, pop3 passed by")
            << fixture("starttls.xml") << "imap://mail.example.org:143"
            << "smtp://mail.example.org:587" << me << me << "";
        // Here the expected IMAP user is only the address's local part while the SMTP user is the
        // whole address, so placeholders are filled per server.
        QTest::newRow("placeholders")
            << fixture("placeholders.xml") << "imaps://imap.example.org:993"
            << "smtps://smtp.example.org:465"
            << "anna" << me << "";
        // The expected pair mixes an imaps URL with a plain smtp URL on port 587, so SSL is chosen
        // for IMAP while SMTP falls back to STARTTLS.
        QTest::newRow("plain skipped for ssl")
            << fixture("plain-first.xml") << "imaps://imap.example.org:993"
            << "smtp://smtp.example.org:587" << me << me << "";
        QTest::newRow("oauth2") << fixture("oauth2.xml") << "imaps://imap.example.org:993"
                                << "smtps://smtp.example.org:465" << me << me << "";
        QTest::newRow("plain only refused") << fixture("plain-only.xml") << ""
                                            << ""
                                            << ""
                                            << ""
                                            << "without encryption";
        QTest::newRow("pop3 only") << fixture("pop3-only.xml") << ""
                                   << ""
                                   << ""
                                   << ""
                                   << "no an IMAP server";
        QTest::newRow("garbage") << fixture("garbage.xml") << ""
                                 << ""
                                 << ""
                                 << ""
                                 << "not well-formed";
        QTest::newRow("entity expansion") << fixture("billion-laughs.xml") << ""
                                          << ""
                                          << ""
                                          << ""
                                          << "DTD";
        QTest::newRow("external entity") << fixture("external-entity.xml") << ""
                                         << ""
                                         << ""
                                         << ""
                                         << "DTD";
        QTest::newRow("host name with a command") << fixture("bad-hostname.xml") << ""
                                                  << ""
                                                  << ""
                                                  << ""
                                                  << "host name is not one";
        QTest::newRow("port out of range") << fixture("bad-port.xml") << ""
                                           << ""
                                           << ""
                                           << ""
                                           << "valid port";
        QTest::newRow("not a clientConfig") << fixture("wrong-root.xml") << ""
                                            << ""
                                            << ""
                                            << ""
                                            << "not a clientConfig";
        QTest::newRow("nested too deep") << fixture("deep.xml") << ""
                                         << ""
                                         << ""
                                         << ""
                                         << "too deep";
        // The spaces keep the XML well-formed. Appending MaxConfigSize of them to good.xml pushes
        // the input past the limit whatever the fixture's own size, so only the size check can
        // refuse it.
        QByteArray oversized = fixture("good.xml");
        oversized.append(QByteArray(MaxConfigSize, ' '));
        QTest::newRow("oversized") << oversized << ""
                                   << ""
                                   << ""
                                   << ""
                                   << "larger than";
        // Empty input is expected to fail as badly formed XML rather than through the size or root
        // checks.
        QTest::newRow("empty") << QByteArray() << ""
                               << ""
                               << ""
                               << ""
                               << "not well-formed";
    }

    void parse()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, imapUrl);
        QFETCH(QString, smtpUrl);
        QFETCH(QString, imapUser);
        QFETCH(QString, smtpUser);
        QFETCH(QString, why);
        // The address given here is the one the placeholder row expects to see split into its
        // local part.
        const ParseResult result = parseClientConfig(xml, QStringLiteral("anna@example.org"));
        if (imapUrl.isEmpty()) {
            QVERIFY(!result.account);
            // A row passes when the refusal text contains the row's fragment, so the wording
            // around the fragment may change freely.
            QVERIFY2(result.why.contains(why), qPrintable(result.why));
            return;
        }
        // On an unexpected refusal the parser's reason is printed, which shows why a good file was
        // turned down.
        QVERIFY2(result.account, qPrintable(result.why));
        QCOMPARE(result.account->imapUrl(), imapUrl);
        QCOMPARE(result.account->smtpUrl(), smtpUrl);
        QCOMPARE(result.account->imap.user, imapUser);
        QCOMPARE(result.account->smtp.user, smtpUser);
    }

    void oauth2IsSaid()
    {
        const ParseResult result =
            parseClientConfig(fixture("oauth2.xml"), QStringLiteral("anna@example.org"));
        QVERIFY(result.account);
        // The same parser has to tell the two kinds of sign-in apart: oauth2.xml must give OAuth2
        // and starttls.xml must give Password.
        QCOMPARE(result.account->imap.authentication, Authentication::OAuth2);
        const ParseResult password =
            parseClientConfig(fixture("starttls.xml"), QStringLiteral("anna@example.org"));
        QVERIFY(password.account);
        QCOMPARE(password.account->imap.authentication, Authentication::Password);
    }

    void hostNames_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("valid");
        QTest::newRow("name") << "imap.example.org" << true;
        // A fully qualified name with its trailing dot is accepted.
        QTest::newRow("trailing dot") << "imap.example.org." << true;
        QTest::newRow("ipv4") << "192.0.2.1" << true;
        QTest::newRow("ipv6") << "2001:db8::1" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("space") << "imap example.org" << false;
        QTest::newRow("slash") << "imap.example.org/x" << false;
        QTest::newRow("user info") << "me@imap.example.org" << false;
        QTest::newRow("leading hyphen") << "-imap.example.org" << false;
        QTest::newRow("empty label") << "imap..example.org" << false;
        // 64 letters make one label a single character longer than 63, while the name as a whole
        // stays short.
        QTest::newRow("label too long") << QString(64, u'a') + ".org" << false;
        // Every label here is 60 characters, which is fine on its own, but five labels of 60
        // letters plus a dot give 305 characters, and "org" brings the name to 308, past the
        // length a whole host name may have.
        QTest::newRow("too long") << (QString(60, u'a') + u'.').repeated(5) + "org" << false;
    }

    void hostNames()
    {
        QFETCH(QString, host);
        QFETCH(bool, valid);
        QCOMPARE(isHostName(host), valid);
    }

    // Every source answers or not as a row says; the best answer wins.
    void discovery_data()
    {
        // Sources not listed get no file from the local server.
        QTest::addColumn<QStringList>("files"); // which of domain, wellknown, isp have good.xml
        QTest::addColumn<QString>("garbageAt"); // a source answering with garbage
        QTest::addColumn<bool>("srv");          // SRV records offered
        QTest::addColumn<QString>("source");    // empty: nothing found
        QTest::addColumn<QString>("imapUrl");

        const QString fromFile = QStringLiteral("imaps://imap.example.org:993");
        // The domain file, the ISP database and SRV records all answer, and the domain's own file
        // is expected to win over the other two.
        QTest::newRow("domain file")
            << QStringList{"domain", "isp"} << "" << true << "autoconfig.example.org" << fromFile;
        QTest::newRow("well-known file") << QStringList{"wellknown", "isp"} << "" << false
                                         << "example.org (well-known)" << fromFile;
        // Garbage from the domain source must not stop the search; the ISP database answers next.
        QTest::newRow("isp database after garbage")
            << QStringList{"isp"} << "domain" << true << "the ISP database" << fromFile;
        QTest::newRow("srv records") << QStringList{} << "" << true << "DNS SRV records"
                                     << "imap://mx.example.org:143";
        // With garbage at the well-known path and no SRV records, no source can answer, and the
        // row expects notFound.
        QTest::newRow("nothing") << QStringList{} << "wellknown" << false << ""
                                 << "";
    }

    void discovery()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, garbageAt);
        QFETCH(bool, srv);
        QFETCH(QString, source);
        QFETCH(QString, imapUrl);

        LocalHttpServer http;
        // The domain path carries the address with '@' percent-encoded as %40, so the test also
        // checks that %ADDRESS% is encoded when substituted.
        const QHash<QString, QString> paths{
            {"domain", "/domain/example.org/config.xml?emailaddress=anna%40example.org"},
            {"wellknown", "/wellknown/example.org/config.xml"},
            {"isp", "/isp/example.org"}};
        for (const QString &file : files)
            http.put(paths.value(file), fixture("good.xml"));
        if (!garbageAt.isEmpty())
            http.put(paths.value(garbageAt), fixture("garbage.xml"));
        Sources sources;
        // The %DOMAIN% and %ADDRESS% placeholders are left in the URLs for Discovery to fill from
        // the address given to start.
        sources.domainConfig = http.base() + "/domain/%DOMAIN%/config.xml?emailaddress=%ADDRESS%";
        sources.wellKnownConfig = http.base() + "/wellknown/%DOMAIN%/config.xml";
        sources.ispDatabase = http.base() + "/isp/%DOMAIN%";
        QHash<QString, QList<SrvRecord>> records;
        if (srv) {
            // The two IMAP records differ only in priority, 10 and 20. The expected URL uses mx,
            // so the lower priority value must be chosen.
            records.insert("_imap._tcp.example.org",
                           {{"mx.example.org.", 143, 10, 0}, {"backup.example.org.", 143, 20, 0}});
            records.insert("_imaps._tcp.example.org", {{".", 0, 0, 0}}); // not offered
            records.insert("_submission._tcp.example.org", {{"mx.example.org.", 587, 0, 1}});
        }
        Discovery discovery(sources, std::make_unique<TableResolver>(records));
        QSignalSpy found(&discovery, &Discovery::found);
        QSignalSpy notFound(&discovery, &Discovery::notFound);
        discovery.start(QStringLiteral("anna@example.org"));
        // Waits until exactly one of the two signals has fired; the running check right after
        // requires the search to be over by the time it reports.
        QTRY_COMPARE(found.size() + notFound.size(), 1);
        QVERIFY(!discovery.running());
        if (source.isEmpty()) {
            QVERIFY(notFound.at(0).at(0).toString().contains(u"No settings were found"));
            return;
        }
        QVERIFY2(notFound.isEmpty(), qPrintable(notFound.value(0).value(0).toString()));
        // Reading FoundAccount back out of the spy's QVariant depends on the Q_DECLARE_METATYPE
        // near the top.
        const auto account = found.at(0).at(0).value<FoundAccount>();
        QCOMPARE(account.source, source);
        QCOMPARE(account.imapUrl(), imapUrl);
        if (source == u"DNS SRV records") {
            // SRV records give no user name, so the whole address is expected as the user, and the
            // submission record gives SMTP on port 587.
            QCOMPARE(account.smtpUrl(), QStringLiteral("smtp://mx.example.org:587"));
            QCOMPARE(account.imap.user, QStringLiteral("anna@example.org"));
        }
        // Nothing is said twice.
        QTest::qWait(50);
        // After a short wait there must still be only one signal, so a source answering late adds
        // nothing once a result has been given.
        QCOMPARE(found.size() + notFound.size(), 1);
    }

    void notAnAddress()
    {
        // The sources are left empty because an address without '@' must fail before any source is
        // asked.
        Discovery discovery(Sources{},
                            std::make_unique<TableResolver>(QHash<QString, QList<SrvRecord>>{}));
        QSignalSpy notFound(&discovery, &Discovery::notFound);
        discovery.start(QStringLiteral("anna at example.org"));
        // The count is checked at once, without waiting, so notFound must be emitted inside start
        // itself.
        QCOMPARE(notFound.size(), 1);
        QVERIFY(!discovery.running());
    }

    // A cancelled search says nothing more, even when its answers arrive.
    void cancelled()
    {
        LocalHttpServer http;
        http.put("/isp/example.org", fixture("good.xml"));
        Sources sources;
        // The domain and well-known paths hold no files, so only the ISP source could answer. That
        // makes sure an answer really arrives after cancel.
        sources.domainConfig = http.base() + "/d/%DOMAIN%";
        sources.wellKnownConfig = http.base() + "/w/%DOMAIN%";
        sources.ispDatabase = http.base() + "/isp/%DOMAIN%";
        Discovery discovery(sources,
                            std::make_unique<TableResolver>(QHash<QString, QList<SrvRecord>>{}));
        QSignalSpy found(&discovery, &Discovery::found);
        QSignalSpy notFound(&discovery, &Discovery::notFound);
        discovery.start(QStringLiteral("anna@example.org"));
        QVERIFY(discovery.running());
        discovery.cancel();
        QVERIFY(!discovery.running());
        // The 200 ms gives the local server and the queued resolver time to deliver their answers.
        // None of them may turn into a signal.
        QTest::qWait(200);
        QCOMPARE(found.size() + notFound.size(), 0);
    }
};

// The GUI-less main still runs an event loop, which the queued resolver answers and the local HTTP
// server need.
QTEST_GUILESS_MAIN(TestAutoconfig)
#include "tst_autoconfig.moc"
