/*
 * Tests the Resync button, which exports every item of the highlighted shared folder into that
 * folder's package directory under OutboxDir, shows a progress dialog and then arms zTimer so the
 * sender picks the package up. The fixture is built once: one form with a shared, checked Tasks
 * folder holding 250 items. init removes the package, stops the timer and clears messages, so each
 * test starts with no package and an idle sender. Tests watch the dialog through a
 * ScopedSubstitute on resyncProgress(), which is called with the dialog while the resync runs.
 * That callback can record values, cancel, or run the sender in the middle of the export.
 */
#include "outgoing/Export.h"
#include "outgoing/Resync.h"
#include "outgoing/Sender.h"
#include "package/Package.h"
#include "support/SyncFixture.h"
#include "sync/Timers.h"

#include <QProgressDialog>
#include <QTest>

// "Resync All": every item of the focused shared folder into its package, with its progress
// dialog, Cancel, and the sender kept away from the package while it fills.
class TestResync : public QObject {
    Q_OBJECT
private:
    // Holds the fixture's profile and outbox for the whole test case.
    QTemporaryDir m_dir;
    std::unique_ptr<TestSyncForm> m_form;
    // Entry ID of the Tasks folder; its MD5 names the package directory.
    QString m_tasks;
    // Entry IDs of the 250 Tasks items in creation order, so first() and last() are the oldest and
    // newest.
    QStringList m_ids;

    // Tree node of the folder with this entry ID, looked up in the form's folder tree.
    QTreeWidgetItem *node(const QString &entryId) const
    {
        return FindNode(m_form->FoldersVST(), entryId);
    }
    // Ends in a slash so file names such as info.xml can be appended directly.
    QString packageDir() const { return m_form->OutboxDir + GetMD5(m_tasks) + u'/'; }
    // Counts only *.msg files, so info.xml is not counted as an item.
    int itemFiles() const
    {
        return int(QDir(packageDir()).entryList({QStringLiteral("*.msg")}).size());
    }

private slots:
    // LoadStores must fill the folder tree before node() can find any folder to check or
    // highlight.
    void initTestCase()
    {
        m_form = makeSyncForm(m_dir, QStringLiteral("anna"));
        LoadStores(m_form->FoldersVST(), *m_form->RSession->Stores(), *m_form->RSession,
                   m_form->aFormStorage);
        m_tasks = m_form->folder(olFolderTasks)->EntryID();
        m_form->share(m_tasks, {reader(QStringLiteral("ben@example.test"))});
        node(m_tasks)->setCheckState(0, Qt::Checked);
        // 250 items keeps the cancel point at 100 and the sender check at 10 well inside the run.
        for (int i = 0; i < 250; ++i) {
            // The resync takes every item, whatever its subject.
            const QString subject = i == 0   ? QStringLiteral("Dummy")
                                    : i == 1 ? QStringLiteral("Quorvel Update Email")
                                             : QStringLiteral("Task %1").arg(i);
            m_ids << m_form->addItem(olFolderTasks, QStringLiteral("IPM.Task"), subject)->EntryID();
        }
    }
    void init()
    {
        // Each test expects a fresh package, a stopped sender and no leftover messages from an
        // earlier test.
        QDir(packageDir()).removeRecursively();
        m_form->zTimer.stop();
        m_form->messages.clear();
    }

    void needsASharedFolder_data()
    {
        // 0 leaves nothing highlighted; 1 highlights Notes, which this fixture never shares.
        QTest::addColumn<int>("focus");
        QTest::newRow("nothing focused") << 0;
        QTest::newRow("folder not shared") << 1;
    }
    void needsASharedFolder()
    {
        QFETCH(int, focus);
        m_form->FoldersVST().setCurrentItem(
            focus == 0 ? nullptr : node(m_form->folder(olFolderNotes)->EntryID()));
        // Both rows must give exactly the one prompt, create no package and leave the sender
        // unarmed.
        ResyncButtonClick(*m_form);
        QCOMPARE(m_form->messages,
                 QStringList{QStringLiteral("Please highlight folder to Resync first.")});
        QVERIFY(!QFileInfo::exists(m_form->OutboxDir +
                                   GetMD5(m_form->folder(olFolderNotes)->EntryID())));
        QVERIFY(!m_form->zTimer.isActive());
    }

    void exportsEveryItem()
    {
        m_form->FoldersVST().setCurrentItem(node(m_tasks));
        QString label;
        int maximum = 0;
        int last = 0;
        // Starts true and is ANDed on each callback, so a single call made while the button was
        // enabled turns it false.
        bool disabled = true;
        const ScopedSubstitute<void(QProgressDialog &)> progress(
            resyncProgress(), [&](QProgressDialog &dialog) {
                label = dialog.labelText();
                maximum = dialog.maximum();
                last = dialog.value();
                disabled = disabled && !m_form->resyncEnabled;
                QCOMPARE(dialog.windowTitle(), QStringLiteral("Exporting Items"));
            });
        ResyncButtonClick(*m_form);
        QCOMPARE(label, QStringLiteral("Exporting Tasks items."));
        QCOMPARE(maximum, 250);
        QCOMPARE(last, 250);
        QVERIFY(disabled);
        // The button is enabled again once the resync returns.
        QVERIFY(m_form->resyncEnabled);
        QCOMPARE(itemFiles(), 250);
        QVERIFY(QFileInfo::exists(packageDir() + QStringLiteral("info.xml")));
        QVERIFY(m_form->zTimer.isActive());
        QVERIFY(m_form->status.startsWith(QStringLiteral("Items last exported on ")));
        // Each item's file in the package is the MD5 of its entry ID, and exportMap resolves that
        // name in both directions.
        for (const QString &id : {m_ids.first(), m_ids.last()}) {
            QCOMPARE(m_form->exportMap.fileOf(m_tasks, id), GetMD5(id));
            QCOMPARE(m_form->exportMap.itemOf(m_tasks, GetMD5(id)), id);
        }
        QCOMPARE(m_form->exportMap.packageOf(m_tasks), GetMD5(m_tasks));
    }

    void cancelAfterAHundred()
    {
        m_form->FoldersVST().setCurrentItem(node(m_tasks));
        const ScopedSubstitute<void(QProgressDialog &)> progress(resyncProgress(),
                                                                 [](QProgressDialog &dialog) {
                                                                     // Cancelling once the value reaches 100 stops the
                                                                     // export there, so exactly 100 .msg files remain.
                                                                     if (dialog.value() == 100)
                                                                         dialog.cancel();
                                                                 });
        ResyncButtonClick(*m_form);
        QCOMPARE(itemFiles(), 100);
        // The maps, info.xml and the sender follow all the same.
        QVERIFY(QFileInfo::exists(packageDir() + QStringLiteral("info.xml")));
        QVERIFY(m_form->zTimer.isActive());
    }

    void senderLeavesTheFillingPackageAlone()
    {
        m_form->FoldersVST().setCurrentItem(node(m_tasks));
        bool ran = false;
        const ScopedSubstitute<void(QProgressDialog &)> progress(
            resyncProgress(), [&](QProgressDialog &dialog) {
                // ran keeps the sender to a single run even if the callback is seen more than once
                // at value 10.
                if (dialog.value() != 10 || ran)
                    return;
                ran = true;
                // Runs the sender while the package is still filling; it must neither move the
                // package nor create the sending directory.
                zTimerTimer(*m_form);
                // Skipped, and armed again for when the resync is over.
                QVERIFY(QFileInfo::exists(packageDir()));
                QVERIFY(!QFileInfo::exists(SendingDir(m_form->OutboxDir)));
                QVERIFY(m_form->zTimer.isActive());
            });
        ResyncButtonClick(*m_form);
        // Shows the callback really reached value 10, so the checks inside it ran.
        QVERIFY(ran);
        QCOMPARE(itemFiles(), 250);
    }

    void emptyFolderArmsNothing()
    {
        // Journal holds no items, so the resync has nothing to export.
        const QString journal = m_form->folder(olFolderJournal)->EntryID();
        m_form->share(journal, {reader(QStringLiteral("ben@example.test"))});
        node(journal)->setCheckState(0, Qt::Checked);
        m_form->FoldersVST().setCurrentItem(node(journal));
        ResyncButtonClick(*m_form);
        QVERIFY(
            !QFileInfo::exists(m_form->OutboxDir + GetMD5(journal) + QStringLiteral("/info.xml")));
        QVERIFY(!m_form->zTimer.isActive());
        // Even with nothing exported and no info.xml written, exportMap still records the folder's
        // package name.
        QCOMPARE(m_form->exportMap.packageOf(journal), GetMD5(journal));
    }

    // A resync inside a sender run (the sender lets window messages through before each e-mail)
    // and a sender run inside that: the folder stays busy until the outer run is done, so the
    // inner run mails nothing, and what the resync saved leaves with the next run.
    void resyncInsideASenderRun()
    {
        // Puts one item into a package before the outer sender run, so that run has something to
        // mail.
        QVERIFY(ExportItem(*m_form, *m_form->RSession->GetMessageFromID(m_ids.at(5))));
        m_form->FoldersVST().setCurrentItem(node(m_tasks));
        const ComPtr<IRDOFolder> outbox = m_form->folder(olFolderOutbox);
        const int start = outbox->Items()->Count();
        int mailedInside = -1;
        bool busyAfterResync = false;
        // Fires only when the outer zTimerTimer below lets window messages through, so the resync
        // and the inner run happen inside it.
        QTimer::singleShot(0, this, [&] {
            const int before = outbox->Items()->Count();
            ResyncButtonClick(*m_form);
            busyAfterResync = m_form->busyFolders.contains(m_tasks);
            // The inner run starts while the folder is still marked busy, so it must mail nothing.
            zTimerTimer(*m_form);
            mailedInside = outbox->Items()->Count() - before;
        });
        zTimerTimer(*m_form);
        QVERIFY(busyAfterResync);
        QCOMPARE(mailedInside, 0);
        QCOMPARE(outbox->Items()->Count(), start + 1); // the first package: one part
        QVERIFY(!m_form->busyFolders.contains(m_tasks));
        QCOMPARE(itemFiles(), 250);
        QVERIFY(m_form->zTimer.isActive());
        // This second run mails the resync's package, so its 250 files leave the package
        // directory.
        zTimerTimer(*m_form);
        QCOMPARE(outbox->Items()->Count(), start + 2);
        QCOMPARE(itemFiles(), 0);
        // Item(1) is taken each time because deleting shifts the 1-based indices of the remaining
        // items.
        for (const ComPtr<IRDOItems> items = outbox->Items(); items->Count() > 0;)
            items->Item(1)->Delete(dfHardDelete);
    }
};

QTEST_MAIN(TestResync)
#include "tst_resync.moc"
