/*
 * Tests TUnattended, which parses a tab-separated script into share, accept and pick steps. It
 * also checks the dialog answers the script gives while an Answers object lives, and runShares
 * applied to a tray-only TMainForm over an offline test profile. Each test writes its script
 * through script() and loads it; a script that is not valid throws Exception. The share tests then
 * check the folder tree's current item, MonitoredFolders and what SharingSettings reads from the
 * form's storage.
 */
#include "app/Main.h"
#include "app/scripted/Unattended.h"
#include "support/TestProfile.h"
#include "tree/DruTree.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

// The script of an unattended run: what it accepts, and its share steps on the real window.
class TestUnattended : public QObject {
    Q_OBJECT
private:
    // One temporary folder for the whole test object: script() rewrites the same script.txt in it
    // on every call, and sharesWithTheGivenRights also uses it as the profile home.
    QTemporaryDir m_dir;

    // Returns the path of the written script; a failed open or a short write stops the whole run
    // through qFatal instead of failing only one row.
    QString script(const QByteArray &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("script.txt"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write the script");
        return path;
    }

private slots:
    void load_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        // Comment and blank lines add no step. A share with only a path and an address has no
        // rights, and one with three more fields carries them. Accept takes one field and pick
        // takes two.
        QTest::newRow("every step")
            << QByteArray("# demo\n\nshare\tPersonal Folders/Calendar\tben@example.test\n"
                          "share\tPersonal Folders/Tasks\tben@example.test\tDeny\tAllow\tAllow\n"
                          "accept\tyes\npick\tPersonal Folders/Calendar\tAnna\n")
            << true;
        QTest::newRow("unknown step") << QByteArray("reboot\tnow\n") << false;
        QTest::newRow("share without address")
            << QByteArray("share\tPersonal Folders/Calendar\n") << false;
        QTest::newRow("accept maybe") << QByteArray("accept\tmaybe\n") << false;
        // Fields are split on tabs only, so a space-separated line is rejected.
        QTest::newRow("spaces for tabs") << QByteArray("accept yes\n") << false;
    }
    void load()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        if (!valid) {
            // Only the throw matters, so the result is cast to void, and the return skips the
            // checks meant for the valid script.
            QVERIFY_THROWS_EXCEPTION(Exception, (void)TUnattended::load(script(text)));
            return;
        }
        const TUnattended s = TUnattended::load(script(text));
        QCOMPARE(s.shares.size(), 2);
        // rights is optional: the first share gave no rights fields and stays empty, while the
        // second's Modify is the first of its three fields, Deny.
        QVERIFY(!s.shares.first().rights);
        QCOMPARE(s.shares.last().rights->Modify, QStringLiteral("Deny"));
        QVERIFY(s.accept);
        QCOMPARE(s.picks.size(), 1);
        QCOMPARE(s.picks.first().path, QStringLiteral("Personal Folders/Calendar"));
        QCOMPARE(s.picks.first().newFolder, QStringLiteral("Anna"));
    }

    // Three shares arriving in any order each land in the folder of their kind.
    void picksFollowTheFolderTheQuestionNamed_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("picked");
        QTest::newRow("tasks") << "anna would like to share Tasks folder with you."
                               << "Tasks";
        QTest::newRow("contacts") << "anna would like to share Contacts folder with you."
                                  << "Contacts";
        // A question that names none of the picked folders gets the first pick, the Calendar one.
        QTest::newRow("no pick named: the first") << "anna would like to share Notes folder."
                                                  << "Calendar";
    }
    void picksFollowTheFolderTheQuestionNamed()
    {
        QFETCH(QString, question);
        QFETCH(QString, picked);
        const TUnattended s = TUnattended::load(
            script("accept\tyes\npick\tPersonal Folders/Calendar\tAnna's Calendar\n"
                   "pick\tPersonal Folders/Tasks\tAnna's Tasks\n"
                   "pick\tPersonal Folders/Contacts\tAnna's Contacts\n"));
        // While answers lives, Dialogs::answer answers from the script: the question is accepted
        // because of accept yes, then the folder picker gets the pick whose folder the question
        // named.
        const TUnattended::Answers answers(s);
        QVERIFY(Dialogs::answer(DialogKind::Question, question)->accepted);
        const std::optional<DialogAnswer> answer = Dialogs::answer(DialogKind::FolderPicker, {});
        QVERIFY(answer && answer->accepted);
        // For the tasks row, the question names Tasks, so the picker answers Personal
        // Folders/Tasks with the new folder Anna's Tasks.
        QCOMPARE(answer->text, "Personal Folders/" + picked);
        QCOMPARE(answer->newFolder, "Anna's " + picked);
    }

    void sharesWithTheGivenRights()
    {
        (void)useTestProfile(m_dir, QStringLiteral("anna"), Offline::Yes);
        const TUnattended s = TUnattended::load(
            script("share\tPersonal Folders/Tasks\tben@example.test\tDeny\tAllow\tAllow\n"
                   "share\tPersonal Folders/Nowhere\tben@example.test\n"));
        const TUnattended::Answers answers(s);
        TMainForm form(TMainForm::Show::TrayOnly);
        s.runShares(form);
        QTreeWidgetItem *node = form.FoldersVST().currentItem();
        QVERIFY(node);
        QCOMPARE(NodeData(*node).Subject, QStringLiteral("Tasks"));
        // A shared folder ends checked in column 0 and its EntryID joins MonitoredFolders.
        QCOMPARE(node->checkState(0), Qt::Checked);
        QVERIFY(form.MonitoredFolders.contains(NodeData(*node).EntryID));
        QCOMPARE(SharingSettings(form.aFormStorage).read(NodeData(*node).EntryID),
                 (QList<TSharedUser>{{true, "ben@example.test", "Deny", "Allow", "Allow"}}));
    }

    // The same address again (in other letter case) edits its rights instead of a second entry.
    void aLaterShareOfTheSameAddressEditsItsRights()
    {
        // A fresh home rather than m_dir, so that storage written by an earlier test in the shared
        // folder is not read here.
        QTemporaryDir home;
        (void)useTestProfile(home, QStringLiteral("anna"), Offline::Yes);
        const TUnattended s = TUnattended::load(
            script("share\tPersonal Folders/Tasks\tben@example.test\tDeny\tAllow\tAllow\n"
                   "share\tPersonal Folders/Tasks\tBen@Example.test\tAllow\tAllow\tDeny\n"));
        const TUnattended::Answers answers(s);
        TMainForm form(TMainForm::Show::TrayOnly);
        s.runShares(form);
        QTreeWidgetItem *node = form.FoldersVST().currentItem();
        QVERIFY(node);
        // The second step's Allow, Allow, Deny replace the first's Deny, Allow, Allow, and the
        // address keeps the letter case of the first step.
        QCOMPARE(SharingSettings(form.aFormStorage).read(NodeData(*node).EntryID),
                 (QList<TSharedUser>{{true, "ben@example.test", "Allow", "Allow", "Deny"}}));
        // Still only one top-level item in ItemsVST, not one for each step.
        QCOMPARE(form.ItemsVST().topLevelItemCount(), 1);
    }

    // A step that fails (its folder's sharing list cannot be read) is skipped: the run goes on
    // with the next step, and nothing escapes it into main().
    void aFailingStepIsSkipped()
    {
        QTemporaryDir home;
        (void)useTestProfile(home, QStringLiteral("anna"), Offline::Yes);
        const TUnattended s =
            TUnattended::load(script("share\tPersonal Folders/Tasks\tben@example.test\n"
                                     "share\tPersonal Folders/Calendar\tben@example.test\n"));
        const TUnattended::Answers answers(s);
        TMainForm form(TMainForm::Show::TrayOnly);
        // Collects the EntryIDs of Tasks and Calendar from the children of the first top-level
        // node.
        QTreeWidgetItem *personal = form.FoldersVST().topLevelItem(0);
        QString tasks;
        QString calendar;
        for (int i = 0; i < personal->childCount(); ++i) {
            const TTreeData &data = NodeData(*personal->child(i));
            if (data.Subject == u"Tasks")
                tasks = data.EntryID;
            else if (data.Subject == u"Calendar")
                calendar = data.EntryID;
        }
        QVERIFY(!tasks.isEmpty() && !calendar.isEmpty());
        // A UserCount that is not a number makes the Tasks sharing list unreadable, so the first
        // step fails.
        form.aFormStorage.writeString(QStringLiteral("SharedFolders\\%1\\UserCount").arg(tasks),
                                      QStringLiteral("many"));

        s.runShares(form);
        // The Calendar step still ran: a share without rights fields stores its user with Allow,
        // Allow, Allow, while Tasks never joined the monitored folders.
        QCOMPARE(SharingSettings(form.aFormStorage).read(calendar),
                 (QList<TSharedUser>{{true, "ben@example.test", "Allow", "Allow", "Allow"}}));
        QVERIFY(!form.MonitoredFolders.contains(tasks));
    }
};

// QTEST_MAIN creates an application that can hold the main window's widgets.
QTEST_MAIN(TestUnattended)
#include "tst_unattended.moc"
