#include "app/Main.h"
#include "settings/CommaText.h"
#include "settings/DruUtils.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"

#include "../mailstore/TestProfile.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using namespace mailstore;

// The program's start, close and sharing-list work against a real mail-store profile.
class TestMainForm : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QStringList m_messages;
    QString m_answer;
    Profile m_profile;

    static QTreeWidgetItem *child(QTreeWidgetItem *parent, const QString &name)
    {
        for (int i = 0; i < parent->childCount(); ++i)
            if (NodeData(*parent->child(i)).Subject == name)
                return parent->child(i);
        return nullptr;
    }
    QString setting(const QString &key)
    {
        XmlStorage config(XmlStorage::configOptions());
        config.setFileName(SettingsDirectory("Quorvel for Outlook") + "/config.xml");
        return config.readString(QStringLiteral("MainForm\\") + key);
    }

private slots:
    void initTestCase()
    {
        m_profile = useTestProfile(m_dir, "anna");
        m_profile.addStore("Archive", 4, Store::Folders::Defaults);
        TMainForm::hooks().showMessage = [this](const QString &text) { m_messages << text; };
        TMainForm::hooks().inputBox = [this](const QString &, const QString &, bool *ok) {
            *ok = !m_answer.isNull();
            return m_answer;
        };
    }
    void init() { m_messages.clear(); }

    void guiArgument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("window");
        QTest::newRow("gui") << QStringList{"Quorvel", "gui"} << true;
        QTest::newRow("capitalised") << QStringList{"Quorvel", "GUI"} << false;
        QTest::newRow("none") << QStringList{"Quorvel"} << false;
        QTest::newRow("gui second") << QStringList{"Quorvel", "x", "gui"} << false;
    }
    void guiArgument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, window);
        QCOMPARE(TMainForm::showFor(arguments) == TMainForm::Show::Window, window);
    }

    void startFillsTheTreeAndReadsTheSettings()
    {
        {
            XmlStorage config(XmlStorage::configOptions());
            QDir().mkpath(SettingsDirectory("Quorvel for Outlook"));
            config.setFileName(SettingsDirectory("Quorvel for Outlook") + "/config.xml");
            config.writeString(u"MainForm\\Extension", ".qzp");
            config.writeString(u"MainForm\\MonitoredFolders", "B,a");
        }
        TMainForm form(TMainForm::Show::TrayOnly);
        QVERIFY(!form.failed());
        QVERIFY(!form.isVisible());
        QCOMPARE(form.FoldersVST().topLevelItemCount(), 2);
        QTreeWidgetItem *personal = form.FoldersVST().topLevelItem(0);
        QTreeWidgetItem *archive = form.FoldersVST().topLevelItem(1);
        QVERIFY(personal->isExpanded());
        QVERIFY(child(personal, "Calendar"));
        QCOMPARE(NodeData(*archive).StoreID, StoreNotLoaded); // loaded when expanded
        QCOMPARE(form.Extension, QString(".qzp"));
        QCOMPARE(form.MonitoredFolders.items(), QStringList({"a", "B"}));
        QVERIFY(form.HintsText().startsWith("To sync follow these example steps"));
        QVERIFY(QDir(form.InboxDir).exists() && QDir(form.OutboxDir).exists());
    }

    void sharingAFolderAndClosing()
    {
        TMainForm form(TMainForm::Show::Window);
        QVERIFY(form.isVisible());
        QTreeWidgetItem *personal = form.FoldersVST().topLevelItem(0);
        QTreeWidgetItem *calendar = child(personal, "Calendar");
        const QString id = NodeData(*calendar).EntryID;

        // A store focused: adding is refused with the message.
        form.FoldersVST().setCurrentItem(personal);
        QVERIFY(form.ItemsPanelHeading().isEmpty());
        m_answer = "ben@example.test";
        form.AddButtonClick();
        QCOMPARE(m_messages, QStringList{"You can not share top Outlook folder. Select a subfolder to share."});

        form.FoldersVST().setCurrentItem(calendar);
        QCOMPARE(form.ItemsPanelHeading(), QString("Folder Settings - \\\\Personal Folders\\Calendar"));
        m_answer = "not an address";
        form.AddButtonClick();
        QCOMPARE(form.ItemsVST().topLevelItemCount(), 0);
        m_answer = "ben@example.test";
        form.AddButtonClick();
        form.AddButtonClick(); // the same address twice gives two rows
        QCOMPARE(form.ItemsVST().topLevelItemCount(), 2);
        QCOMPARE(calendar->checkState(0), Qt::Checked);
        QVERIFY(form.MonitoredFolders.contains(id));
        QCOMPARE(setting("SharedFolders\\" + id + "\\UserCount"), QString("2"));
        QCOMPARE(setting("SharedFolders\\" + id + "\\User1\\Email"), QString("ben@example.test"));
        QCOMPARE(setting("SharedFolders\\" + id + "\\User1\\Read"), QString("Allow"));
        QVERIFY(form.HintsText().startsWith("Modify access rights if needed."));

        // A click on a folder's box is refused with its message and changes nothing.
        m_messages.clear();
        auto *guard = qobject_cast<TFoldersVSTDelegate *>(form.FoldersVST().itemDelegate());
        QVERIFY(guard);
        emit guard->checking(calendar);
        QCOMPARE(m_messages, QStringList{"To share a folder, select folder and click \"Add\" to add an "
                                         "email to share the folder with"});
        QCOMPARE(calendar->checkState(0), Qt::Checked);

        form.ItemsVST().setCurrentItem(form.ItemsVST().topLevelItem(0));
        form.RemoveButtonClick();
        QCOMPARE(setting("SharedFolders\\" + id + "\\UserCount"), QString("1"));
        form.ItemsVST().setCurrentItem(form.ItemsVST().topLevelItem(0));
        form.RemoveButtonClick();
        QCOMPARE(calendar->checkState(0), Qt::Unchecked);
        QVERIFY(!form.MonitoredFolders.contains(id));

        form.AddButtonClick();
        form.HideShowQuorvelforOutlook1Click(); // closes: the close work saves
        QVERIFY(!form.isVisible());
        QCOMPARE(setting("MonitoredFolders"), id + ",a,B"); // the earlier start's "a" and "B" stay
        QCOMPARE(setting("ItemsVST\\Column0Width").isEmpty(), false);
        QCOMPARE(setting("FoldersVST\\CheckedFolders-" + GetMD5(NodeData(*personal).EntryID)),
                 GetMD5(id));
        form.HideShowQuorvelforOutlook1Click();
        QVERIFY(form.isVisible());
    }

    void withoutTheMailStore_data()
    {
        QTest::addColumn<QString>("programName");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("started");
        QTest::newRow("the program named Quorvel starts its companion")
            << "Quorvel" << QStringList{} << QStringList{"Quorvel-bit"};
        QTest::newRow("any other name says so")
            << "quorvel" << QStringList{"Microsoft Office Outlook is not available."} << QStringList{};
    }
    void withoutTheMailStore()
    {
        QFETCH(QString, programName);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, started);
        QStringList starts;
        const TMainForm::Hooks saved = TMainForm::hooks();
        TMainForm::hooks().programFileName = [programName] { return programName; };
        TMainForm::hooks().startProgram = [&starts](const QString &program) {
            starts << QFileInfo(program).fileName();
            return true;
        };
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_dir.filePath("no-profile-here")));
        {
            TMainForm form(TMainForm::Show::TrayOnly);
            QVERIFY(form.failed());
        }
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_profile.directory));
        TMainForm::hooks() = saved;
        QCOMPARE(m_messages, messages);
        QCOMPARE(starts, started);
    }

    void editingARightIsSaved()
    {
        TMainForm form(TMainForm::Show::Window);
        QTreeWidgetItem *tasks = child(form.FoldersVST().topLevelItem(0), "Tasks");
        const QString id = NodeData(*tasks).EntryID;
        form.FoldersVST().setCurrentItem(tasks);
        m_answer = "cy@example.test";
        form.AddButtonClick();
        QTreeWidgetItem *row = form.ItemsVST().topLevelItem(0);
        row->setData(2, Qt::EditRole, QStringLiteral("Deny")); // what the editor writes
        QCOMPARE(setting("SharedFolders\\" + id + "\\User0\\Read"), QString("Deny"));
        row->setCheckState(0, Qt::Unchecked);
        QCOMPARE(setting("SharedFolders\\" + id + "\\User0\\Enabled"), QString("False"));
    }
};

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
