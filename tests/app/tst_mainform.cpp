#include "app/Autostart.h"
#include "app/Main.h"
#include "mailstore/crypto/KeyBook.h"
#include "settings/CommaText.h"
#include "settings/DruUtils.h"
#include "support/ApplicationTestMain.h"
#include "support/TestProfile.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"
#include "tree/SharingList.h"

#include <QAction>
#include <QMenu>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>

#include <cstddef>
#include <cstring>
#include <memory>

using namespace mailstore;

namespace {

// Makes a file impossible to replace while it lives, also for root (for whom permissions do not
// count): the file moves aside and its path becomes a link to the moved file's descriptor under
// /proc/self/fd. Reads reach the same file, unchanged to the last detail, but a replacement is
// made beside the link's target, in /proc/self/fd, where no file can be created.
class UnwritableFile {
public:
    explicit UnwritableFile(const QString &path)
        : m_path(path), m_aside(path + QStringLiteral(".aside")), m_file(m_aside),
          m_movedAside(QFile::rename(m_path, m_aside))
    {
        m_locked = m_movedAside && m_file.open(QIODevice::ReadOnly) &&
                   QFile::link(QStringLiteral("/proc/self/fd/%1").arg(m_file.handle()), m_path);
    }
    ~UnwritableFile()
    {
        if (!m_movedAside)
            return;
        m_file.close();
        QFile::remove(m_path);
        QFile::rename(m_aside, m_path);
    }
    UnwritableFile(const UnwritableFile &) = delete;
    UnwritableFile &operator=(const UnwritableFile &) = delete;

    [[nodiscard]] bool isLocked() const { return m_locked; }

private:
    QString m_path;
    QString m_aside;
    QFile m_file;
    bool m_movedAside;
    bool m_locked = false;
};

QString settingsDirectory()
{
    return SettingsDirectory(QStringLiteral("Quorvel for Outlook"));
}

QString errorLog()
{
    QFile file(settingsDirectory() + QStringLiteral("/error.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The toolbar's button for the action named `name`.
QWidget *toolButton(TMainForm &form, const char *name)
{
    auto *toolbar = form.findChild<QToolBar *>(QStringLiteral("Toolbar"));
    auto *action = form.findChild<QAction *>(QLatin1String(name));
    return toolbar && action ? toolbar->widgetForAction(action) : nullptr;
}

// Does what a person does with the toolbar button or tray-menu entry named `name`: clicks the
// button when the window shows it, else picks the entry (the tray menu, or the toolbar of a
// window that only has its tray icon). Fails the test when there is no such action.
void click(TMainForm &form, const char *name)
{
    auto *action = form.findChild<QAction *>(QLatin1String(name));
    QVERIFY2(action, name);
    QWidget *button = toolButton(form, name);
    if (button && button->isVisible())
        QTest::mouseClick(button, Qt::LeftButton);
    else
        action->trigger();
}

} // namespace

// The program's start, close and sharing-list work against a real mail-store profile.
class TestMainForm : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QStringList m_messages;
    std::optional<ScopedSubstitute<Dialogs::Answerer>> m_person;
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
        m_profile.addStore("Archive", skDelegateMailbox, Store::Folders::Defaults);
        // The person: reads each message, types m_answer into the input box (cancels without).
        m_person.emplace(Dialogs::standingAnswerer(), [this](DialogKind kind, const QString &text) {
            if (kind == DialogKind::Message)
                m_messages << text;
            return DialogAnswer{kind == DialogKind::Input && !m_answer.isNull(), m_answer, {}};
        });
    }
    void cleanupTestCase() { m_person.reset(); }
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
        QVERIFY(form.itemsPanelHeading().isEmpty());
        m_answer = "ben@example.test";
        click(form, "AddButton");
        QCOMPARE(m_messages,
                 QStringList{"You can not share top Outlook folder. Select a subfolder to share."});

        form.FoldersVST().setCurrentItem(calendar);
        QCOMPARE(form.itemsPanelHeading(),
                 QString("Folder Settings - \\\\Personal Folders\\Calendar"));
        m_answer = "not an address";
        click(form, "AddButton");
        QCOMPARE(form.ItemsVST().topLevelItemCount(), 0);
        m_answer = "ben@example.test";
        click(form, "AddButton");
        click(form, "AddButton"); // the same address twice gives two rows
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
        QCOMPARE(m_messages,
                 QStringList{"To share a folder, select folder and click \"Add\" to add an "
                             "email to share the folder with"});
        QCOMPARE(calendar->checkState(0), Qt::Checked);

        form.ItemsVST().setCurrentItem(form.ItemsVST().topLevelItem(0));
        click(form, "RemoveButton");
        QCOMPARE(setting("SharedFolders\\" + id + "\\UserCount"), QString("1"));
        form.ItemsVST().setCurrentItem(form.ItemsVST().topLevelItem(0));
        click(form, "RemoveButton");
        QCOMPARE(calendar->checkState(0), Qt::Unchecked);
        QVERIFY(!form.MonitoredFolders.contains(id));

        click(form, "AddButton");
        click(form, "HideShowQuorvelforOutlook1"); // closes: the close work saves
        QVERIFY(!form.isVisible());
        QCOMPARE(setting("MonitoredFolders"), id + ",a,B"); // the earlier start's "a" and "B" stay
        QCOMPARE(setting("ItemsVST\\Column0Width").isEmpty(), false);
        QCOMPARE(setting("FoldersVST\\CheckedFolders-" + GetMD5(NodeData(*personal).EntryID)),
                 GetMD5(id));
        click(form, "HideShowQuorvelforOutlook1");
        QVERIFY(form.isVisible());
    }

    void withoutTheMailStore_data()
    {
        QTest::addColumn<QString>("programName");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("started");
        QTest::addColumn<bool>("companionStarts");
        QTest::newRow("the program named Quorvel starts its companion")
            << "Quorvel" << QStringList{} << QStringList{"Quorvel-bit"} << true;
        QTest::newRow("a companion that cannot start: says so")
            << "Quorvel" << QStringList{"Microsoft Office Outlook is not available."}
            << QStringList{"Quorvel-bit"} << false;
        QTest::newRow("any other name says so")
            << "quorvel" << QStringList{"Microsoft Office Outlook is not available."}
            << QStringList{} << true;
    }
    void withoutTheMailStore()
    {
        QFETCH(QString, programName);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, started);
        QFETCH(bool, companionStarts);
        QStringList starts;
        {
            const ScopedSubstitute<QString()> name(TMainForm::programFileName(),
                                                   [programName] { return programName; });
            const ScopedSubstitute<bool(const QString &)> start(
                TMainForm::startProgram(), [&starts, companionStarts](const QString &program) {
                    starts << QFileInfo(program).fileName();
                    return companionStarts;
                });
            qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_dir.filePath("no-profile-here")));
            TMainForm form(TMainForm::Show::TrayOnly);
            QVERIFY(form.failed());
        }
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_profile.directory));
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
        click(form, "AddButton");
        QTreeWidgetItem *row = form.ItemsVST().topLevelItem(0);
        row->setData(2, Qt::EditRole, QStringLiteral("Deny")); // what the editor writes
        QCOMPARE(setting("SharedFolders\\" + id + "\\User0\\Read"), QString("Deny"));
        row->setCheckState(0, Qt::Unchecked);
        QCOMPARE(setting("SharedFolders\\" + id + "\\User0\\Enabled"), QString("False"));
    }

    // The user list says per person what is known of their key: a person who cannot be
    // encrypted to stands out.
    void userListShowsWhoseKeyIsKnown()
    {
        const QString pinned = QString(40, u'A');
        const QString seen = QString(40, u'B');
        {
            crypto::KeyBook book(crypto::keyBookPath(m_profile.directory));
            book.sawKey("pia@example.test", pinned, QDateTime::currentDateTimeUtc());
            book.pin("pia@example.test", pinned, mailstore::crypto::PinSource::Person);
            book.sawKey("kim@example.test", seen, QDateTime::currentDateTimeUtc());
        }
        TMainForm form(TMainForm::Show::Window);
        QTreeWidgetItem *journal = child(form.FoldersVST().topLevelItem(0), "Journal");
        form.FoldersVST().setCurrentItem(journal);
        for (const char *address : {"pia@example.test", "kim@example.test", "uma@example.test"}) {
            m_answer = address;
            click(form, "AddButton");
        }
        // As the list shows it when the folder is focused again.
        form.FoldersVST().setCurrentItem(form.FoldersVST().topLevelItem(0));
        form.FoldersVST().setCurrentItem(journal);
        QTreeWidget &list = form.ItemsVST();
        QCOMPARE(list.topLevelItemCount(), 3);
        const struct {
            KeyStatus status;
            QString tip;
        } expected[] = {{KeyStatus::Pinned, "Key pinned: AAAA AAAA"},
                        {KeyStatus::Known, "Key known, not pinned yet: BBBB"},
                        {KeyStatus::Unknown, "No key known: e-mails to uma@example.test are signed "
                                             "but not encrypted"}};
        for (int i = 0; i < 3; ++i) {
            const QTreeWidgetItem *row = list.topLevelItem(i);
            QCOMPARE(row->data(0, KeyStatusRole).toInt(), int(expected[i].status));
            QVERIFY2(row->toolTip(0).startsWith(expected[i].tip), qPrintable(row->toolTip(0)));
            QCOMPARE(row->foreground(0) == list.topLevelItem(0)->foreground(0),
                     expected[i].status != KeyStatus::Unknown);
        }
    }

    // A click whose handler fails where nothing catches it: the failure is in error.log and the
    // window handles the next click.
    void aFailingClickLeavesTheWindowRunning()
    {
        TMainForm form(TMainForm::Show::Window);
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.FoldersVST().setCurrentItem(child(form.FoldersVST().topLevelItem(0), "Notes"));
        QWidget *add = toolButton(form, "AddButton");
        QVERIFY(add);

        {
            const ScopedSubstitute<Dialogs::Answerer> gone(
                Dialogs::standingAnswerer(),
                [](DialogKind, const QString &) -> std::optional<DialogAnswer> {
                    throw Exception(QStringLiteral("the input box went away"));
                });
            QTest::mouseClick(add, Qt::LeftButton);
        }
        QVERIFY(errorLog().contains("Exception Exception: the input box went away"));
        QCOMPARE(form.ItemsVST().topLevelItemCount(), 0);

        m_answer = "eve@example.test";
        QTest::mouseClick(add, Qt::LeftButton);
        QCOMPARE(form.ItemsVST().topLevelItemCount(), 1);
        QVERIFY(form.isVisible());
    }

    // "Send Error Report..." hands the report to the xdg-email that PATH finds; without one the
    // program goes on and says what to send by hand.
    void sendErrorReport_data()
    {
        QTest::addColumn<bool>("mailProgram");
        QTest::addColumn<bool>("messageShown");
        QTest::newRow("no xdg-email on PATH") << false << true;
        QTest::newRow("xdg-email on PATH") << true << false;
    }
    void sendErrorReport()
    {
        QFETCH(bool, mailProgram);
        QFETCH(bool, messageShown);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        if (mailProgram) {
            QFile xdgEmail(bin.filePath("xdg-email"));
            QVERIFY(xdgEmail.open(QIODevice::WriteOnly));
            QVERIFY(xdgEmail.write("#!/bin/sh\nexit 0\n") > 0);
            xdgEmail.close();
            QVERIFY(xdgEmail.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        }
        TMainForm form(TMainForm::Show::Window);
        auto *send = form.findChild<QAction *>(QStringLiteral("SendErrorReport"));
        QVERIFY(send);

        const QString raised = "Exception MailClientException: ";
        const qsizetype raisedBefore = errorLog().count(raised);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()));
        send->trigger();
        qputenv("PATH", path);

        const QString message =
            QStringLiteral("The mail program could not be started to send the error report. Please "
                           "e-mail error.log and config.xml from %1 to support@quorvel.example.")
                .arg(settingsDirectory());
        QCOMPARE(m_messages, messageShown ? QStringList{message} : QStringList{});
        QCOMPARE(errorLog().count(raised) > raisedBefore, messageShown);
        QVERIFY(form.isVisible());
    }

    // A config.xml that cannot be written: every change stays on screen and in memory, the
    // failure is in error.log, the close work and "Exit" go on; once the file can be written
    // again, the next change saves the whole list.
    void unwritableSettings()
    {
        TMainForm form(TMainForm::Show::Window);
        QTreeWidgetItem *contacts = child(form.FoldersVST().topLevelItem(0), "Contacts");
        const QString id = NodeData(*contacts).EntryID;
        form.FoldersVST().setCurrentItem(contacts);
        form.aFormStorage.writeString(u"Extension", form.Extension); // config.xml exists
        const QString failure = "Cannot write the settings file";
        const qsizetype failuresBefore = errorLog().count(failure);
        {
            UnwritableFile locked(settingsDirectory() + "/config.xml");
            QVERIFY(locked.isLocked());
            m_answer = "dee@example.test";
            click(form, "AddButton");
            QCOMPARE(form.ItemsVST().topLevelItemCount(), 1);
            QCOMPARE(contacts->checkState(0), Qt::Checked);
            QVERIFY(form.MonitoredFolders.contains(id));
            QCOMPARE(setting("SharedFolders\\" + id + "\\UserCount"), QString());
            QVERIFY(errorLog().count(failure) > failuresBefore);

            form.ItemsVST().topLevelItem(0)->setCheckState(0, Qt::Unchecked); // a check mark
            click(form, "Exit1");
            QVERIFY(!form.isVisible());
            QCOMPARE(setting("SharedFolders\\" + id + "\\UserCount"), QString());
        }
        form.ShowNormal();
        form.ItemsVST().topLevelItem(0)->setCheckState(0, Qt::Checked);
        QCOMPARE(setting("SharedFolders\\" + id + "\\User0\\Email"), QString("dee@example.test"));
        QCOMPARE(setting("SharedFolders\\" + id + "\\User0\\Enabled"), QString("True"));
    }

    // "Start at Login" in the tray menu writes and removes the autostart entry, and shows what
    // the file says, whoever changed it.
    void startAtLoginFollowsTheAutostartEntry()
    {
        TMainForm form(TMainForm::Show::TrayOnly);
        auto *menu = form.findChild<QMenu *>(QStringLiteral("bTrayMenu"));
        auto *item = form.findChild<QAction *>(QStringLiteral("StartAtLogin1"));
        QVERIFY(menu && item);
        QVERIFY(item->isCheckable());
        const QList<QAction *> entries = menu->actions();
        QCOMPARE(entries.indexOf(item) + 1,
                 entries.indexOf(form.findChild<QAction *>(QStringLiteral("Exit1"))));
        QFile::remove(Autostart::entryPath());
        emit menu->aboutToShow();
        QVERIFY(!item->isChecked());

        item->trigger();
        QVERIFY(item->isChecked());
        QFile entry(Autostart::entryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QByteArray text = entry.readAll();
        entry.close();
        QVERIFY2(text.contains("\nExec=" + QCoreApplication::applicationFilePath().toUtf8() + '\n'),
                 text.constData());

        item->trigger();
        QVERIFY(!item->isChecked());
        QVERIFY(!QFileInfo::exists(Autostart::entryPath()));

        // Turned on elsewhere (the desktop's settings): the menu shows it.
        Autostart::set(Autostart::StartAtLogin::Yes, QStringLiteral("/usr/bin/Quorvel"));
        emit menu->aboutToShow();
        QVERIFY(item->isChecked());
        QFile::remove(Autostart::entryPath());
    }

    // A window whose creation fails after it registered the exception logger (here the failure
    // path's message cannot be shown) leaves no logger behind: what is raised afterwards is not
    // written through the destroyed log.
    void failedCreationLeavesNoLogger()
    {
        const auto restore = qScopeGuard(
            [this] { qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_profile.directory)); });
        const ScopedSubstitute<QString()> name(TMainForm::programFileName(),
                                               [] { return QStringLiteral("quorvel"); });
        const ScopedSubstitute<Dialogs::Answerer> noScreen(
            Dialogs::standingAnswerer(),
            [](DialogKind, const QString &) -> std::optional<DialogAnswer> {
                throw Exception(QStringLiteral("no screen for the message"));
            });
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_dir.filePath("no-profile-here")));
        // Made in memory of the test's own, which is spoilt after the failure: a log still
        // reached through the throw hook would fault there instead of going unnoticed.
        alignas(TMainForm) std::byte place[sizeof(TMainForm)];
        QVERIFY_THROWS_EXCEPTION(Exception,
                                 (void)std::construct_at(reinterpret_cast<TMainForm *>(place),
                                                         TMainForm::Show::TrayOnly));
        std::memset(place, 0xA5, sizeof place);

        try {
            throw Exception(QStringLiteral("raised after the window"));
        } catch (const Exception &) {
        }
        const QString log = errorLog();
        QVERIFY(log.contains("Exception Exception: no screen for the message"));
        QVERIFY(!log.contains("raised after the window"));
    }
};

QUORVEL_APPLICATION_TEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
