// A stranger between two running programs: Anna (A) shares her calendar with Ben (B); Mallory
// (M), a third program with a key made for Ben's address, reads A's first update e-mail (so she
// knows the package's name and holds a copy of the share), and sends A a signed package of her
// own for it and a key receipt. Nothing of M's gets in: no key pinned, no item imported, no
// question shown; A goes on encrypting to B's real key, and B's packages still import.

#include "e2e/MailKeeper.h"
#include "support/RunningPrograms.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QTest>

using namespace e2e;

namespace {

constexpr int Hop = 60000;
const QString Timers = QStringLiteral("timers\t300\t1000");

// The headers of a message file, unfolded, up to the blank line.
QByteArray headersOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    const QByteArray raw = file.readAll();
    QByteArray headers = raw.left(raw.indexOf("\r\n\r\n"));
    return headers.replace("\r\n ", " ").replace("\r\n\t", " ");
}

// The lines of what a program said that are questions with their answer.
QStringList questionsIn(const QString &said)
{
    static const QRegularExpression answered(QStringLiteral("\\? (Yes|No)$"));
    QStringList found;
    for (const QString &line : said.split(u'\n'))
        if (answered.match(line.trimmed()).hasMatch())
            found << line;
    return found;
}

} // namespace

class TestStranger : public QObject {
    Q_OBJECT

    TwoComputers m_computers;
    Computer *a = nullptr;
    Computer *b = nullptr;
    std::unique_ptr<Computer> m_m;
    Computer *m = nullptr;
    std::unique_ptr<MailKeeper> m_kept;
    QString m_keyB, m_keyM, m_package;

    static QString ownKey(const Computer &c)
    {
        for (const QStringList &row : c.mailstore({"keys"}).rows)
            if (row.size() == 3 && row.at(0) == u"own")
                return row.at(2);
        return {};
    }
    // `mailstore keys` on `on`: the row of `address` (address, last seen, pin, when), or empty.
    static QStringList keyRow(const Computer &on, const QString &address)
    {
        for (const QStringList &row : on.mailstore({"keys"}).rows)
            if (row.value(0) == address)
                return row;
        return {};
    }
    // The key pinned to `address` on `on`, as `mailstore keys` shows it; empty when none.
    static QString pinnedOn(const Computer &on, const QString &address)
    {
        const QStringList row = keyRow(on, address);
        const QString pin = row.value(2);
        if (!pin.startsWith(u"pinned"))
            return {};
        const QString other = pin.mid(6).trimmed();
        return other.isEmpty() ? row.value(1) : other;
    }
    // What the program on `on` wrote into its error log so far.
    static QByteArray loggedOn(const Computer &on)
    {
        QFile log(on.settingsDir() + QStringLiteral("/error.log"));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }
    // M's own post office: mail to B's address there is M's, so she never takes B's mail.
    [[nodiscard]] QString strangersPostOffice() const
    {
        return m_computers.scratch(QStringLiteral("strangers-post-office"));
    }
    // Moves every message in M's post office for `address` into the shared post office's
    // Maildir of that address; returns how many.
    int carryFromStranger(const QString &address)
    {
        int moved = 0;
        const QString from = strangersPostOffice() + u'/' + address + QStringLiteral("/new");
        const QString to = m_computers.postOffice() + u'/' + address + QStringLiteral("/new");
        for (const QString &name : QDir(from).entryList(QDir::Files))
            moved += QFile::rename(from + u'/' + name, to + QStringLiteral("/stranger-") + name);
        return moved;
    }
    // The kept e-mails that A sent to B after the first `skip`, as files.
    [[nodiscard]] QStringList keptFromA(qsizetype skip = 0) const
    {
        QStringList files;
        for (const MailKeeper::Kept &kept : m_kept->kept())
            if (headersOf(kept.path).contains("From: " + a->address().toUtf8()) ||
                headersOf(kept.path).contains("<" + a->address().toUtf8() + ">"))
                files << kept.path;
        return files.mid(skip);
    }

private slots:
    void initTestCase()
    {
        bool skipped = false;
        const QString why = m_computers.prepare(Transport::PostOffice, &skipped);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        a = m_computers.a.get();
        b = m_computers.b.get();
        m_m = std::make_unique<Computer>(QStringLiteral("mallory"), b->address(),
                                         m_computers.scratch(QStringLiteral("stranger")));
        m = m_m.get();
        const Output made = m->init(Transport::PostOffice, strangersPostOffice(), nullptr);
        QVERIFY2(made.exitCode == 0, qPrintable(made.error));
        m_keyB = ownKey(*b);
        m_keyM = ownKey(*m);
        QVERIFY(!m_keyB.isEmpty() && !m_keyM.isEmpty() && m_keyB != m_keyM);
        m_kept = std::make_unique<MailKeeper>(m_computers.scratch("kept"), m_computers.drop(*b));
        startReady(*a, {shareLine(Calendar, b->address(), "Allow", "Allow", "Allow"), Timers});
        startReady(*b, {"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar", Timers});
        startReady(*m, {"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar", Timers});
    }

    // B accepts, and its key receipt returns the token A sent it alone: A pins B's real key.
    void theReaderIsPinnedByItsReceipt()
    {
        runMailstore(*a, {"add", "--folder", Calendar, "--class", "IPM.Appointment", "--subject",
                          "Planning"});
        QTRY_VERIFY2_WITH_TIMEOUT(!findSubject(b->items(BensCalendar), "Planning").isEmpty(),
                                  qPrintable(b->said()), Hop);
        QTRY_VERIFY2_WITH_TIMEOUT(!pinnedOn(*a, b->address()).isEmpty(), qPrintable(a->said()),
                                  Hop);
        QCOMPARE(pinnedOn(*a, b->address()), m_keyB);
        // The update e-mail and the token travelled apart; the update names the package.
        QString update;
        for (const QString &file : keptFromA())
            if (headersOf(file).contains("Subject: Quorvel Update Email"))
                update = file;
        QVERIFY2(!update.isEmpty(), "A's first update e-mail was not kept");
        QFile file(update);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QRegularExpressionMatch found =
            QRegularExpression(QStringLiteral("([0-9A-F]{32})\\.txt"))
                .match(QString::fromLatin1(file.readAll()));
        QVERIFY(found.hasMatch());
        m_package = found.captured(1);
        // M reads it too: it lands in M's own drop, as if it had been sent to her.
        const QString mDrop = strangersPostOffice() + u'/' + b->address() + QStringLiteral("/new");
        QVERIFY(QDir().mkpath(mDrop));
        QVERIFY(QFile::copy(update, mDrop + QStringLiteral("/read-by-mallory")));
        QTRY_VERIFY2_WITH_TIMEOUT(!findSubject(m->items(BensCalendar), "Planning").isEmpty(),
                                  qPrintable(m->said()), Hop);
    }

    // M changes the item in her copy, and her program sends A a package for it, signed by her
    // key for B's address; she also sends A a key receipt for the package with a made-up token.
    void theStrangerGetsNothing()
    {
        const QString aSaidBefore = a->said();
        const QString mine = findSubject(m->items(BensCalendar), "Planning");
        runMailstore(*m, {"modify", mine, "--subject", "Planning (Mallory's)"});
        runMailstore(*m,
                     {"send", "--to", a->address(), "--subject", "Quorvel Key Receipt", "--body",
                      QStringLiteral("Package: %1\r\nKey: %2\r\nToken: %3\r\n")
                          .arg(m_package, QString(m_keyM).remove(u' '), QString(32, u'0'))});
        // Her program mails the package within its sender's wait; both land in her post office.
        QTRY_VERIFY2_WITH_TIMEOUT(
            QDir(strangersPostOffice() + u'/' + a->address() + QStringLiteral("/new"))
                    .entryList(QDir::Files)
                    .size() >= 2,
            qPrintable(m->said()), Hop);
        // A slow run may mail the package in two sender runs: at least the two, all carried.
        QVERIFY(carryFromStranger(a->address()) >= 2);
        // A takes both off its drop and refuses them.
        QTRY_VERIFY2_WITH_TIMEOUT(m_computers.dropEmpty(*a) && a->inboxSettled(),
                                  qPrintable(a->said()), Hop);
        // Each refusal reaches the log once the program has handled its e-mail, in either order.
        const QByteArray receiptRefused =
            "A key receipt from \"" + b->address().toUtf8() + "\" is refused";
        const QByteArray packageRefused = "not by the key " + m_keyB.toUtf8() + " pinned to";
        QTRY_VERIFY2_WITH_TIMEOUT(loggedOn(*a).contains(receiptRefused) &&
                                      loggedOn(*a).contains(packageRefused),
                                  loggedOn(*a).right(3000).constData(), Hop);
        // Nothing pinned, nothing imported, nothing asked.
        QCOMPARE(pinnedOn(*a, b->address()), m_keyB);
        QVERIFY(findSubject(a->items(Calendar), "Planning (Mallory's)").isEmpty());
        QVERIFY(!findSubject(a->items(Calendar), "Planning").isEmpty());
        QCOMPARE(questionsIn(a->said().mid(aSaidBefore.size())), QStringList());
    }

    // A's next package goes to B encrypted to B's real key, and B's own change comes back.
    void theReaderGoesOn()
    {
        const qsizetype before = keptFromA().size();
        runMailstore(*a, {"add", "--folder", Calendar, "--class", "IPM.Appointment", "--subject",
                          "After the stranger"});
        QTRY_VERIFY2_WITH_TIMEOUT(
            !findSubject(b->items(BensCalendar), "After the stranger").isEmpty(),
            qPrintable(b->said()), Hop);
        const QStringList sent = keptFromA(before);
        QVERIFY(!sent.isEmpty());
        for (const QString &file : sent)
            QVERIFY2(headersOf(file).contains("multipart/encrypted"), qPrintable(file));
        const QString bens = findSubject(b->items(BensCalendar), "Planning");
        runMailstore(*b, {"modify", bens, "--subject", "Planning (Ben's)"});
        QTRY_VERIFY2_WITH_TIMEOUT(!findSubject(a->items(Calendar), "Planning (Ben's)").isEmpty(),
                                  qPrintable(a->said()), Hop);
        QCOMPARE(questionsIn(a->said()), QStringList());
    }

    void cleanupTestCase()
    {
        for (Computer *c : {a, b, m})
            if (c)
                c->stop();
    }
};

QTEST_MAIN(TestStranger)
#include "tst_stranger.moc"
