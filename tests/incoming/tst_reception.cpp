#include "incoming/Reception.h"
#include "outgoing/Export.h"
#include "outgoing/Sender.h"
#include "package/Package.h"
#include "platform/zip/SplitZip.h"
#include "support/Delivery.h"
#include "sync/Poll.h"
#include "sync/StoreEvents.h"
#include "sync/Timers.h"

#include <QTest>

// Update e-mails arriving on the receiving computer: the marks that keep an e-mail out, parts in
// any order, later part lists, the poll, other archive extensions and the echo-suppression window.
class TestReception : public QObject, protected TwoComputersTest {
    Q_OBJECT
private:
    int m_serial = 0;

    // Anna exports `count` items of `size` bytes that do not compress and sends the package;
    // returns the update e-mails as they arrive in ben's inbox, in the order they were sent.
    QStringList sendItems(int count, qsizetype size, const QString &subject)
    {
        for (int i = 0; i < count; ++i) {
            const int serial = ++m_serial;
            const QString blob = writeFile(m_dir.filePath(QStringLiteral("blob%1.bin").arg(serial)),
                                           incompressible(size, quint32(serial)));
            if (!ExportItem(*m_anna,
                            *m_anna->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"),
                                             subject + QString::number(i), blob)))
                QTest::qFail("the export failed", __FILE__, __LINE__);
        }
        zTimerTimer(*m_anna);
        return deliver(*m_anna, *m_ben);
    }
    int bensItems(const QString &prefix) const
    {
        int n = 0;
        const ComPtr<IRDOItems> items = m_ben->folder(olFolderCalendar)->Items();
        for (int i = 1; i <= items->Count(); ++i)
            n += items->Item(i)->Subject().startsWith(prefix) ? 1 : 0;
        return n;
    }
    bool exists(const QString &entryId) const
    {
        try {
            (void)m_ben->RSession->GetMessageFromID(entryId);
            return true;
        } catch (const Exception &) {
            return false;
        }
    }

private slots:
    void initTestCase() { setUpComputers(); }
    void init()
    {
        m_anna->Extension = QStringLiteral(".zip");
        m_ben->zTimer2.stop();
        m_ben->UpdatedItems.clear();
    }

    void leftAlone_data()
    {
        QTest::addColumn<bool>("marked");
        QTest::addColumn<bool>("inDeletedItems");
        QTest::newRow("marked Outgoing") << true << false;
        QTest::newRow("in deleted items") << false << true;
    }
    void leftAlone()
    {
        QFETCH(bool, marked);
        QFETCH(bool, inDeletedItems);
        const QString id =
            receive(*m_ben, QStringLiteral("anna@example.test"), UpdateEmailSubject,
                    {{QStringLiteral("X.txt"), "X.zip\r\n"}, {QStringLiteral("X.zip"), "zip"}});
        const ComPtr<IRDOMail> mail = m_ben->RSession->GetMessageFromID(id);
        if (marked) {
            mail->SetNamedProperty(QStringLiteral("Drumel"), QStringLiteral("Outgoing"));
            mail->Save();
        }
        if (inDeletedItems)
            mail->Delete(dfMoveToDeletedItems);
        ProcessUpdateEmail(*m_ben, *m_ben->RSession->GetMessageFromID(id));
        QVERIFY(exists(id));
        QVERIFY(inboxDirFiles().isEmpty());
        m_ben->RSession->GetMessageFromID(id)->Delete(dfHardDelete);
    }

    void partsInAnyOrder_data()
    {
        QTest::addColumn<QList<int>>("order");
        QTest::newRow("as sent") << QList{0, 1, 2};
        QTest::newRow("reversed") << QList{2, 1, 0};
        QTest::newRow("final part first") << QList{2, 0, 1};
    }
    void partsInAnyOrder()
    {
        QFETCH(QList<int>, order);
        const QString prefix = QStringLiteral("Order %1 ").arg(QTest::currentDataTag());
        const QStringList mails = sendItems(3, 850 * 1024, prefix);
        QCOMPARE(mails.size(), 3);
        for (int k = 0; k < 3; ++k) {
            process(mails.at(order.at(k)));
            QVERIFY(!exists(mails.at(order.at(k))));
            if (k < 2) {
                QCOMPARE(bensItems(prefix), 0);
                QVERIFY(QFileInfo::exists(m_ben->InboxDir + m_dirName + QStringLiteral(".txt")));
            }
        }
        QCOMPARE(bensItems(prefix), 3);
        QVERIFY2(inboxDirFiles().isEmpty(), qPrintable(inboxDirFiles().join(u' ')));
        QCOMPARE(m_ben->UpdatedItems.size(), 3);
        QVERIFY(m_ben->zTimer2.isActive());
        QCOMPARE(m_ben->zTimer2.interval(), 1000);
        zTimer2Timer(*m_ben);
        QVERIFY(m_ben->UpdatedItems.isEmpty());
        QVERIFY(!m_ben->zTimer2.isActive());
    }

    void singlePart()
    {
        const QStringList mails = sendItems(1, 1000, QStringLiteral("Single "));
        QCOMPARE(mails.size(), 1);
        process(mails.first());
        QCOMPARE(bensItems(QStringLiteral("Single ")), 1);
        QVERIFY(inboxDirFiles().isEmpty());
    }

    void laterPackageReplacesAnIncompleteOne()
    {
        const QStringList first = sendItems(2, 800 * 1024, QStringLiteral("Lost "));
        QCOMPARE(first.size(), 2);
        process(first.at(0)); // the .z01 of a package whose final part never comes
        const QStringList second = sendItems(1, 1000, QStringLiteral("Later "));
        process(second.first());
        QCOMPARE(bensItems(QStringLiteral("Later ")), 1);
        QCOMPARE(bensItems(QStringLiteral("Lost ")), 0);
        QVERIFY2(inboxDirFiles().isEmpty(), qPrintable(inboxDirFiles().join(u' ')));
        m_ben->RSession->GetMessageFromID(first.at(1))->Delete(dfHardDelete);
    }

    // A package that lost a part leaves parts behind; the next package of the same folder
    // arrives whole even when a stale part makes its list complete first.
    void staleParts()
    {
        const QStringList lost = sendItems(3, 850 * 1024, QStringLiteral("Lost "));
        QCOMPARE(lost.size(), 3);
        process(lost.at(0));
        process(lost.at(2)); // part 2 never comes
        const QStringList next = sendItems(3, 850 * 1024, QStringLiteral("Next "));
        QCOMPARE(next.size(), 3);
        process(next.at(2));
        process(next.at(1)); // complete, with part 1 of the lost package: they do not fit
        QCOMPARE(bensItems(QStringLiteral("Next ")), 0);
        QVERIFY(inboxDirFiles().contains(m_dirName + QStringLiteral(".z01")));
        process(next.at(0));
        QCOMPARE(bensItems(QStringLiteral("Next ")), 3);
        QCOMPARE(bensItems(QStringLiteral("Lost ")), 0);
        QVERIFY2(inboxDirFiles().isEmpty(), qPrintable(inboxDirFiles().join(u' ')));
        m_ben->RSession->GetMessageFromID(lost.at(1))->Delete(dfHardDelete);
    }

    // Each e-mail leaves the inbox when handled, so a poll that handled them while counting
    // would skip every other one.
    void pollTakesEveryEmailItFinds()
    {
        const QStringList mails = sendItems(2, 800 * 1024, QStringLiteral("Both "));
        QCOMPARE(mails.size(), 2);
        zTimerSupTimer(*m_ben);
        QCOMPARE(bensItems(QStringLiteral("Both ")), 2);
        QVERIFY(!exists(mails.at(0)));
        QVERIFY(!exists(mails.at(1)));
    }

    // The import lets window messages through between items: an e-mail that completes the same
    // package meanwhile waits for the running import and is imported right after it, and the
    // echo-suppression window does not close while an import runs.
    void samePackageCompletedDuringItsImport()
    {
        const QStringList first = sendItems(2, 1000, QStringLiteral("First "));
        const QStringList second = sendItems(1, 1000, QStringLiteral("Second "));
        QCOMPARE(first.size(), 1);
        QCOMPARE(second.size(), 1);
        int importsRunning = -1;
        int secondDuringFirst = -1;
        bool windowOpen = false;
        bool remembered = false;
        m_ben->UpdatedItems << QStringLiteral("WRITTEN-BY-AN-EARLIER-IMPORT");
        QTimer::singleShot(0, this, [&] {
            importsRunning = int(m_ben->busyPackages.size());
            process(second.first());
            secondDuringFirst = bensItems(QStringLiteral("Second "));
            zTimer2Timer(*m_ben); // its tick, while the import runs
            windowOpen = m_ben->zTimer2.isActive();
            remembered =
                m_ben->UpdatedItems.contains(QStringLiteral("WRITTEN-BY-AN-EARLIER-IMPORT"));
        });
        process(first.first());
        QCOMPARE(importsRunning, 1);
        QCOMPARE(secondDuringFirst, 0);
        QVERIFY(windowOpen);
        QVERIFY(remembered);
        QCOMPARE(bensItems(QStringLiteral("First ")), 2);
        QCOMPARE(bensItems(QStringLiteral("Second ")), 1);
        QCOMPARE(m_ben->busyPackages.size(), 0);
        QCOMPARE(m_ben->waitingPackages.size(), 0);
        QVERIFY(inboxDirFiles().isEmpty());
    }

    void crashedReceptionIsFinishedAtTheNextStart_data()
    {
        QTest::addColumn<bool>("unpacked");
        // The import had begun: the package is unpacked and its list, parts and senders gone.
        QTest::newRow("import cut short") << true;
        // The e-mail that completed the package was taken in; the import never began.
        QTest::newRow("import never began") << false;
    }
    void crashedReceptionIsFinishedAtTheNextStart()
    {
        QFETCH(bool, unpacked);
        const QString prefix = QStringLiteral("Resumed %1 ").arg(QTest::currentDataTag());
        for (int i = 0; i < 2; ++i)
            if (!ExportItem(*m_anna,
                            *m_anna->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"),
                                             prefix + QString::number(i))))
                QTest::qFail("the export failed", __FILE__, __LINE__);

        zTimerTimer(*m_anna);
        // What the crashed run left in ben's work folder, made from the e-mail it took in.
        const ComPtr<IRDOItems> outbox = m_anna->folder(olFolderOutbox)->Items();
        QCOMPARE(outbox->Count(), 1);
        const ComPtr<IRDOMail> mail = outbox->Item(1);
        const ComPtr<IRDOAttachments> attachments = mail->Attachments();
        QString senders;
        for (int a = 1; a <= attachments->Count(); ++a) {
            const QString name = attachments->Item(a)->FileName();
            attachments->Item(a)->SaveAsFile(m_ben->InboxDir + name);
            senders += name + QStringLiteral("\tanna@example.test\n");
        }
        mail->Delete(dfHardDelete);
        if (unpacked) {
            SplitZipReader(m_ben->InboxDir + m_dirName + QStringLiteral(".zip"))
                .extractAll(m_ben->InboxDir, m_dirName + u'/');
            RemovePackageParts(m_ben->InboxDir, m_dirName);
        } else {
            QDir().mkpath(m_ben->InboxDir + QStringLiteral(".senders"));
            writeFile(m_ben->InboxDir + QStringLiteral(".senders/") + m_dirName, senders.toUtf8());
        }

        m_ben->lastInboxSweep = QDateTime(); // a new run
        zTimerSupTimer(*m_ben);
        QCOMPARE(bensItems(prefix), 2);
        QVERIFY2(inboxDirFiles().isEmpty(), qPrintable(inboxDirFiles().join(u' ')));
        // Taken up once: a later poll finds nothing more to do.
        zTimerSupTimer(*m_ben);
        QCOMPARE(bensItems(prefix), 2);
    }

    void otherExtension()
    {
        m_anna->Extension = QStringLiteral(".dat");
        const QStringList mails = sendItems(2, 700 * 1024, QStringLiteral("Dat "));
        QCOMPARE(mails.size(), 2);
        for (const QString &id : mails)
            process(id);
        QCOMPARE(bensItems(QStringLiteral("Dat ")), 2);
        QVERIFY(inboxDirFiles().isEmpty());
    }

    void pollFindsTheInboxOnly()
    {
        const QStringList mails = sendItems(1, 1000, QStringLiteral("Polled "));
        // An e-mail that a rule filed elsewhere waits for its store event.
        const QString elsewhere =
            receive(*m_ben, QStringLiteral("anna@example.test"), UpdateEmailSubject, {});
        const auto store = mailstore::Store::open(m_ben->profile().storePaths().first());
        store->move(store->messageNumber(elsewhere), store->defaultFolder(olFolderNotes)->id);
        zTimerSupTimer(*m_ben);
        QVERIFY(!exists(mails.first()));
        QCOMPARE(bensItems(QStringLiteral("Polled ")), 1);
        QVERIFY(exists(elsewhere));
        m_ben->RSession->GetMessageFromID(elsewhere)->Delete(dfHardDelete);
    }

    void withoutAPackage_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("no attachments") << QStringList{};
        QTest::newRow("no part list") << QStringList{QStringLiteral("Y.bin")};
    }
    // Marked and deleted, and nothing of it is kept.
    void withoutAPackage()
    {
        QFETCH(QStringList, names);
        QList<std::pair<QString, QByteArray>> files;
        for (const QString &name : names)
            files.append({name, "data"});
        const QString id =
            receive(*m_ben, QStringLiteral("anna@example.test"), UpdateEmailSubject, files);
        process(id);
        QVERIFY(!exists(id));
        QCOMPARE(inboxDirFiles(), QStringList());
    }

    // The import's own store events are not sent back; a change made here right after it goes
    // back under anna's names, with no window in which it would be lost.
    void importedItemsAreNotSentBack()
    {
        TStoreSinks sinks;
        SubscribeStoreEvents(*m_ben, sinks);
        m_ben->MonitoredFolders.add(m_benCalendar);
        const auto unshare = qScopeGuard([this] { m_ben->MonitoredFolders.remove(m_benCalendar); });
        const QStringList mails = sendItems(1, 1000, QStringLiteral("Echo "));
        process(mails.first());
        QCOMPARE(m_ben->UpdatedItems.size(), 1);
        const ComPtr<IRDOMail> imported =
            m_ben->RSession->GetMessageFromID(m_ben->UpdatedItems.first());
        const QString package = m_ben->OutboxDir + m_dirName;
        QTRY_VERIFY_WITH_TIMEOUT(handledEveryChange(*m_ben), 10000);
        QVERIFY(!QFileInfo::exists(package));

        imported->SetSubject(QStringLiteral("Echo, changed by ben"));
        imported->Save();
        QTRY_VERIFY_WITH_TIMEOUT(handledEveryChange(*m_ben), 10000);
        QVERIFY(QFileInfo::exists(package + u'/' +
                                  m_ben->exportMap.fileOf(m_benCalendar, imported->EntryID()) +
                                  QStringLiteral(".msg")));
        QDir(package).removeRecursively();
    }
};

QTEST_MAIN(TestReception)
#include "tst_reception.moc"
