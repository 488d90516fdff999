#include "app/AccountSetup.h"
#include "app/Autostart.h"
#include "app/CalendarAccess.h"
#include "app/Main.h"
#include "mailstore/core/Store.h"
#include "mailstore/crypto/KeyBook.h"
#include "package/SyncForm.h"
#include "platform/ShownText.h"
#include "settings/CommaText.h"
#include "settings/DruUtils.h"
#include "support/ApplicationTestMain.h"
#include "support/TestProfile.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"
#include "tree/OwnKey.h"
#include "tree/SharingList.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include <cstddef>
#include <cstring>
#include <memory>
#include <sys/stat.h>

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

// A key of `address` made by gpg in the scratch home `home` (Ed25519 signing, Cv25519
// encryption, as a peer's own key is), exported armored; with `secret`, its secret key.
QByteArray makeKey(const QString &home, const QString &address, bool secret = false)
{
    const QStringList batch{"--homedir", home,           "--batch", "--pinentry-mode",
                            "loopback",  "--passphrase", ""};
    auto gpg = [&](const QStringList &args) {
        QProcess p;
        p.start("gpg", batch + args);
        p.waitForFinished(60000);
        return p.readAllStandardOutput();
    };
    QDir().mkpath(home);
    QFile::setPermissions(home,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    (void)gpg({"--quick-gen-key", address, "ed25519", "sign", "never"});
    const QByteArray listing = gpg({"--with-colons", "--list-keys", address});
    const QByteArray fingerprint = listing.mid(listing.indexOf("\nfpr:") + 1).split(':').value(9);
    (void)gpg({"--quick-add-key", QString::fromLatin1(fingerprint), "cv25519", "encr", "never"});
    return gpg({"--armor", secret ? "--export-secret-keys" : "--export", address});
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
        // Private to their owner, whatever the umask (this test runs under the user's).
        for (const QString &dir :
             {form.InboxDir, form.OutboxDir, SettingsDirectory("Quorvel for Outlook")}) {
            struct stat st {};
            QVERIFY(::stat(QFile::encodeName(dir).constData(), &st) == 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0700));
        }
    }

    // "Mail Account..." in the tray menu opens the account window on this profile, once; a saved
    // change is said to take effect at the next start.
    void mailAccountFromTheTray()
    {
        TMainForm form(TMainForm::Show::TrayOnly);
        auto *menu = form.findChild<QMenu *>(QStringLiteral("bTrayMenu"));
        QVERIFY(menu);
        auto *entry = menu->findChild<QAction *>(QStringLiteral("MailAccount1"));
        QVERIFY(entry && menu->actions().contains(entry));
        entry->trigger();
        entry->trigger();
        const QList<AccountSetup *> windows = form.findChildren<AccountSetup *>();
        QCOMPARE(windows.size(), 1);
        AccountSetup *setup = windows.first();
        QVERIFY(setup->isVisible());
        auto *address = setup->findChild<QLineEdit *>(QStringLiteral("address"));
        QVERIFY(address && address->isReadOnly());
        QCOMPARE(address->text(), m_profile.address);
        QVERIFY(!setup->findChild<QPushButton *>(QStringLiteral("localOnly")));
        setup->accept();
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages.first().contains(u"from its next start"));
        QTRY_VERIFY(form.findChildren<AccountSetup *>().isEmpty()); // deleted once closed
    }

    // "Show in my calendar and contacts…" in the tray menu opens that window, once.
    void calendarAccessFromTheTray()
    {
        TMainForm form(TMainForm::Show::TrayOnly);
        auto *menu = form.findChild<QMenu *>(QStringLiteral("bTrayMenu"));
        QVERIFY(menu);
        auto *entry = menu->findChild<QAction *>(QStringLiteral("CalendarAccess1"));
        QVERIFY(entry && menu->actions().contains(entry));
        QCOMPARE(entry->text(), QStringLiteral("Show in my calendar and contacts…"));
        entry->trigger();
        entry->trigger();
        const QList<CalendarAccess *> windows = form.findChildren<CalendarAccess *>();
        QCOMPARE(windows.size(), 1);
        QVERIFY(windows.first()->isVisible());
        QTRY_VERIFY(!windows.first()->busy());
        windows.first()->close();
        QTRY_VERIFY(form.findChildren<CalendarAccess *>().isEmpty()); // deleted once closed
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

    // "Your Key…" shows the profile's public key as text and as its QR code, beside the window.
    void ownKeyIsShownAsTextAndQrCode()
    {
        TMainForm form(TMainForm::Show::Window);
        click(form, "OwnKeyButton");
        auto *dialog = form.findChild<TOwnKeyDialog *>("OwnKeyDialog");
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        auto *text = dialog->findChild<QPlainTextEdit *>("OwnKeyText");
        QVERIFY(text);
        const QString armored = form.RSession->OwnPublicKey();
        QCOMPARE(text->toPlainText(), armored);
        QVERIFY(armored.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
        QVERIFY(!armored.contains("PRIVATE"));
        auto *code = dialog->findChild<QLabel *>("OwnKeyQrCode");
        QVERIFY(code);
        const QImage shown = code->pixmap().toImage().convertToFormat(QImage::Format_Mono);
        const QImage expected =
            QrCodeImage(armored.toLatin1()).convertToFormat(QImage::Format_Mono);
        QVERIFY(!expected.isNull());
        QCOMPARE(shown, expected);
        // Another text gives another code: the picture is of this key.
        QVERIFY(QrCodeImage(armored.toLatin1() + "x") != expected);
        auto *fingerprint = dialog->findChild<QLabel *>("OwnKeyFingerprint");
        QVERIFY(
            fingerprint->text().contains(GroupedFingerprint(form.RSession->OwnKeyFingerprint())));
    }

    // "Pin a key from a file…" pins the file's key to the person selected in the list when it is
    // exactly one usable public key of theirs; the list then says it was checked by a person.
    // Anything else is refused with its reason, and the pin stays as it was.
    void pinAKeyFromAFile_data()
    {
        QTest::addColumn<QString>("file"); // "": the person cancels the file dialog
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("said");   // a part of the message shown
        QTest::addColumn<QString>("source"); // the pin's source afterwards ("": none)

        QTest::newRow("ben's checked key") << "ben.asc" << true << "as checked by you"
                                           << "verified";
        QTest::newRow("a secret key") << "secret.asc" << true << "holds a secret key"
                                      << "";
        QTest::newRow("two keys") << "two.asc" << true << "exactly one usable public key"
                                  << "";
        QTest::newRow("a key for another address")
            << "mallory.asc" << true << "exactly one usable public key"
            << "";
        QTest::newRow("garbage") << "garbage.asc" << true << "exactly one usable public key"
                                 << "";
        QTest::newRow("cancelled") << "" << true << ""
                                   << "";
        QTest::newRow("nobody selected") << "ben.asc" << false << "Select the person"
                                         << "";
    }
    void pinAKeyFromAFile()
    {
        QFETCH(QString, file);
        QFETCH(bool, selected);
        QFETCH(QString, said);
        QFETCH(QString, source);
        static QTemporaryDir keys;
        static const QByteArray ben = makeKey(keys.filePath("ben"), "ben@example.test");
        static const QByteArray benSecret =
            makeKey(keys.filePath("ben2"), "ben@example.test", true);
        static const QByteArray mallory = makeKey(keys.filePath("mallory"), "mallory@example.test");
        QVERIFY(ben.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
        const QHash<QString, QByteArray> contents{{"ben.asc", ben},
                                                  {"secret.asc", benSecret},
                                                  {"two.asc", ben + mallory},
                                                  {"mallory.asc", mallory},
                                                  {"garbage.asc", "<b>not</b> a key\n"}};
        {
            crypto::KeyBook book(crypto::keyBookPath(m_profile.directory));
            (void)book.forget("ben@example.test");
        }
        TMainForm form(TMainForm::Show::Window);
        form.FoldersVST().setCurrentItem(child(form.FoldersVST().topLevelItem(0), "Sent Items"));
        m_answer = "ben@example.test";
        click(form, "AddButton");
        m_answer.clear();
        QTreeWidgetItem *row = form.ItemsVST().topLevelItem(0);
        QVERIFY(row);
        form.ItemsVST().setCurrentItem(selected ? row : nullptr);
        m_messages.clear();
        const QString path = keys.filePath(file);
        if (!file.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(contents.value(file));
        }
        if (selected)
            Dialogs::setNextAnswer(DialogKind::OpenFile, {!file.isEmpty(), path, {}});
        click(form, "PinKeyButton");
        QCOMPARE(Dialogs::pendingAnswers(), 0);
        if (said.isEmpty())
            QCOMPARE(m_messages, QStringList());
        else
            QVERIFY2(m_messages.size() == 1 && m_messages.first().contains(said),
                     qPrintable(m_messages.join(u'|')));
        QCOMPARE(form.RSession->PinSource("ben@example.test"), source);
        QCOMPARE(row->data(0, PinSourceRole).toString(), source);
        if (!source.isEmpty())
            QVERIFY2(row->toolTip(0).contains("checked by a person"), qPrintable(row->toolTip(0)));
        QVERIFY(!form.RSession->PinnedKey("mallory@example.test").size());
        Dialogs::clear();
    }

    // The key status says where a pin came from: a person's check is told from a key receipt.
    void keyStatusSaysWhereAPinCameFrom()
    {
        {
            crypto::KeyBook book(crypto::keyBookPath(m_profile.directory));
            book.pin("rita@example.test", QString(40, u'C'), crypto::PinSource::Receipt);
            book.pin("vera@example.test", QString(40, u'D'), crypto::PinSource::Verified);
        }
        TMainForm form(TMainForm::Show::Window);
        form.FoldersVST().setCurrentItem(child(form.FoldersVST().topLevelItem(0), "Drafts"));
        for (const char *address : {"rita@example.test", "vera@example.test"}) {
            m_answer = address;
            click(form, "AddButton");
        }
        m_answer.clear();
        const QTreeWidget &list = form.ItemsVST();
        QCOMPARE(list.topLevelItemCount(), 2);
        QVERIFY2(list.topLevelItem(0)->toolTip(0).contains("from a key receipt"),
                 qPrintable(list.topLevelItem(0)->toolTip(0)));
        QVERIFY2(list.topLevelItem(1)->toolTip(0).contains("checked by a person"),
                 qPrintable(list.topLevelItem(1)->toolTip(0)));
    }

    // A folder name that a stranger chose is shown as plain letters, without what could change
    // how the line reads, and capped: in the heading, the status bar and a question.
    void strangersTextIsShownPlain_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("right-to-left override")
            << QString::fromUtf8("Cal\u202Eradnelac") << "Calradnelac";
        QTest::newRow("line feed drawing a line of its own")
            << "Cal\nIts e-mails are signed with the key 1234"
            << "CalIts e-mails are signed with the key 1234";
        QTest::newRow("line separator") << QString::fromUtf8("Cal\u2028signed") << "Calsigned";
        QTest::newRow("markup") << "<b>Calendar<br>signed"
                                << "<b>Calendar<br>signed";
        QTest::newRow("ten thousand characters")
            << QString(10000, u'n') << QString(MaxShownName - 1, u'n') + QChar(0x2026);
    }
    void strangersTextIsShownPlain()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        {
            auto store = Store::open(m_profile.storePaths().first());
            const auto calendar = store->defaultFolder(olFolderCalendar);
            QVERIFY(calendar);
            (void)store->createFolder(calendar->id, name, 1);
        }
        TMainForm form(TMainForm::Show::Window);
        QTreeWidgetItem *calendar = child(form.FoldersVST().topLevelItem(0), "Calendar");
        QVERIFY(calendar);
        form.FoldersVST().expandItem(calendar);
        QTreeWidgetItem *hostile = child(calendar, name);
        QVERIFY(hostile);
        form.FoldersVST().setCurrentItem(hostile);

        auto *heading = form.findChild<QLabel *>("itemsPanelHeading");
        QVERIFY(heading);
        QCOMPARE(heading->textFormat(), Qt::PlainText);
        const QString prefix = "Folder Settings - ";
        QVERIFY(heading->text().startsWith(prefix));
        QVERIFY(heading->text().size() <= prefix.size() + MaxShownName);
        if (shown.endsWith(QChar(0x2026))) // capped: the path as a whole
            QVERIFY2(heading->text().endsWith(QString(10, u'n') + QChar(0x2026)),
                     qPrintable(heading->text()));
        else
            QVERIFY2(heading->text().endsWith(u'\\' + shown), qPrintable(heading->text()));
        // What is saved with the list is the folder's path as it is.
        QVERIFY(form.itemsPanelHeading().endsWith(u'\\' + name));

        auto *status = form.findChild<QLabel *>("StatusPanel");
        QVERIFY(status);
        QCOMPARE(status->textFormat(), Qt::PlainText);
        ShowFailure(form, "Import", Exception("Cannot import into \"" + name + "\""));
        if (shown.endsWith(QChar(0x2026)))
            QVERIFY2(status->text().size() <= MaxShownLine &&
                         status->text().endsWith(QChar(0x2026)),
                     qPrintable(status->text()));
        else
            QVERIFY2(status->text().contains("Cannot import into \"" + shown + "\""),
                     qPrintable(status->text()));
        form.setStatusText("Conflict in \"" + name + "\"\r\nsecond line");
        QVERIFY(!status->text().contains(u'\n') && !status->text().contains(u'\r'));
        QVERIFY(status->text().size() <= MaxShownLine);

        // A question shows its text as plain text, with the program's own line breaks.
        const QString question = "Share " + ShownText(name) + " folder?\r\nDo you accept?";
        QString asked;
        Qt::TextFormat format = Qt::AutoText;
        {
            const ScopedSubstitute<Dialogs::Answerer> person(
                Dialogs::standingAnswerer(),
                [](DialogKind, const QString &) { return std::optional<DialogAnswer>(); });
            QTimer::singleShot(0, &form, [&] {
                if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                    asked = box->text();
                    format = box->textFormat();
                    box->button(QMessageBox::No)->click();
                }
            });
            QVERIFY(!form.askYesNo(question));
        }
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(asked, question);
        QVERIFY(asked.contains("\r\nDo you accept?"));
        QVERIFY(!ShownText(name).contains(u'\n'));

        auto store = Store::open(m_profile.storePaths().first());
        store->removeFolder(store->folderByPath({"Calendar", name})->id);
    }

    // An address in the list that came from elsewhere (an accepted share, an edited config.xml)
    // is shown in the key status's tooltip as the letters it holds, without what could reorder
    // or break the line.
    void aStrangersAddressInTheTooltipIsPlain()
    {
        const QString hostile =
            QString::fromUtf8("<b>boss</b>\u202E@example.test\nKey pinned: AAAA");
        QString id;
        {
            TMainForm form(TMainForm::Show::TrayOnly);
            id = NodeData(*child(form.FoldersVST().topLevelItem(0), "Deleted Items")).EntryID;
        }
        {
            XmlStorage config(XmlStorage::configOptions());
            config.setFileName(SettingsDirectory("Quorvel for Outlook") + "/config.xml");
            const QString key = "MainForm\\SharedFolders\\" + id;
            config.writeString(key + "\\UserCount", "1");
            config.writeString(key + "\\User0\\Enabled", "True");
            config.writeString(key + "\\User0\\Email", hostile);
        }
        TMainForm form(TMainForm::Show::Window);
        form.FoldersVST().setCurrentItem(child(form.FoldersVST().topLevelItem(0), "Deleted Items"));
        QCOMPARE(form.ItemsVST().topLevelItemCount(), 1);
        const QString tip = form.ItemsVST().topLevelItem(0)->toolTip(0);
        QTextDocument document;
        if (Qt::mightBeRichText(tip))
            document.setHtml(tip);
        else
            document.setPlainText(tip);
        const QString seen = document.toPlainText();
        QVERIFY2(seen.contains("e-mails to " + ShownText(hostile) + " are signed"),
                 qPrintable(seen));
        QVERIFY(!seen.contains(QChar(0x202E)));
        QVERIFY(!seen.contains(u'\n'));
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
