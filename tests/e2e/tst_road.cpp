// The whole road between two running programs: a share accepted, items created, changed, moved
// and deleted on either side, through the post office or through Dovecot and SMTP on loopback
// (QUORVEL_E2E_TRANSPORT = "post-office" or "servers"; with QUORVEL_E2E_INTERVAL = "default" the
// servers' road keeps the profile's one-minute poll, so IDLE alone makes it quick). The slots
// run in their order and build on each other, as a person's day would. Each waits for what it
// expects, never for a fixed time.
// Every e-mail is kept as it lay on the receiver's drop, so that the last slots can read what
// travelled: signed by the sender's key, and encrypted from the moment the keys are known.

#include "e2e/MailKeeper.h"
#include "support/RunningPrograms.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

using namespace e2e;

namespace {

// The sender waits ten seconds before it packs; the rest of a hop is quick. A minute is room
// for a slow machine, and small beside the test's timeout.
constexpr int Hop = 60000;

// The unattended step that shortens the sender's wait and the poll's interval to the "WAIT POLL"
// ms of QUORVEL_E2E_TIMERS (set in the sanitizer builds, tests/e2e/CMakeLists.txt), or nothing:
// then the programs keep their real timers.
QStringList shortenedTimers()
{
    const QStringList timers =
        QString::fromLocal8Bit(qgetenv("QUORVEL_E2E_TIMERS")).split(u' ', Qt::SkipEmptyParts);
    if (timers.isEmpty())
        return {};
    if (timers.size() != 2)
        qFatal("QUORVEL_E2E_TIMERS is not \"WAIT POLL\": %s", qgetenv("QUORVEL_E2E_TIMERS").data());
    return {QStringLiteral("timers\t%1\t%2").arg(timers.at(0), timers.at(1))};
}

// The top-level headers of a message file as it travelled, unfolded.
struct Travelled {
    QByteArray raw;
    QByteArray from;
    QByteArray subject;
    QByteArray type; // the media type of Content-Type, in lower case

    explicit Travelled(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(path));
        raw = file.readAll();
        QByteArray headers = raw.left(raw.indexOf("\r\n\r\n"));
        headers.replace("\r\n ", " ").replace("\r\n\t", " ");
        for (const QByteArray &line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "from")
                from = value;
            else if (name == "subject")
                subject = value;
            else if (name == "content-type")
                type = value.left(value.indexOf(';')).trimmed().toLower();
        }
    }

    // The first of `secrets` that this file shows, or a 32-digit package name; else nothing.
    [[nodiscard]] QString shows(const QByteArrayList &secrets) const
    {
        for (const QByteArray &secret : secrets)
            if (raw.contains(secret))
                return QString::fromUtf8(secret);
        static const QRegularExpression packageName(QStringLiteral("[0-9A-F]{32}"));
        const QRegularExpressionMatch found = packageName.match(QString::fromLatin1(raw));
        return found.hasMatch() ? found.captured() : QString();
    }
};

// The .ics file below `directory` whose event has this summary, or empty.
QString icsWithSummary(const QString &directory, const QString &summary)
{
    QDirIterator files(directory, {QStringLiteral("*.ics")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) &&
            file.readAll().contains("\nSUMMARY:" + summary.toUtf8() + "\r\n"))
            return path;
    }
    return {};
}

} // namespace

class TestRoad : public QObject {
    Q_OBJECT

    TwoComputers m_computers;
    Computer *a = nullptr;
    Computer *b = nullptr;
    QTemporaryDir m_files;
    // Declared after the computers, whose directory holds what it keeps.
    std::unique_ptr<MailKeeper> m_kept;
    // The fingerprints of A's and B's own keys, in groups of four as they are shown.
    QString m_keyA, m_keyB;
    // Entry ids on A and on B of the items the slots pass on to each other.
    QString m_planningA, m_planningB, m_largeA, m_largeB;

    [[nodiscard]] QString add(Computer &c, const QString &folder, const QString &subject,
                              const QStringList &more = {})
    {
        const Output made = c.mailstore(QStringList{"add", "--folder", folder, "--class",
                                                    "IPM.Appointment", "--subject", subject} +
                                        more);
        if (made.exitCode != 0 || made.rows.isEmpty())
            qFatal("mailstore add on %s: %s", qPrintable(c.name()), qPrintable(made.error));
        return made.rows.first().first();
    }

    // Starts a program and waits until it has run its script.
    static void start(Computer &c, const QStringList &script)
    {
        startReady(c, script + shortenedTimers());
    }

    // Waits until `c` has looked at `count` more item files of packages than `before` and has
    // nothing left to import.
    static void waitImported(const Computer &c, int before, int count)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(c.importedItems() >= before + count && c.inboxSettled(),
                                  qPrintable(c.said()), Hop);
    }

    // The computer's own key as `mailstore keys` shows it, or empty.
    static QString ownKey(const Computer &c)
    {
        for (const QStringList &row : c.mailstore({"keys"}).rows)
            if (row.size() == 3 && row.at(0) == u"own" && row.at(1) == c.address())
                return row.at(2);
        return {};
    }

    // When the store of `c` made the item `entryId`, or an invalid time.
    static QDateTime created(const Computer &c, const QString &entryId)
    {
        for (const QStringList &row : c.mailstore({"show", entryId}).rows)
            if (row.size() == 2 && row.at(0) == u"created")
                return QDateTime::fromString(row.at(1), Qt::ISODateWithMs);
        return {};
    }

    // How many of the kept e-mails `c` sent.
    [[nodiscard]] int keptFrom(const Computer &c) const
    {
        int count = 0;
        for (const MailKeeper::Kept &kept : m_kept->kept())
            count += Travelled(kept.path).from.contains(c.address().toUtf8());
        return count;
    }

private slots:
    void initTestCase()
    {
        const QByteArray name = qgetenv("QUORVEL_E2E_TRANSPORT");
        const Transport transport = name == "servers" ? Transport::Servers : Transport::PostOffice;
        bool skipped = false;
        const QString why = m_computers.prepare(transport, &skipped);
        if (skipped)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        a = m_computers.a.get();
        b = m_computers.b.get();
        QVERIFY(m_files.isValid());
        m_keyA = ownKey(*a);
        m_keyB = ownKey(*b);
        QVERIFY(!m_keyA.isEmpty() && !m_keyB.isEmpty() && m_keyA != m_keyB);
        m_kept = std::make_unique<MailKeeper>(m_computers.scratch("kept"),
                                              m_computers.drop(*a) + m_computers.drop(*b));
        // B is listed on A's calendar with Write only: B may add items there but not change them.
        start(*a, {shareLine(Calendar, b->address(), "Deny", "Allow", "Allow")});
        start(*b, {"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar"});
        QVERIFY2(a->said().contains("shared " + Calendar + " with " + b->address()),
                 qPrintable(a->said()));
    }

    void acceptsANewShare()
    {
        QElapsedTimer road;
        road.start();
        m_planningA = add(*a, Calendar, "Planning", {"--set", "Location=Room 4"});
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(m_planningB = findSubject(b->items(BensCalendar), "Planning")).isEmpty(),
            qPrintable(b->said()), Hop);
        qInfo("A to B, with the acceptance: %.1f s", road.elapsed() / 1000.0);
        // B was asked about the key that A's e-mail came signed with, and that is A's own.
        QTRY_VERIFY2_WITH_TIMEOUT(
            b->said().contains(a->address() +
                               " would like to share Calendar folder with you.\r\nIts e-mails "
                               "are signed with the key " +
                               m_keyA + ".\r\nDo you accept? Yes"),
            qPrintable(b->said()), 5000);
        const Output shown = b->mailstore({"show", m_planningB});
        QVERIFY(shown.rows.contains(QStringList{"folder", BensCalendar}));
        // B's key receipt has reached A and left A's drop: from here on A knows B's key, and every
        // e-mail either way travels encrypted.
        QTRY_VERIFY2_WITH_TIMEOUT(keptFrom(*b) >= 1 && m_computers.dropEmpty(*a),
                                  qPrintable(a->said()), Hop);
    }

    // With the profile's own interval (a minute, QUORVEL_E2E_INTERVAL=default) only IDLE brings
    // a change over in time: the sender's ten seconds and under two more, from the item's
    // creation on A to its creation on B (the stores' own stamps, so the test's polling does not
    // count).
    void pushBringsANewItemOver()
    {
        if (!Computer::defaultInterval())
            QSKIP("only with mail servers and the default interval (QUORVEL_E2E_INTERVAL)");
        const QString onA = add(*a, Calendar, "Pushed");
        QString onB;
        QTRY_VERIFY2_WITH_TIMEOUT(!(onB = findSubject(b->items(BensCalendar), "Pushed")).isEmpty(),
                                  qPrintable(b->said()), Hop);
        const qint64 took = created(*a, onA).msecsTo(created(*b, onB));
        qInfo("A to B with push: %.1f s", took / 1000.0);
        QVERIFY2(took > 0 && took < 12000, qPrintable(QStringLiteral("%1 ms").arg(took)));
    }

    void carriesALargeItemInThreeParts()
    {
        // 2.5 MiB that do not compress: three parts of at most 1 MiB.
        QByteArray bytes(5 * 512 * 1024, Qt::Uninitialized);
        QRandomGenerator(4711).fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                         bytes.size() / 4);
        const QString file = m_files.filePath("survey.bin");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        out.close();
        m_largeA = add(*a, Calendar, "Survey", {"--attach", file});
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(m_largeB = findSubject(b->items(BensCalendar), "Survey")).isEmpty(),
            qPrintable(b->said()), Hop);
        const Output shown = b->mailstore({"show", m_largeB});
        QVERIFY2(shown.rows.contains(
                     QStringList{"attachment", "survey.bin", QString::number(bytes.size())}),
                 qPrintable(shown.rows.value(shown.rows.size() - 1).join(u' ')));
    }

    // With B on a vdir store (QUORVEL_E2E_STORE=vdir), B's copy of A's calendar is a directory
    // that khal reads and writes: A's appointment shows there at Berlin's time, and an event
    // khal makes there travels to A. Making a new item needs only Write, which B has.
    void khalOnBReadsAndWritesTheShare()
    {
        if (!TwoComputers::bInVdir())
            QSKIP("B keeps a vdir store only when QUORVEL_E2E_STORE is \"vdir\"");
        const QString khal = QStandardPaths::findExecutable(QStringLiteral("khal"));
        if (khal.isEmpty())
            QSKIP("khal is not installed (Debian package khal)");
        // 08:00 UTC on a winter day: 09:00 in Berlin.
        (void)add(
            *a, Calendar, "Seen by khal",
            {"--set", "Start=2027-01-15T08:00:00.000Z", "--set", "End=2027-01-15T09:00:00.000Z"});
        QString file;
        QTRY_VERIFY2_WITH_TIMEOUT(!(file = icsWithSummary(b->vdir(), "Seen by khal")).isEmpty(),
                                  qPrintable(b->said()), Hop);
        const QString folder = QFileInfo(file).absolutePath();

        const QString config = b->home() + QStringLiteral("/khal.conf");
        QFile out(config);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QStringLiteral("[calendars]\n[[anna]]\npath = \"%1\"\ntype = calendar\n\n"
                                 "[locale]\nlocal_timezone = Europe/Berlin\n"
                                 "default_timezone = Europe/Berlin\ntimeformat = %H:%M\n"
                                 "dateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                                 "datetimeformat = %Y-%m-%d %H:%M\n"
                                 "longdatetimeformat = %Y-%m-%d %H:%M\n\n"
                                 "[sqlite]\npath = \"%2/khal.db\"\n")
                      .arg(folder, b->home())
                      .toUtf8());
        out.close();
        auto runKhal = [&](const QStringList &args) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("HOME"), b->home());
            env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
            p.setProcessEnvironment(env);
            p.setStandardInputFile(QProcess::nullDevice());
            p.start(khal, QStringList{"-c", config} + args);
            if (!p.waitForFinished(60000))
                p.kill();
            p.waitForFinished();
            const QString said = QString::fromUtf8(p.readAllStandardOutput());
            const QString err = QString::fromUtf8(p.readAllStandardError());
            return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
                       ? said
                       : QStringLiteral("failed: ") + said + err;
        };
        QCOMPARE(runKhal({"list", "-df", "", "-f", "{start-time}|{end-time}|{title}", "2027-01-15",
                          "1d"})
                     .trimmed(),
                 QStringLiteral("09:00|10:00|Seen by khal"));

        // 10:00 in Berlin on a winter day: 09:00 UTC.
        const int before = a->importedItems();
        QCOMPARE(runKhal({"new", "-a", "anna", "2027-01-16", "10:00", "11:00", "Made with khal"}),
                 QString());
        QString onA;
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(onA = findSubject(a->items(Calendar), "Made with khal")).isEmpty(),
            qPrintable(a->said()), Hop);
        const Output shown = a->mailstore({"show", onA});
        QVERIFY2(shown.rows.contains(QStringList{"property", "Start", "2027-01-16T09:00:00.000Z"}),
                 qPrintable(shown.error));
        QVERIFY(shown.rows.contains(QStringList{"property", "End", "2027-01-16T10:00:00.000Z"}));
        // A is done with it before the next slot counts A's imports.
        waitImported(*a, before, 1);
    }

    void writeOnlyCannotChangeTheOwnersItems()
    {
        const int before = a->importedItems();
        runMailstore(*b, {"modify", m_planningB, "--subject", "Planning (by Ben)"});
        waitImported(*a, before, 1);
        QCOMPARE(a->items(Calendar).value(m_planningA), QStringLiteral("Planning"));
    }

    void modifyLetsThemChange()
    {
        // The same share step with other rights: the address is listed already, its rights change.
        a->stop();
        start(*a, {shareLine(Calendar, b->address(), "Allow", "Allow", "Allow")});
        runMailstore(*b, {"modify", m_planningB, "--subject", "Planning (moved by Ben)"});
        QTRY_COMPARE_WITH_TIMEOUT(a->items(Calendar).value(m_planningA),
                                  QStringLiteral("Planning (moved by Ben)"), Hop);
    }

    void aRestartedReceiverKeepsItsMap()
    {
        b->stop();
        start(*b, {});
        const int count = b->items(BensCalendar).size();
        runMailstore(*a, {"modify", m_largeA, "--subject", "Survey (second look)"});
        QTRY_COMPARE_WITH_TIMEOUT(b->items(BensCalendar).value(m_largeB),
                                  QStringLiteral("Survey (second look)"), Hop);
        QCOMPARE(b->items(BensCalendar).size(), count);
    }

    void deletionsTravelBothWays()
    {
        runMailstore(*a, {"delete", m_largeA});
        runMailstore(*b, {"delete", m_planningB});
        QTRY_VERIFY2_WITH_TIMEOUT(!b->items(BensCalendar).contains(m_largeB), qPrintable(b->said()),
                                  Hop);
        QTRY_VERIFY2_WITH_TIMEOUT(!a->items(Calendar).contains(m_planningA), qPrintable(a->said()),
                                  Hop);
    }

    void anItemMovedOutLeavesTheShare()
    {
        runMailstore(*a, {"mkdir", "Personal Folders/Archive", "--type", "1"});
        const QString movingA = add(*a, Calendar, "Moving");
        QString movingB;
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(movingB = findSubject(b->items(BensCalendar), "Moving")).isEmpty(),
            qPrintable(b->said()), Hop);
        runMailstore(*a, {"move", movingA, "--folder", "Personal Folders/Archive"});
        QTRY_VERIFY2_WITH_TIMEOUT(!b->items(BensCalendar).contains(movingB), qPrintable(b->said()),
                                  Hop);
        QVERIFY(findSubject(a->items("Personal Folders/Archive"), "Moving").size());
    }

    void aBurstOf200ItemsArrivesWhole()
    {
        constexpr int Burst = 200;
        const int before = b->items(BensCalendar).size();
        QElapsedTimer made;
        made.start();
        for (int i = 0; i < Burst; ++i)
            (void)add(*a, Calendar, QStringLiteral("Burst %1").arg(i, 3, 10, QLatin1Char('0')));
        const qint64 making = made.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(b->items(BensCalendar).size(), before + Burst, 3 * Hop);
        qInfo("200 items made on A in %.1f s, all on B %.1f s after the first", making / 1000.0,
              made.elapsed() / 1000.0);
        const auto onB = b->items(BensCalendar);
        for (int i = 0; i < Burst; ++i)
            QVERIFY(!findSubject(onB, QStringLiteral("Burst %1").arg(i, 3, 10, QLatin1Char('0')))
                         .isEmpty());
    }

    // Everything that crossed the drops, read as it lay there before its receiver took it.
    void updateEmailsTravelEncrypted()
    {
        QVERIFY2(m_kept->missed().isEmpty(),
                 qPrintable("taken before it could be kept: " + m_kept->missed().join(u' ')));
        const QList<MailKeeper::Kept> kept = m_kept->kept();
        const int fromA = keptFrom(*a);
        const int fromB = keptFrom(*b);
        qInfo("%d e-mails read as they travelled, %d from A, %d from B", int(kept.size()), fromA,
              fromB);
        // A: the first share and the three parts of the large item at least; B: the key receipt
        // and its changes.
        QVERIFY(fromA >= 4 && fromB >= 2);
        // What an update e-mail would show in the clear: its subject and body, the names of its
        // two attachments (the part list and the zip part), what the items say, and (in shows())
        // the package name; the key receipt's subject too.
        const QByteArrayList secrets{"Quorvel Update Email",
                                     "Quorvel software",
                                     "Outlook data",
                                     ".txt",
                                     ".zip",
                                     "Quorvel Key Receipt",
                                     "Planning",
                                     "Room 4",
                                     "Survey",
                                     "survey.bin",
                                     "Moving",
                                     "Burst ",
                                     "Seen by khal",
                                     "Made with khal"};
        // The first e-mail, A's first package to B, left before A knew B's key: signed, not
        // encrypted. It shows what an unencrypted update e-mail gives away, so the checks below
        // would see it.
        const Travelled first(kept.first().path);
        QVERIFY2(first.from.contains(a->address().toUtf8()), first.from.constData());
        QCOMPARE(first.type, QByteArray("multipart/signed"));
        QCOMPARE(first.subject, QByteArray("Quorvel Update Email"));
        QVERIFY(first.raw.contains(".zip"));
        QVERIFY(!first.shows({}).isEmpty());
        // The share token goes to B alone, also before A knows B's key: signed, not encrypted,
        // and only once.
        int tokens = 0;
        for (qsizetype i = 1; i < kept.size(); ++i) {
            const Travelled mail(kept.at(i).path);
            const QByteArray where = kept.at(i).path.toUtf8() + " from " + mail.from;
            if (mail.subject == "Quorvel Share Token") {
                ++tokens;
                QVERIFY2(mail.from.contains(a->address().toUtf8()), where.constData());
                QCOMPARE(mail.type, QByteArray("multipart/signed"));
                continue;
            }
            QVERIFY2(mail.type == "multipart/encrypted", (where + " is " + mail.type).constData());
            QVERIFY2(mail.subject == "...",
                     (where + " has the subject " + mail.subject).constData());
            const QString shown = mail.shows(secrets);
            QVERIFY2(shown.isEmpty(), (where + " shows " + shown.toUtf8()).constData());
        }
        QCOMPARE(tokens, 1);
    }

    // Each side pinned the other's key: B when it accepted the share, A when B's key receipt
    // returned the token A had sent it. Asked with both programs ended, as `mailstore keys` ends
    // the GnuPG agent of the profile it read.
    void eachPinnedTheOthersKey_data()
    {
        QTest::addColumn<bool>("onA");
        QTest::newRow("A pinned B's key") << true;
        QTest::newRow("B pinned A's key") << false;
    }

    void eachPinnedTheOthersKey()
    {
        QFETCH(bool, onA);
        a->stop();
        b->stop();
        const Computer &here = onA ? *a : *b;
        const Computer &other = onA ? *b : *a;
        const Output keys = here.mailstore({"keys"});
        QVERIFY2(keys.exitCode == 0, qPrintable(keys.error));
        QCOMPARE(keys.rows.size(), 2);
        QCOMPARE(keys.rows.at(0), (QStringList{"own", here.address(), onA ? m_keyA : m_keyB}));
        QCOMPARE(keys.rows.at(1).mid(0, 3),
                 (QStringList{other.address(), onA ? m_keyB : m_keyA, "pinned"}));
    }

    void cleanupTestCase()
    {
        for (Computer *c : {a, b})
            if (c)
                c->stop();
        // No package was refused on either side. (The log also holds every exception raised,
        // such as an update e-mail's event that comes after the poll has handled the e-mail.)
        for (Computer *c : {a, b}) {
            if (!c)
                continue;
            QFile log(c->settingsDir() + "/error.log");
            const QByteArray errors = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
            QVERIFY2(!errors.contains("Exception PackageError"),
                     qPrintable(c->name() + "'s error.log: " + errors));
        }
    }
};

QTEST_GUILESS_MAIN(TestRoad)
#include "tst_road.moc"
