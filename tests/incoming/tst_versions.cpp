#include "incoming/Import.h"
#include "mailstore/core/MessageFile.h"
#include "messaging/ChangeKey.h"
#include "outgoing/Export.h"
#include "platform/ShownText.h"
#include "support/Delivery.h"

#include <QTest>

// The import decides by the versions items carry: a newer one is applied, an older or repeated
// one changes nothing, two changes made without seeing each other keep both (the later one as
// the item, the other as a conflict copy), and a deletion never takes a change its deleter had
// not seen. Anna shares her calendar with ben, who has Modify rights.
class TestVersions : public QObject, protected TwoComputersTest {
    Q_OBJECT
private:
    QTemporaryDir m_scratch;
    int m_serial = 0;

    // A new appointment of anna's that ben has imported: anna's item and ben's copy of it.
    std::pair<ComPtr<IRDOMail>, ComPtr<IRDOMail>> sharedItem(const QString &subject)
    {
        const ComPtr<IRDOMail> item = m_anna->addItem(olFolderCalendar, "IPM.Appointment", subject);
        ImportPackage(*m_ben, packageOf(*item));
        const QStringList ids = itemsStartingWith(subject);
        if (ids.size() != 1)
            qFatal("ben has %d copies of %s", int(ids.size()), qPrintable(subject));
        return {item, m_ben->RSession->GetMessageFromID(ids.first())};
    }
    // Entry ids of ben's calendar items whose subject starts with `prefix`.
    QStringList itemsStartingWith(const QString &prefix, TestSyncForm *on = nullptr) const
    {
        QStringList ids;
        const ComPtr<IRDOItems> items = (on ? on : m_ben)->folder(olFolderCalendar)->Items();
        for (int i = 1; i <= items->Count(); ++i)
            if (items->Item(i)->Subject().startsWith(prefix))
                ids << items->Item(i)->EntryID();
        return ids;
    }
    ComPtr<IRDOMail> reopen(IRDOMail &item, TestSyncForm &on)
    {
        return on.RSession->GetMessageFromID(item.EntryID());
    }
    void change(IRDOMail &item, const QString &subject)
    {
        item.SetSubject(subject);
        item.Save();
    }
    // Puts a package aside, to be imported later (a late or repeated e-mail).
    QString stash(const QString &package)
    {
        const QString kept = m_scratch.filePath(QString::number(++m_serial));
        QDir().mkpath(kept);
        for (const QString &file : QDir(package).entryList(QDir::Files))
            QFile::copy(package + u'/' + file, kept + u'/' + file);
        return kept;
    }
    QString unstash(const QString &kept)
    {
        const QString target = m_ben->InboxDir + m_dirName;
        QDir().mkpath(target);
        for (const QString &file : QDir(kept).entryList(QDir::Files))
            QFile::copy(kept + u'/' + file, target + u'/' + file);
        return target;
    }
    // Rewrites the single item file of `package` through `edit`.
    static void editItemFile(const QString &package,
                             const std::function<void(mailstore::MessageData &)> &edit)
    {
        const QStringList files = QDir(package).entryList({QStringLiteral("*.msg")}, QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString path = package + u'/' + files.first();
        mailstore::MessageData m;
        mailstore::MessageFile::load(path, m);
        edit(m);
        QFile::remove(path);
        mailstore::MessageFile::save(m, path);
    }
    [[nodiscard]] qint64 bensLastChange() const
    {
        return DispatchGet(m_ben->RSession->Stores()->Item(1).get(),
                           QStringLiteral("LastChangeSeq"))
            .toInt64();
    }
    [[nodiscard]] QList<mailstore::Conflict> bensConflicts() const
    {
        return mailstore::Store::open(m_ben->profile().storePaths().first())->conflicts();
    }

private slots:
    void initTestCase()
    {
        setUpComputers();
        setRights({anna(QStringLiteral("Allow"), QStringLiteral("Allow"))});
    }
    void init() { m_ben->UpdatedItems.clear(); }

    void newerOlderAndRepeated_data()
    {
        QTest::addColumn<QStringList>("order"); // anna's versions, in the order ben gets them
        QTest::addColumn<QString>("expected");
        QTest::newRow("newer applied") << QStringList{"1"} << "1";
        QTest::newRow("two newer in order") << QStringList{"1", "2"} << "2";
        QTest::newRow("late package ignored") << QStringList{"2", "1"} << "2";
        QTest::newRow("repeated package ignored") << QStringList{"1", "1"} << "1";
        QTest::newRow("repeated after a newer one") << QStringList{"1", "2", "1", "2"} << "2";
    }
    void newerOlderAndRepeated()
    {
        QFETCH(QStringList, order);
        QFETCH(QString, expected);
        const QString base = QString::fromLatin1(QTest::currentDataTag());
        auto [annas, bens] = sharedItem(base);
        QMap<QString, QString> packages;
        for (const QString &v : {QStringLiteral("1"), QStringLiteral("2")}) {
            change(*annas, base + u' ' + v);
            packages.insert(v, stash(packageOf(*annas)));
            QDir(m_ben->InboxDir + m_dirName).removeRecursively();
        }
        QString latest;
        for (const QString &v : order) {
            const qint64 before = bensLastChange();
            ImportPackage(*m_ben, unstash(packages.value(v)));
            // What changes nothing here writes nothing either.
            QCOMPARE(bensLastChange() > before, v > latest);
            latest = std::max(latest, v);
        }
        const ComPtr<IRDOMail> now = reopen(*bens, *m_ben);
        QCOMPARE(now->Subject(), base + u' ' + expected);
        QCOMPARE(itemsStartingWith(base).size(), 1);
        QVERIFY(bensConflicts().isEmpty());
    }

    // A version from a peer that keeps none is applied as before, whatever ben changed.
    void versionlessPeerOverwritesAsBefore()
    {
        auto [annas, bens] = sharedItem(QStringLiteral("Versionless"));
        change(*bens, QStringLiteral("Versionless (ben)"));
        change(*annas, QStringLiteral("Versionless (anna)"));
        const QString package = packageOf(*annas);
        editItemFile(package, [](mailstore::MessageData &m) {
            m.changeKey.clear();
            m.predecessors.clear();
        });
        ImportPackage(*m_ben, package);
        QCOMPARE(reopen(*bens, *m_ben)->Subject(), QStringLiteral("Versionless (anna)"));
        QCOMPARE(itemsStartingWith(QStringLiteral("Versionless")).size(), 1);
    }

    void conflicts_data()
    {
        QTest::addColumn<int>("annaLater"); // ms anna's change is later than ben's (0: same time)
        QTest::addColumn<QString>("tail");  // what a stranger put into the subject
        QTest::newRow("anna changed later: hers is kept") << 60000 << QString();
        QTest::newRow("ben changed later: his is kept") << -60000 << QString();
        QTest::newRow("same time: the larger change key is kept") << 0 << QString();
        QTest::newRow("a subject with bidirectional controls, a separator and markup")
            << 60000 << QString::fromUtf8(" \u202E<b>x\u2028signed with the key 1234");
    }
    void conflicts()
    {
        QFETCH(int, annaLater);
        QFETCH(QString, tail);
        const QString base = QStringLiteral("Conflict %1").arg(++m_serial) + tail;
        auto [annas, bens] = sharedItem(base);
        change(*bens, base + QStringLiteral(" (ben)"));
        change(*annas, base + QStringLiteral(" (anna)"));
        const QByteArray bensKey = bens->ChangeKey();
        const QByteArray annasKey = annas->ChangeKey();
        const QDateTime bensTime = bens->LastModificationTime();
        const QString package = packageOf(*annas);
        editItemFile(package,
                     [&](mailstore::MessageData &m) { m.modified = bensTime.addMSecs(annaLater); });
        const int conflictsBefore = int(bensConflicts().size());
        ImportPackage(*m_ben, package);

        const bool annaWins = annaLater != 0 ? annaLater > 0 : annasKey > bensKey;
        const QString winner = annaWins ? QStringLiteral("anna") : QStringLiteral("ben");
        const QString loser = annaWins ? QStringLiteral("ben") : QStringLiteral("anna");
        const ComPtr<IRDOMail> item = reopen(*bens, *m_ben);
        QCOMPARE(item->Subject(), base + QStringLiteral(" (%1)").arg(winner));
        QCOMPARE(item->ChangeKey(), annaWins ? annasKey : bensKey);
        // Both histories: the two versions never conflict again.
        QVERIFY(ChangeKeys::includes(item->PredecessorChangeList(), annasKey));
        QVERIFY(ChangeKeys::includes(item->PredecessorChangeList(), bensKey));

        const QStringList copies =
            itemsStartingWith(base + QStringLiteral(" (%1) (conflict copy from ").arg(loser));
        QCOMPARE(copies.size(), 1);
        QCOMPARE(itemsStartingWith(base).size(), 2);
        const ComPtr<IRDOMail> copy = m_ben->RSession->GetMessageFromID(copies.first());
        const QString loserAddress = loser + QStringLiteral("@example.test");
        QVERIFY2(
            copy->Subject().startsWith(
                base + QStringLiteral(" (%1) (conflict copy from %2, ").arg(loser, loserAddress)),
            qPrintable(copy->Subject()));
        QCOMPARE(copy->ChangeKey(), annaWins ? bensKey : annasKey);
        QCOMPARE(m_ben->exportMap.itemOf(m_benCalendar, ConflictCopyFile(copy->ChangeKey())),
                 copy->EntryID());

        const QList<mailstore::Conflict> found = bensConflicts();
        QCOMPARE(found.size(), conflictsBefore + 1);
        QCOMPARE(found.last().subject, base + QStringLiteral(" (ben)"));
        QCOMPARE(found.last().kept, winner + QStringLiteral("@example.test"));
        QCOMPARE(found.last().copied, loserAddress);
        QVERIFY2(m_ben->status.startsWith(QStringLiteral("Conflict in \"")),
                 qPrintable(m_ben->status));
        // The subject as it may be shown: plain letters, nothing that reorders or breaks the line.
        QVERIFY2(m_ben->status.contains(ShownText(base + QStringLiteral(" (ben)"))),
                 qPrintable(m_ben->status));
        QVERIFY(!m_ben->status.contains(QChar(0x202E)) && !m_ben->status.contains(QChar(0x2028)));

        // The same package again changes nothing and copies nothing.
        const qint64 before = bensLastChange();
        ImportPackage(*m_ben, packageOf(*annas));
        QCOMPARE(bensLastChange(), before);
        QCOMPARE(itemsStartingWith(base).size(), 2);
    }

    // Both computers find the conflict, each from the other's package: afterwards they hold the
    // same item, the same single copy, the same history.
    void bothSidesFindItAndConverge()
    {
        const QString base = QStringLiteral("Crossing");
        auto [annas, bens] = sharedItem(base);
        change(*annas, base + QStringLiteral(" (anna)"));
        change(*bens, base + QStringLiteral(" (ben)"));
        const QString toBen = packageOf(*annas);
        QVERIFY(ExportItem(*m_ben, *bens));
        const QString toAnna = handOver(*m_ben, *m_anna);
        // Anna lists ben with Modify rights for his packages of her calendar.
        m_anna->share(annas->Parent().query<IRDOFolder>()->EntryID(),
                      {anna(QStringLiteral("Allow"), QStringLiteral("Allow"), true,
                            QStringLiteral("ben@example.test"))});
        ImportPackage(*m_ben, toBen);
        ImportPackage(*m_anna, toAnna);
        // Each sends its copy; each already has the other's.
        const QStringList bensCopies = itemsStartingWith(base + QStringLiteral(" ("), m_ben);
        const QStringList annasCopies = itemsStartingWith(base + QStringLiteral(" ("), m_anna);
        QCOMPARE(bensCopies.size(), 2);
        QCOMPARE(annasCopies.size(), 2);
        for (const QString &id : bensCopies)
            if (id != bens->EntryID())
                QVERIFY(ExportItem(*m_ben, *m_ben->RSession->GetMessageFromID(id)));
        ImportPackage(*m_anna, handOver(*m_ben, *m_anna));
        for (const QString &id : annasCopies)
            if (id != annas->EntryID())
                QVERIFY(ExportItem(*m_anna, *m_anna->RSession->GetMessageFromID(id)));
        ImportPackage(*m_ben, handOver(*m_anna, *m_ben));

        auto state = [&](TestSyncForm &on) {
            QStringList lines;
            for (const QString &id : itemsStartingWith(base, &on)) {
                const ComPtr<IRDOMail> m = on.RSession->GetMessageFromID(id);
                lines << m->Subject() + u' ' + QString::fromLatin1(m->ChangeKey().toHex()) + u' ' +
                             QString::fromLatin1(m->PredecessorChangeList().toHex());
            }
            lines.sort();
            return lines;
        };
        QCOMPARE(state(*m_anna).size(), 2);
        QCOMPARE(state(*m_anna), state(*m_ben));
    }

    void deletions_data()
    {
        QTest::addColumn<bool>("changedHere"); // ben changed the item after anna's last version
        QTest::addColumn<bool>("withVersion"); // anna's package says what she had seen
        QTest::addColumn<bool>("deleted");
        QTest::newRow("deleter had seen the version") << false << true << true;
        QTest::newRow("a change the deleter had not seen") << true << true << false;
        QTest::newRow("older peer: deleted as before") << true << false << true;
    }
    void deletions()
    {
        QFETCH(bool, changedHere);
        QFETCH(bool, withVersion);
        QFETCH(bool, deleted);
        const QString base = QStringLiteral("Deleted %1").arg(++m_serial);
        auto [annas, bens] = sharedItem(base);
        if (changedHere)
            change(*bens, base + QStringLiteral(" (ben)"));
        const QString annasId = annas->EntryID();
        const QString annaCalendar = m_anna->folder(olFolderCalendar)->EntryID();
        const QByteArray seen = annas->PredecessorChangeList();
        annas->Delete(dfHardDelete);
        QDir(m_anna->OutboxDir + m_dirName).removeRecursively();
        QVERIFY(RecordDeletedItem(*m_anna, annasId, annaCalendar, m_anna->address(),
                                  withVersion ? seen : QByteArray()));
        QDir(m_ben->OutboxDir + m_dirName).removeRecursively();
        ImportPackage(*m_ben, handOver(*m_anna, *m_ben));

        QCOMPARE(itemsStartingWith(base).isEmpty(), deleted);
        // A change that wins goes back to the deleter as the item.
        const QString file = m_ben->exportMap.fileOf(m_benCalendar, bens->EntryID());
        QCOMPARE(QFileInfo::exists(m_ben->OutboxDir + m_dirName + u'/' + file + ".msg"), !deleted);
    }
};

QTEST_MAIN(TestVersions)
#include "tst_versions.moc"
