/*
 * Checks how importing calendar packages settles versions, with two test computers sharing
 * m_anna's calendar and m_ben holding Modify rights. Each test makes an item through sharedItem,
 * changes it on one or both sides, then exports packages with packageOf or ExportItem and
 * handOver. Some packages are put aside with stash and delivered later through unstash, and some
 * are rewritten with editItemFile. It then imports them and reads m_ben's subject, change key,
 * history, store change counter, conflict copies, conflict records and raised messages. Both
 * computers live for the whole run, so subjects carry the row tag or m_serial to keep each row's
 * items apart.
 */
#include "incoming/Import.h"
#include "mailstore/core/MessageFile.h"
#include "messaging/ChangeKey.h"
#include "outgoing/Export.h"
#include "platform/ShownText.h"
#include "support/Delivery.h"
#include "support/RaisedMessages.h"

#include <QRegularExpression>
#include <QTest>

// The import decides by the versions items carry: a newer one is applied, an older or repeated
// one changes nothing, two changes made without seeing each other keep both (the later one as
// the item, the other as a conflict copy), and a deletion never takes a change its deleter had
// not seen. Anna shares her calendar with ben, who has Modify rights.
class TestVersions : public QObject, protected TwoComputersTest {
    Q_OBJECT
private:
    // Holds stashed packages, one numbered subdirectory per stash, until the test object is
    // destroyed.
    QTemporaryDir m_scratch;
    // Shared by stash directory names and by the subjects of several tests; it is never reset, so
    // every use gets a fresh number within the run.
    int m_serial = 0;

    // A new appointment of anna's that ben has imported: anna's item and ben's copy of it.
    std::pair<ComPtr<IRDOMail>, ComPtr<IRDOMail>> sharedItem(const QString &subject)
    {
        // The item starts on m_anna's calendar; packageOf exports it, and importing that package
        // gives m_ben his copy.
        const ComPtr<IRDOMail> item = m_anna->addItem(olFolderCalendar, "IPM.Appointment", subject);
        ImportPackage(*m_ben, packageOf(*item));
        // Exactly one match is required, because every later check reads ben's copy by this id.
        // qFatal stops the whole run, not just this row.
        const QStringList ids = itemsStartingWith(subject);
        if (ids.size() != 1)
            qFatal("ben has %d copies of %s", int(ids.size()), qPrintable(subject));
        return {item, m_ben->RSession->GetMessageFromID(ids.first())};
    }
    // Entry ids of ben's calendar items whose subject starts with `prefix`.
    QStringList itemsStartingWith(const QString &prefix, TestSyncForm *on = nullptr) const
    {
        QStringList ids;
        // With no computer given, m_ben's calendar is searched. Items are indexed from 1 to Count
        // inclusive.
        const ComPtr<IRDOItems> items = (on ? on : m_ben)->folder(olFolderCalendar)->Items();
        for (int i = 1; i <= items->Count(); ++i)
            if (items->Item(i)->Subject().startsWith(prefix))
                ids << items->Item(i)->EntryID();
        return ids;
    }
    ComPtr<IRDOMail> reopen(IRDOMail &item, TestSyncForm &on)
    {
        // Looks the item up again by its entry id in `on`'s session, so the reads that follow come
        // after the import.
        return on.RSession->GetMessageFromID(item.EntryID());
    }
    void change(IRDOMail &item, const QString &subject)
    {
        item.SetSubject(subject);
        // Without the Save, the new subject would not be stored as a change that packageOf could
        // export.
        item.Save();
    }
    // Puts a package aside, to be imported later (a late or repeated e-mail).
    QString stash(const QString &package)
    {
        // Each stash gets its own numbered directory, so a package can be replayed after newer
        // ones without being overwritten. Only files are copied, not subdirectories.
        const QString kept = m_scratch.filePath(QString::number(++m_serial));
        QDir().mkpath(kept);
        for (const QString &file : QDir(package).entryList(QDir::Files))
            QFile::copy(package + u'/' + file, kept + u'/' + file);
        return kept;
    }
    QString unstash(const QString &kept)
    {
        // Packages are delivered to m_ben's inbox folder for this test's directory name.
        // QFile::copy does not replace a file that already exists, so callers clear that folder
        // before a stash is delivered.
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
        // The edit assumes one item per package, and the row fails if there is more than one .msg
        // file. QCOMPARE inside this helper returns only from the helper.
        const QStringList files = QDir(package).entryList({QStringLiteral("*.msg")}, QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString path = package + u'/' + files.first();
        mailstore::MessageData m;
        // Load, edit and save again, so a test can forge a change key, history, modification time
        // or property while the rest of the exported item stays as it was.
        mailstore::MessageFile::load(path, m);
        edit(m);
        QFile::remove(path);
        mailstore::MessageFile::save(m, path);
    }
    [[nodiscard]] qint64 bensLastChange() const
    {
        // Reads the store's LastChangeSeq through dispatch. Tests compare it before and after an
        // import to prove that an import which changes nothing also writes nothing.
        return DispatchGet(m_ben->RSession->Stores()->Item(1).get(),
                           QStringLiteral("LastChangeSeq"))
            .toInt64();
    }
    [[nodiscard]] QList<mailstore::Conflict> bensConflicts() const
    {
        // The store is opened again on each call, so the list reflects what the last import
        // recorded. Tests take its size first and expect it to grow by one.
        return mailstore::Store::open(m_ben->profile().storePaths().first())->conflicts();
    }
    [[nodiscard]] static std::unique_ptr<mailstore::Store> storeOf(const TestSyncForm &on)
    {
        // Each call opens a separate handle on the computer's first store, owned by the caller.
        return mailstore::Store::open(on.profile().storePaths().first());
    }
    void verifyLogged(const RaisedMessages &raised, const QString &reason) const
    {
        // Passes when any raised message contains `reason` as a substring. On failure, every
        // raised message is printed.
        QVERIFY2(
            std::any_of(raised.begin(), raised.end(),
                        [&reason](const QString &m) { return m.contains(reason); }),
            qPrintable(QStringLiteral("\"%1\" not among:\n%2").arg(reason, raised.join(u'\n'))));
    }
    // What ben's item is: subject, version and time.
    static QStringList stateOf(IRDOMail &item)
    {
        // Comparing these four strings before and after an import shows that neither the item, its
        // version, its history nor its time moved.
        return {item.Subject(), QString::fromLatin1(item.ChangeKey().toHex()),
                QString::fromLatin1(item.PredecessorChangeList().toHex()),
                item.LastModificationTime().toString(Qt::ISODateWithMs)};
    }

    // `from` sends every item of `ids` but `own` to `to`, which imports them.
    void sendAllBut(TestSyncForm &from, TestSyncForm &to, const QStringList &ids,
                    const QString &own)
    {
        // Only the copies are sent. `own` is the shared item itself, which the other computer
        // already holds in its own form.
        for (const QString &id : ids)
            if (id != own)
                QVERIFY(ExportItem(from, *from.RSession->GetMessageFromID(id)));
        // handOver collects what ExportItem queued on `from` for `to`, and the import happens in
        // one step.
        ImportPackage(to, handOver(from, to));
    }

private slots:
    void initTestCase()
    {
        // The computers are built once for all tests. m_anna's calendar starts shared with Allow
        // for both rights.
        setUpComputers();
        setRights({anna(QStringLiteral("Allow"), QStringLiteral("Allow"))});
    }
    void init()
    {
        // Rights are reset before each row because the "write only" row of deletedStaysDeleted
        // denies one of them.
        m_ben->UpdatedItems.clear();
        setRights({anna(QStringLiteral("Allow"), QStringLiteral("Allow"))});
    }

    void newerOlderAndRepeated_data()
    {
        // For example, {"2", "1"}: version 2 is applied, then the late version 1 is older and must
        // leave "2" in place.
        QTest::addColumn<QStringList>("order"); // anna's versions, in the order ben gets them
        QTest::addColumn<QString>("expected");
        QTest::newRow("newer applied") << QStringList{"1"} << "1";
        QTest::newRow("two newer in order") << QStringList{"1", "2"} << "2";
        QTest::newRow("late package ignored") << QStringList{"2", "1"} << "2";
        QTest::newRow("repeated package ignored") << QStringList{"1", "1"} << "1";
        // Trace: "1" and "2" each write; the second "1" is older and the second "2" is a repeat,
        // so neither writes.
        QTest::newRow("repeated after a newer one") << QStringList{"1", "2", "1", "2"} << "2";
    }
    void newerOlderAndRepeated()
    {
        QFETCH(QStringList, order);
        QFETCH(QString, expected);
        // The row's data tag is the subject, so every row works on its own item.
        const QString base = QString::fromLatin1(QTest::currentDataTag());
        auto [annas, bens] = sharedItem(base);
        QMap<QString, QString> packages;
        // Version 2 is saved after version 1 on the same item, so its history includes version 1.
        for (const QString &v : {QStringLiteral("1"), QStringLiteral("2")}) {
            change(*annas, base + u' ' + v);
            packages.insert(v, stash(packageOf(*annas)));
            // Removes what packageOf left in m_ben's inbox, so a version arrives only when the
            // loop below delivers its stash.
            QDir(m_ben->InboxDir + m_dirName).removeRecursively();
        }
        QString latest;
        // `latest` is compared as a string: "" < "1" < "2". The counter must grow exactly when a
        // version beats every one delivered before.
        for (const QString &v : order) {
            const qint64 before = bensLastChange();
            ImportPackage(*m_ben, unstash(packages.value(v)));
            // What changes nothing here writes nothing either.
            QCOMPARE(bensLastChange() > before, v > latest);
            latest = std::max(latest, v);
        }
        const ComPtr<IRDOMail> now = reopen(*bens, *m_ben);
        QCOMPARE(now->Subject(), base + u' ' + expected);
        // Neither an older nor a repeated version may leave a second item or a conflict copy
        // behind.
        QCOMPARE(itemsStartingWith(base).size(), 1);
        QVERIFY(bensConflicts().isEmpty());
    }

    // A version from a peer that keeps none is applied as before, whatever ben changed.
    void versionlessPeerOverwritesAsBefore()
    {
        // Both sides change the same item without seeing each other, which would be a conflict if
        // versions were present.
        auto [annas, bens] = sharedItem(QStringLiteral("Versionless"));
        change(*bens, QStringLiteral("Versionless (ben)"));
        change(*annas, QStringLiteral("Versionless (anna)"));
        const QString package = packageOf(*annas);
        // Clearing the change key and history makes the package look as if it came from a peer
        // that keeps no versions.
        editItemFile(package, [](mailstore::MessageData &m) {
            m.changeKey.clear();
            m.predecessors.clear();
        });
        ImportPackage(*m_ben, package);
        // m_anna's change overwrites m_ben's, and no conflict copy appears.
        QCOMPARE(reopen(*bens, *m_ben)->Subject(), QStringLiteral("Versionless (anna)"));
        QCOMPARE(itemsStartingWith(QStringLiteral("Versionless")).size(), 1);
    }

    void conflicts_data()
    {
        // For example, 60000 sets m_anna's modification time one minute after m_ben's, and -60000
        // one minute before.
        QTest::addColumn<int>("annaLater"); // ms anna's change is later than ben's (0: same time)
        QTest::addColumn<QString>("tail");  // what a stranger put into the subject
        QTest::newRow("anna changed later: hers is kept") << 60000 << QString();
        QTest::newRow("ben changed later: his is kept") << -60000 << QString();
        QTest::newRow("same time: the larger change key is kept") << 0 << QString();
        // The tail adds a right-to-left override, a line separator and markup, so the row can
        // check what the status line shows.
        QTest::newRow("a subject with bidirectional controls, a separator and markup")
            << 60000 << QString::fromUtf8(" \u202E<b>x\u2028signed with the key 1234");
    }
    void conflicts()
    {
        QFETCH(int, annaLater);
        QFETCH(QString, tail);
        // m_serial keeps each row's subject distinct, because the conflict copies of earlier rows
        // stay in the calendar.
        const QString base = QStringLiteral("Conflict %1").arg(++m_serial) + tail;
        auto [annas, bens] = sharedItem(base);
        // Both changes start from the same imported version and neither has seen the other.
        change(*bens, base + QStringLiteral(" (ben)"));
        change(*annas, base + QStringLiteral(" (anna)"));
        const QByteArray bensKey = bens->ChangeKey();
        const QByteArray annasKey = annas->ChangeKey();
        const QDateTime bensTime = bens->LastModificationTime();
        const QString package = packageOf(*annas);
        // Only the time of m_anna's version is moved, relative to m_ben's saved time, so the row
        // alone decides which change is later.
        editItemFile(package,
                     [&](mailstore::MessageData &m) { m.modified = bensTime.addMSecs(annaLater); });
        const int conflictsBefore = int(bensConflicts().size());
        ImportPackage(*m_ben, package);

        // The later time wins. With equal times, the byte-wise larger change key wins, so both
        // computers pick the same winner.
        const bool annaWins = annaLater != 0 ? annaLater > 0 : annasKey > bensKey;
        const QString winner = annaWins ? QStringLiteral("anna") : QStringLiteral("ben");
        const QString loser = annaWins ? QStringLiteral("ben") : QStringLiteral("anna");
        const ComPtr<IRDOMail> item = reopen(*bens, *m_ben);
        // The winner stays as the item under its own subject and its own change key.
        QCOMPARE(item->Subject(), base + QStringLiteral(" (%1)").arg(winner));
        QCOMPARE(item->ChangeKey(), annaWins ? annasKey : bensKey);
        // Both histories: the two versions never conflict again.
        QVERIFY(ChangeKeys::includes(item->PredecessorChangeList(), annasKey));
        QVERIFY(ChangeKeys::includes(item->PredecessorChangeList(), bensKey));

        // The losing version becomes a copy whose subject adds " (conflict copy from " after the
        // loser's subject.
        const QStringList copies =
            itemsStartingWith(base + QStringLiteral(" (%1) (conflict copy from ").arg(loser));
        QCOMPARE(copies.size(), 1);
        // Two items in all: the winner and the one copy.
        QCOMPARE(itemsStartingWith(base).size(), 2);
        const ComPtr<IRDOMail> copy = m_ben->RSession->GetMessageFromID(copies.first());
        const QString loserAddress = loser + QStringLiteral("@example.test");
        // After "from", the copy's subject names the loser's address and then a comma.
        QVERIFY2(
            copy->Subject().startsWith(
                base + QStringLiteral(" (%1) (conflict copy from %2, ").arg(loser, loserAddress)),
            qPrintable(copy->Subject()));
        QCOMPARE(copy->ChangeKey(), annaWins ? bensKey : annasKey);
        // The copy is recorded in m_ben's export map under the file name ConflictCopyFile derives
        // from its change key.
        QCOMPARE(m_ben->exportMap.itemOf(m_benCalendar, ConflictCopyFile(copy->ChangeKey())),
                 copy->EntryID());

        // One conflict record is added. Its subject is m_ben's subject as it was before the
        // import, whoever won.
        const QList<mailstore::Conflict> found = bensConflicts();
        QCOMPARE(found.size(), conflictsBefore + 1);
        QCOMPARE(found.last().subject, base + QStringLiteral(" (ben)"));
        QCOMPARE(found.last().kept, winner + QStringLiteral("@example.test"));
        QCOMPARE(found.last().copied, loserAddress);
        // The status line reports the conflict.
        QVERIFY2(m_ben->status.startsWith(QStringLiteral("Conflict in \"")),
                 qPrintable(m_ben->status));
        // The subject as it may be shown: plain letters, nothing that reorders or breaks the line.
        QVERIFY2(m_ben->status.contains(ShownText(base + QStringLiteral(" (ben)"))),
                 qPrintable(m_ben->status));
        // The override and line separator from the tail must not reach the status line.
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
        // Each side changes the item without seeing the other's change, then each imports the
        // other's package.
        const QString base = QStringLiteral("Crossing");
        auto [annas, bens] = sharedItem(base);
        change(*annas, base + QStringLiteral(" (anna)"));
        change(*bens, base + QStringLiteral(" (ben)"));
        // m_anna's package for m_ben and m_ben's package for m_anna are both made before either
        // import, so neither has seen the other.
        const QString toBen = packageOf(*annas);
        QVERIFY(ExportItem(*m_ben, *bens));
        const QString toAnna = handOver(*m_ben, *m_anna);
        // Anna lists ben with Modify rights for his packages of her calendar.
        m_anna->share(annas->Parent().query<IRDOFolder>()->EntryID(),
                      {anna(QStringLiteral("Allow"), QStringLiteral("Allow"), true,
                            QStringLiteral("ben@example.test"))});
        // Each computer finds the conflict by itself and makes its own copy.
        ImportPackage(*m_ben, toBen);
        ImportPackage(*m_anna, toAnna);
        // Each sends its copy; each already has the other's.
        const QStringList bensCopies = itemsStartingWith(base + QStringLiteral(" ("), m_ben);
        const QStringList annasCopies = itemsStartingWith(base + QStringLiteral(" ("), m_anna);
        QCOMPARE(bensCopies.size(), 2);
        QCOMPARE(annasCopies.size(), 2);
        // Each sends its copy to the other. Afterwards they must agree without making a third
        // version.
        sendAllBut(*m_ben, *m_anna, bensCopies, bens->EntryID());
        sendAllBut(*m_anna, *m_ben, annasCopies, annas->EntryID());

        // Lines of subject, change key and history for every matching item. They are sorted so the
        // order of Items does not matter.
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
        // Both computers must hold the same item and the same copy with the same histories.
        QCOMPARE(state(*m_anna), state(*m_ben));
    }

    // Versions that lie: each is refused or defused, the log says why, and ben's item, its
    // version and the store's counter stay as they were (a conflict copy only where two real
    // versions met).
    void hostileVersions_data()
    {
        // Selects which forgery the test applies to m_anna's package; `logged` is a substring that
        // must appear among the raised messages.
        QTest::addColumn<QString>("attack");
        QTest::addColumn<QString>("logged");
        // A change key whose counter for m_anna's replica jumps more than MaxCounterStep past the
        // highest counter m_ben has seen from it.
        QTest::newRow("6: a counter far ahead of its replica") << "far counter"
                                                               << "more than 1048576 past";
        // Only the history is forged, claiming a counter of m_ben's own replica beyond what his
        // store has reached.
        QTest::newRow("6: a list that claims a far counter of ben's own")
            << "far own counter"
            << "the highest this store has seen from it";
        // The version claims a modification time far ahead of its arrival.
        QTest::newRow("8: a time far in the future")
            << "future"
            << "after it arrived; it counts as changed when it arrived";
        // The package carries a second file for the same item, holding a third version.
        QTest::newRow("8: two conflicting versions of one item in one package")
            << "two copies"
            << "one conflict copy per item and package";
        // The ChangedBy property names an address missing from the folder's sharing list.
        QTest::newRow("8: an author not on the sharing list")
            << "stranger"
            << "names an unknown computer: its version says it was made by "
               "\"mallory@example.test\", whom the folder's sharing list does not "
               "have";
    }
    void hostileVersions()
    {
        QFETCH(QString, attack);
        QFETCH(QString, logged);
        const QString base = QStringLiteral("Hostile %1").arg(++m_serial);
        auto [annas, bens] = sharedItem(base);
        // The replicas and highest counters are read as m_ben's store knows them before the
        // import, so the refusals can be checked against them.
        const QUuid annasReplica = storeOf(*m_anna)->replica();
        const QUuid bensReplica = storeOf(*m_ben)->replica();
        const quint64 annasHighest = storeOf(*m_ben)->highestCounter(annasReplica);
        const quint64 bensCounter = storeOf(*m_ben)->highestCounter(bensReplica);
        // In the two counter rows m_ben does not change his item, so a refused package must leave
        // everything exactly as it was. The other rows make a real concurrent change.
        if (attack != "far counter" && attack != "far own counter")
            change(*bens, base + QStringLiteral(" (ben)"));
        change(*annas, base + QStringLiteral(" (anna)"));
        QString package = packageOf(*annas);
        const QStringList before = stateOf(*reopen(*bens, *m_ben));
        const qint64 changesBefore = bensLastChange();
        const qsizetype copiesBefore = itemsStartingWith(base).size();
        // One past the largest allowed step. With annasHighest at 5, this is 5 + MaxCounterStep +
        // 1.
        const quint64 far = annasHighest + ChangeKeys::MaxCounterStep + 1;
        const int conflictsBefore = int(bensConflicts().size());

        if (attack == "far counter") {
            editItemFile(package, [&](mailstore::MessageData &m) {
                // The forged key is also added to the history, so the package's key and its
                // history agree.
                m.changeKey = ChangeKeys::make(annasReplica, far);
                m.predecessors = ChangeKeys::merge(
                    m.predecessors, ChangeKeys::list({*ChangeKeys::parse(m.changeKey)}));
            });
        } else if (attack == "far own counter") {
            // The change key is left alone; only the history claims a counter of m_ben's replica
            // past his highest.
            editItemFile(package, [&](mailstore::MessageData &m) {
                m.predecessors = ChangeKeys::merge(
                    m.predecessors,
                    ChangeKeys::list({*ChangeKeys::parse(ChangeKeys::make(
                        bensReplica, bensCounter + ChangeKeys::MaxCounterStep + 1))}));
            });
        } else if (attack == "future") {
            // Ben's change counts as made an hour on; anna's claims the year 2100.
            auto store = storeOf(*m_ben);
            // m_ben's own version is rewritten through the store with a time one hour from now,
            // saved with Version::Given.
            mailstore::MessageData mine = store->message(store->messageNumber(bens->EntryID()));
            mine.modified = QDateTime::currentDateTimeUtc().addSecs(3600);
            store->save(mine, mailstore::Version::Given);
            editItemFile(package, [](mailstore::MessageData &m) {
                m.modified = QDateTime(QDate(2100, 1, 1), QTime(0, 0), Qt::UTC);
            });
        } else if (attack == "two copies") {
            // A second name for ben's item, and under it a second version that has seen
            // neither ben's nor anna's change.
            const QString second = QStringLiteral("B").repeated(32);
            // The item gets a second file name of 32 letters in m_ben's export map, and its
            // original name is mapped again afterwards.
            const QString file = m_ben->exportMap.fileOf(m_benCalendar, bens->EntryID());
            m_ben->exportMap.mapItem(m_benCalendar, second, bens->EntryID());
            m_ben->exportMap.mapItem(m_benCalendar, file, bens->EntryID());
            mailstore::MessageData other;
            mailstore::MessageFile::load(package + u'/' + file + ".msg", other);
            other.subject = base + QStringLiteral(" (another)");
            // A fresh random replica with counter 1, and a history holding only itself, so this
            // version has seen neither change.
            other.changeKey = ChangeKeys::make(QUuid::createUuid(), 1);
            other.predecessors = ChangeKeys::list({*ChangeKeys::parse(other.changeKey)});
            mailstore::MessageFile::save(other, package + u'/' + second + ".msg");
        } else if (attack == "stranger") {
            editItemFile(package, [](mailstore::MessageData &m) {
                m.properties.insert(ChangedByProperty, QStringLiteral("mallory@example.test"));
                // The time is set one hour back, so m_ben's change, made just now, is the later
                // one.
                m.modified = QDateTime::currentDateTimeUtc().addSecs(-3600);
            });
        }
        // Bounds the import in time, so the copy's time can be checked against the moment it
        // arrived.
        const QDateTime importStarted = QDateTime::currentDateTimeUtc();
        // Gathers the messages raised during the import, which verifyLogged then searches.
        RaisedMessages raised;
        ImportPackage(*m_ben, package);
        const QDateTime importEnded = QDateTime::currentDateTimeUtc();
        if (!logged.isEmpty())
            verifyLogged(raised, logged);
        const ComPtr<IRDOMail> item = reopen(*bens, *m_ben);

        if (attack == "far counter" || attack == "far own counter") {
            // The refusal names the sender, the replica the counter belongs to, and the counters
            // involved.
            verifyLogged(raised, QStringLiteral("from anna@example.test is refused"));
            verifyLogged(raised, attack == "far counter"
                                     ? annasReplica.toString(QUuid::WithoutBraces)
                                     : bensReplica.toString(QUuid::WithoutBraces));
            // The far-counter message gives both the claimed counter and the highest one seen; the
            // own-counter message gives only m_ben's highest.
            verifyLogged(raised, attack == "far counter"
                                     ? QStringLiteral("claims the change %1, more than 1048576 "
                                                      "past %2,")
                                           .arg(far)
                                           .arg(annasHighest)
                                     : QStringLiteral("past %1,").arg(bensCounter));
            QCOMPARE(stateOf(*item), before);
            QCOMPARE(bensLastChange(), changesBefore);
            QCOMPARE(itemsStartingWith(base).size(), copiesBefore);
            // Neither highest counter moves, so the forged counter is not remembered and does not
            // block later real ones.
            QCOMPARE(storeOf(*m_ben)->highestCounter(annasReplica), annasHighest);
            QCOMPARE(storeOf(*m_ben)->highestCounter(bensReplica), bensCounter);
            // Anna's real changes still arrive: nothing froze them.
            change(*annas, base + QStringLiteral(" (anna, later)"));
            ImportPackage(*m_ben, packageOf(*annas));
            QCOMPARE(reopen(*bens, *m_ben)->Subject(), base + QStringLiteral(" (anna, later)"));
        } else if (attack == "future") {
            // Anna's version counts as made when it arrived: ben's later one stays.
            QCOMPARE(item->Subject(), base + QStringLiteral(" (ben)"));
            // m_anna's version survives only as a conflict copy.
            const QStringList copies =
                itemsStartingWith(base + QStringLiteral(" (anna) (conflict"));
            QCOMPARE(copies.size(), 1);
            const ComPtr<IRDOMail> copy = m_ben->RSession->GetMessageFromID(copies.first());
            // The copy's time falls within the import, allowing one second before it started.
            QVERIFY(copy->LastModificationTime() >= importStarted.addSecs(-1));
            QVERIFY(copy->LastModificationTime() <= importEnded);
            // The forged time does not appear in the copy's subject.
            QVERIFY2(!copy->Subject().contains(QStringLiteral("2100")),
                     qPrintable(copy->Subject()));
        } else if (attack == "two copies") {
            // The package brought three versions, yet exactly one more item and one more conflict
            // record appear.
            QCOMPARE(itemsStartingWith(base).size(), copiesBefore + 1);
            QCOMPARE(int(bensConflicts().size()), conflictsBefore + 1);
        } else if (attack == "stranger") {
            // m_ben's later change stays as the item.
            QCOMPARE(item->Subject(), base + QStringLiteral(" (ben)"));
            const QStringList copies =
                itemsStartingWith(base + QStringLiteral(" (anna) (conflict"));
            QCOMPARE(copies.size(), 1);
            const QString subject = m_ben->RSession->GetMessageFromID(copies.first())->Subject();
            // The copy names UnknownAuthor instead of the address the file claims.
            QVERIFY2(subject.startsWith(base + QStringLiteral(" (anna) (conflict copy from ") +
                                        UnknownAuthor + u','),
                     qPrintable(subject));
            // The claimed address reaches neither the conflict record nor the status line.
            QVERIFY(!bensConflicts().last().copied.contains(QStringLiteral("mallory")));
            QVERIFY(!m_ben->status.contains(QStringLiteral("mallory")));
        }
    }

    // Two computers hold two contents under one change key: each takes the other's for a
    // conflict, and both end with the same item and the same single copy, byte for byte.
    void sameKeyOtherContentConverges()
    {
        const QString base = QStringLiteral("One key");
        auto [annas, bens] = sharedItem(base);
        // Both sides hold this key after sharedItem; the body is then rewritten without a new key.
        const QByteArray key = annas->ChangeKey();
        {
            auto store = storeOf(*m_anna);
            // Saving with Version::Given changes m_anna's body while the check below shows the
            // change key is unchanged.
            mailstore::MessageData forged = store->message(store->messageNumber(annas->EntryID()));
            forged.body = QStringLiteral("another content under the same key");
            store->save(forged, mailstore::Version::Given);
        }
        annas = reopen(*annas, *m_anna);
        QCOMPARE(annas->ChangeKey(), key);
        QCOMPARE(bens->ChangeKey(), key);
        // m_ben gets Modify rights for his packages, so m_anna accepts what he sends.
        m_anna->share(annas->Parent().query<IRDOFolder>()->EntryID(),
                      {anna(QStringLiteral("Allow"), QStringLiteral("Allow"), true,
                            QStringLiteral("ben@example.test"))});
        const QString toBen = packageOf(*annas);
        QVERIFY(ExportItem(*m_ben, *bens));
        const QString toAnna = handOver(*m_ben, *m_anna);
        const int conflictsBefore = int(bensConflicts().size());
        ImportPackage(*m_ben, toBen);
        ImportPackage(*m_anna, toAnna);
        // m_ben treats the same key with a different content as a conflict and records one.
        QCOMPARE(int(bensConflicts().size()), conflictsBefore + 1);
        const QStringList bensItems = itemsStartingWith(base, m_ben);
        QCOMPARE(bensItems.size(), 2);
        // The copies are exchanged so each side holds both contents.
        sendAllBut(*m_ben, *m_anna, bensItems, bens->EntryID());
        sendAllBut(*m_anna, *m_ben, itemsStartingWith(base, m_anna), annas->EntryID());
        // The body and content digest are compared too, because the two versions differ only in
        // content.
        auto state = [&](TestSyncForm &on) {
            QStringList lines;
            for (const QString &id : itemsStartingWith(base, &on)) {
                const ComPtr<IRDOMail> m = on.RSession->GetMessageFromID(id);
                lines << m->Subject() + u' ' + m->Body() + u' ' +
                             QString::fromLatin1(m->ChangeKey().toHex()) + u' ' +
                             QString::fromLatin1(m->ContentDigest().toHex());
            }
            lines.sort();
            return lines;
        };
        QCOMPARE(state(*m_anna).size(), 2);
        QCOMPARE(state(*m_anna), state(*m_ben));
        // The copy's subject names its time in UTC, as every computer writes it.
        QVERIFY2(
            state(*m_ben).join(u'\n').contains(QRegularExpression(QStringLiteral(
                R"(\(conflict copy from anna@example\.test, \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\))"))),
            qPrintable(state(*m_ben).join(u'\n')));
        // And the same package again is the same version: nothing more.
        const qint64 before = bensLastChange();
        // Importing m_anna's package again must not write anything.
        ImportPackage(*m_ben, packageOf(*annas));
        QCOMPARE(bensLastChange(), before);
    }

    // A deleted item file keeps a tombstone; an old copy of the item never brings it back.
    void deletedStaysDeleted_data()
    {
        // `back` says whether the item must exist after the replay. An empty `logged` means
        // nothing may be raised at all.
        QTest::addColumn<QString>("case_");
        QTest::addColumn<bool>("back");
        QTest::addColumn<QString>("logged");
        // m_ben deletes the item himself, then m_anna's original file arrives while she has only
        // Write rights.
        QTest::newRow("7: old file replayed by a sender with Write only, deleted here")
            << "write only" << false << "its deletion had seen this version";
        // m_anna deletes the item and m_ben applies her deletion; then her original file arrives
        // again.
        QTest::newRow("7: old file replayed with Modify, deletion from the package")
            << "modify" << false << "its deletion had seen this version";
        // m_ben deletes the item; m_anna then changes it, so her version includes the one he
        // deleted.
        QTest::newRow("a version that has seen the deleted one comes back")
            << "newer" << true << QString();
        // m_ben changes and then deletes the item; m_anna's change has not seen his change.
        QTest::newRow("a change made without knowing of the deletion comes back, logged")
            << "conflict" << true << "without knowing of its deletion here";
        // m_anna deletes to Deleted Items and moves the item back unchanged.
        QTest::newRow("restored by its deleter: comes back") << "restored" << true << QString();
    }
    void deletedStaysDeleted()
    {
        QFETCH(QString, case_);
        QFETCH(bool, back);
        QFETCH(QString, logged);
        const QString base = QStringLiteral("Tombstone %1").arg(++m_serial);
        auto [annas, bens] = sharedItem(base);
        // The first version is stashed now, so it can be replayed after the deletion.
        const QString old = stash(packageOf(*annas));
        QDir(m_ben->InboxDir + m_dirName).removeRecursively();
        const QString bensId = bens->EntryID();
        QString replay;
        if (case_ == "modify" || case_ == "restored") {
            // Anna deletes; ben applies her deletion.
            const QString annasId = annas->EntryID();
            // The history at the moment of deletion is what the deletion record claims to have
            // seen.
            const QByteArray seen = annas->PredecessorChangeList();
            // The "restored" row moves the item to Deleted Items so it can be moved back; other
            // rows delete it outright.
            annas->Delete(case_ == "restored" ? dfMoveToDeletedItems : dfHardDelete);
            // m_anna's outbox is cleared first, so the handOver below carries only the deletion
            // record.
            QDir(m_anna->OutboxDir + m_dirName).removeRecursively();
            QVERIFY(RecordDeletedItem(*m_anna, annasId, m_anna->folder(olFolderCalendar)->EntryID(),
                                      m_anna->address(), seen));
            ImportPackage(*m_ben, handOver(*m_anna, *m_ben));
            // m_ben must have applied the deletion before the replay.
            QVERIFY(itemsStartingWith(base).isEmpty());
            replay = old;
            if (case_ == "restored") {
                // She takes it back out of Deleted Items, unchanged.
                auto store = storeOf(*m_anna);
                (void)store->move(store->messageNumber(annasId),
                                  store->defaultFolder(olFolderCalendar)->id);
                const ComPtr<IRDOMail> restored = m_anna->RSession->GetMessageFromID(annasId);
                // The restored item still carries a change key that the deletion had seen.
                QVERIFY(ChangeKeys::includes(seen, restored->ChangeKey()));
                replay = stash(packageOf(*restored));
                // After the export, the check requires the restored item to carry a key the
                // deletion had not seen.
                QVERIFY(!ChangeKeys::includes(seen, reopen(*restored, *m_anna)->ChangeKey()));
                QDir(m_ben->InboxDir + m_dirName).removeRecursively();
            }
        } else {
            // In the "conflict" row, m_ben's change is made before his deletion, so m_anna's later
            // change has not seen it.
            if (case_ == "conflict")
                change(*bens, base + QStringLiteral(" (ben)"));
            const QByteArray seen = reopen(*bens, *m_ben)->PredecessorChangeList();
            bens->Delete(dfHardDelete);
            QVERIFY(RecordDeletedItem(*m_ben, bensId, m_benCalendar, m_ben->address(), seen));
            // m_ben's deletion stays local; its package is removed instead of sent.
            QDir(m_ben->OutboxDir + m_dirName).removeRecursively();
            if (case_ == "write only") {
                // The replay then arrives from a sender without Modify rights.
                setRights({anna(QStringLiteral("Deny"), QStringLiteral("Allow"))});
                replay = old;
            } else {
                // The "newer" and "conflict" rows replay a fresh change of m_anna's instead of her
                // original file.
                change(*annas, base + QStringLiteral(" (anna)"));
                replay = stash(packageOf(*annas));
                QDir(m_ben->InboxDir + m_dirName).removeRecursively();
            }
        }
        const qint64 changesBefore = bensLastChange();
        RaisedMessages raised;
        ImportPackage(*m_ben, unstash(replay));
        if (!logged.isEmpty())
            verifyLogged(raised, logged);
        else
            QVERIFY2(raised.isEmpty(), qPrintable(raised.join(u'\n')));
        QCOMPARE(itemsStartingWith(base).size(), back ? 1 : 0);
        // A refused replay writes nothing, is logged, and fails the same way when delivered again.
        if (!back) {
            QCOMPARE(bensLastChange(), changesBefore);
            verifyLogged(raised, QStringLiteral("from anna@example.test is refused"));
            // Replayed again: still nothing.
            ImportPackage(*m_ben, unstash(replay));
            QCOMPARE(itemsStartingWith(base).size(), 0);
        } else {
            // The restored item returns with its original subject; the others return as m_anna's
            // changed version.
            QCOMPARE(m_ben->RSession->GetMessageFromID(itemsStartingWith(base).first())->Subject(),
                     case_ == "restored" ? base : base + QStringLiteral(" (anna)"));
        }
    }

    // Two computers copy one lost version, one of them unable to name its author (the file
    // names someone its sharing list lacks): the copies are one item, and both keep the one
    // that names the author, without another conflict.
    void copiesNamedApartBecomeOne()
    {
        const QString base = QStringLiteral("Named apart");
        auto [annas, bens] = sharedItem(base);
        // Concurrent changes on both sides.
        change(*annas, base + QStringLiteral(" (anna)"));
        change(*bens, base + QStringLiteral(" (ben)"));
        // Ben's change is the later one: anna's version is the copy on both.
        {
            // m_ben's time is set 60 seconds after m_anna's, so both computers keep his version
            // and copy hers.
            auto store = storeOf(*m_ben);
            mailstore::MessageData mine = store->message(store->messageNumber(bens->EntryID()));
            mine.modified = annas->LastModificationTime().addSecs(60);
            store->save(mine, mailstore::Version::Given);
        }
        bens = reopen(*bens, *m_ben);
        const QString toBen = packageOf(*annas);
        // The package to m_ben names an author his sharing list lacks, so his copy names
        // UnknownAuthor while m_anna's copy names her.
        editItemFile(toBen, [](mailstore::MessageData &m) {
            m.properties.insert(ChangedByProperty, QStringLiteral("carl@example.test"));
        });
        QVERIFY(ExportItem(*m_ben, *bens));
        const QString toAnna = handOver(*m_ben, *m_anna);
        m_anna->share(annas->Parent().query<IRDOFolder>()->EntryID(),
                      {anna(QStringLiteral("Allow"), QStringLiteral("Allow"), true,
                            QStringLiteral("ben@example.test"))});
        ImportPackage(*m_ben, toBen);
        ImportPackage(*m_anna, toAnna);
        const QString named =
            base + QStringLiteral(" (anna) (conflict copy from anna@example.test, ");
        const QString unnamed =
            base + QStringLiteral(" (anna) (conflict copy from ") + UnknownAuthor;
        // Each computer holds its own form of the same copy.
        QCOMPARE(itemsStartingWith(unnamed, m_ben).size(), 1);
        QCOMPARE(itemsStartingWith(named, m_anna).size(), 1);
        const int conflictsBefore = int(bensConflicts().size());

        // The copies are exchanged in both directions.
        for (const QString &id : itemsStartingWith(unnamed, m_ben))
            QVERIFY(ExportItem(*m_ben, *m_ben->RSession->GetMessageFromID(id)));
        ImportPackage(*m_anna, handOver(*m_ben, *m_anna));
        for (const QString &id : itemsStartingWith(named, m_anna))
            QVERIFY(ExportItem(*m_anna, *m_anna->RSession->GetMessageFromID(id)));
        ImportPackage(*m_ben, handOver(*m_anna, *m_ben));
        // Both sides end with only the named copy, the item and nothing else.
        for (TestSyncForm *on : {m_anna, m_ben}) {
            QCOMPARE(itemsStartingWith(named, on).size(), 1);
            QCOMPARE(itemsStartingWith(unnamed, on).size(), 0);
            QCOMPARE(itemsStartingWith(base, on).size(), 2);
        }
        // Merging the two copies records no new conflict on m_ben.
        QCOMPARE(int(bensConflicts().size()), conflictsBefore);
    }

    void deletions_data()
    {
        // `deleted` says whether m_ben's item must be gone after the import.
        QTest::addColumn<bool>("changedHere"); // ben changed the item after anna's last version
        QTest::addColumn<bool>("withVersion"); // anna's package says what she had seen
        QTest::addColumn<bool>("deleted");
        QTest::newRow("deleter had seen the version") << false << true << true;
        QTest::newRow("a change the deleter had not seen") << true << true << false;
        // With no history in the deletion, the item is deleted even though m_ben changed it.
        QTest::newRow("older peer: deleted as before") << true << false << true;
    }
    void deletions()
    {
        QFETCH(bool, changedHere);
        QFETCH(bool, withVersion);
        QFETCH(bool, deleted);
        const QString base = QStringLiteral("Deleted %1").arg(++m_serial);
        auto [annas, bens] = sharedItem(base);
        // m_ben's change comes after the history m_anna captures below, so her deletion has not
        // seen it.
        if (changedHere)
            change(*bens, base + QStringLiteral(" (ben)"));
        const QString annasId = annas->EntryID();
        const QString annaCalendar = m_anna->folder(olFolderCalendar)->EntryID();
        const QByteArray seen = annas->PredecessorChangeList();
        annas->Delete(dfHardDelete);
        QDir(m_anna->OutboxDir + m_dirName).removeRecursively();
        // An empty history stands for a deletion from a peer that keeps no versions.
        QVERIFY(RecordDeletedItem(*m_anna, annasId, annaCalendar, m_anna->address(),
                                  withVersion ? seen : QByteArray()));
        // m_ben's outbox is cleared, so the check below sees only what this import wrote.
        QDir(m_ben->OutboxDir + m_dirName).removeRecursively();
        ImportPackage(*m_ben, handOver(*m_anna, *m_ben));

        QCOMPARE(itemsStartingWith(base).isEmpty(), deleted);
        // A change that wins goes back to the deleter as the item.
        const QString file = m_ben->exportMap.fileOf(m_benCalendar, bens->EntryID());
        // A surviving item is written to m_ben's outbox as its item file, to be sent back to the
        // deleter.
        QCOMPARE(QFileInfo::exists(m_ben->OutboxDir + m_dirName + u'/' + file + ".msg"), !deleted);
    }
};

QTEST_MAIN(TestVersions)
#include "tst_versions.moc"
