/*
 * The main window: a toolbar, a splitter with the folder tree and the shared-users list, a hint
 * line, a status bar and a tray icon with its menu. The constructor works in a fixed order:
 * settings files, widgets, messaging logon, folder tree, work directories, timers, reminders and
 * the first-show work. When logon fails it sets m_failed and stops, so closing and destruction
 * then skip every save. Choosing a folder fills the users list, and each edit of that list is
 * saved under the folder's entry id through saveFocusedFolder(). Every dialog first asks
 * Dialogs::answer, so a scripted run gets its answers without a window, and seams let a test
 * replace starting a program, the program's file name and the status listener.
 */
#include "app/Main.h"

#include "app/AccountSetup.h"
#include "app/Autostart.h"
#include "app/CalendarAccess.h"
#include "app/FirstStart.h"
#include "app/Reminders.h"
#include "diagnostics/About.h"
#include "diagnostics/DruDebug.h"
#include "diagnostics/ErrorReport.h"
#include "mailstore/core/ProfileStores.h"
#include "mailstore/vdir/VdirStore.h"
#include "messaging/Loader.h"
#include "outgoing/Resync.h"
#include "platform/Exception.h"
#include "platform/PrivateFiles.h"
#include "platform/Seams.h"
#include "platform/ShownText.h"
#include "quorvel_version.h"
#include "settings/CommaText.h"
#include "settings/DruUtils.h"
#include "sync/Timers.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"
#include "tree/OwnKey.h"
#include "tree/SharingList.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The base of every help link in the Help menu and of the add-ins link.
const QString WebHost = QStringLiteral("https://quorvel.example");
// Rich text, shown in m_hints, which is set to Qt::RichText.
const QString FirstHint = QStringLiteral(
    "To sync follow these example steps : <b>1) </b>Select folder in \"Sync Folder\". <b>2) "
    "</b>Click \"Add\" to add a user. <b>3) </b>Click \"Resync All\" to send all old items. Skip "
    "this step if you only want to sync new items. <b>4) </b>Modify access rights if needed.");
const QString RightsHint = QStringLiteral(
    "Modify access rights if needed. <b>Modify </b>allows to modify/delete existing items. "
    "<b>Read </b>allows to read items. <b>Write </b>allows to write new items.");
const QString Blue = QStringLiteral("rgb(96, 141, 187)");

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("QLabel { color: white; font-weight: bold; font-size: 10pt;"
                                        " background: %1; padding: 3px; }")
                             .arg(Blue));
    return label;
}

} // namespace

namespace {

// Texts may hold what a stranger wrote (a shared folder's name): always plain text, never rich.
QMessageBox::StandardButton plainMessageBox(QMessageBox::Icon icon, const QString &text,
                                            QMessageBox::StandardButtons buttons)
{
    // The title is the application's display name; exec() blocks until a button is chosen.
    QMessageBox box(icon, qApp->applicationDisplayName(), text, buttons);
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setTextFormat(Qt::PlainText);
    return QMessageBox::StandardButton(box.exec());
}

} // namespace

void TMainForm::message(const QString &text)
{
    // A scripted answer takes the place of the box, and no window is shown.
    if (!Dialogs::answer(DialogKind::Message, text))
        plainMessageBox(QMessageBox::Information, text, QMessageBox::Ok);
}

bool TMainForm::question(const QString &text)
{
    // For a scripted answer, accepted is the reply; otherwise only the Yes button gives true.
    if (const auto answer = Dialogs::answer(DialogKind::Question, text))
        return answer->accepted;
    return plainMessageBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

QString TMainForm::inputBox(const QString &title, const QString &prompt, bool *ok)
{
    // `ok` must not be null: it is written on every path.
    if (const auto answer = Dialogs::answer(DialogKind::Input, prompt)) {
        *ok = answer->accepted;
        return answer->text;
    }
    // The prompt may name a folder that a stranger named: plain text.
    QInputDialog dialog;
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    // The first QLabel child of the dialog is the prompt's label.
    if (auto *label = dialog.findChild<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    *ok = dialog.exec() == QDialog::Accepted;
    // A cancelled dialog gives an empty string, whatever was typed.
    return *ok ? dialog.textValue() : QString();
}

Seam<bool(const QString &program)> &TMainForm::startProgram()
{
    // The default starts the program detached, with no arguments; it returns false when the
    // program cannot be started.
    static Seam<bool(const QString &)> seam{
        [](const QString &program) { return QProcess::startDetached(program, {}); }};
    return seam;
}

Seam<QString()> &TMainForm::programFileName()
{
    static Seam<QString()> seam{
        [] { return QFileInfo(QCoreApplication::applicationFilePath()).fileName(); }};
    return seam;
}

Seam<void(const QString &text)> &TMainForm::statusListener()
{
    // Empty by default; setStatusText() calls it only once a test has set it.
    static Seam<void(const QString &)> seam{nullptr};
    return seam;
}

TMainForm::Show TMainForm::showFor(const QStringList &arguments)
{
    // Only the first argument after the program counts: {"prog", "gui"} gives Window, while
    // {"prog"} and {"prog", "x", "gui"} give TrayOnly.
    return arguments.size() > 1 && arguments.at(1) == u"gui" ? Show::Window : Show::TrayOnly;
}

TMainForm::TMainForm(Show show, QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("MainForm"));
    // 1-3: the name, the settings directory and its files (the exception logger is registered
    // by its member).
    AppName = ProductName;
    const QString settingsDir = SettingsDirectory(AppName);
    // Runs before buildWindow(), so the storage objects that the later steps read already have
    // their files.
    CreateConfigFiles(settingsDir, aLogFile, aXMLStorage);
    // 4: both views hold the node record.
    buildWindow();
    // 5: the messaging library and the session.
    if (!openMessaging()) {
        // The window is built but empty of data; m_failed keeps closeEvent(), Exit1Click() and the
        // destructor from saving anything.
        failurePath();
        m_failed = true;
        return;
    }
    // 6: the folder tree.
    try {
        LoadStores(*m_folders, *RSession->Stores(), *RSession, aFormStorage);
    } catch (const Exception &) {
        LoggedWhenRaised();
        // A failure here is in the error log; the tree shows what was filled.
    }
    // Connected even after a failed load, so that nodes which were filled can still expand.
    ConnectFoldersVSTExpanding(*m_folders, *RSession, aFormStorage);
    // 7-8: work directories and the export map.
    InboxDir = settingsDir + QStringLiteral("/Inbox/");
    OutboxDir = settingsDir + QStringLiteral("/Outbox/");
    // The packages in them are items of the shared folders: private to their owner.
    (void)makePrivateDirectory(InboxDir);
    (void)makePrivateDirectory(OutboxDir);
    zEXML.setFileName(settingsDir + QStringLiteral("/user.uxm"));
    changePositions.setFileName(settingsDir + QStringLiteral("/journal.pos"));
    // 9: the lists start empty; of the timers only the poll runs from the start.
    StartSyncTimers(*this, *this, [this] { SaveExceptionLogIfBehind(aLogFile); });
    // Runs after the timers start; a failure in it is logged and leaves m_reminders null.
    startReminders();
    // 10: the first-show work runs now, whether or not the window will be seen.
    FirstShow = true;
    // FormShow() clears FirstShow, so a later call does nothing.
    FormShow();
    // Built after the logon, because it needs the OfficeVersion that the session reported.
    m_about = std::make_unique<TAboutForm>(
        ErrorReportSource{AppName, ReadAppVersion(), OfficeVersion, settingsDir});
    // 11.
    if (show == Show::Window)
        ShowNormal();
}

TMainForm::~TMainForm()
{
    // The event subscriptions go first, before the export file is flushed and the session logs
    // off.
    REvents.clear();
    if (!m_failed) {
        try {
            zEXML.flush();
        } catch (const Exception &) {
            LoggedWhenRaised();
        }
        // An empty file name detaches zEXML from its file, so nothing more is written to it.
        zEXML.setFileName(QString());
        if (RSession) {
            try {
                RSession->Logoff();
            } catch (const Exception &) {
                LoggedWhenRaised();
            }
        }
    }
    // Reset on every path, the failed one included.
    RSession.reset();
}

bool TMainForm::openMessaging()
{
    try {
        // Any Exception from loading, logon or the version query leaves RSession null and returns
        // false.
        RSession = LoadMessagingSession(MessagingLibraryFile());
        RSession->Logon();
        OfficeVersion = RSession->OutlookVersion();
        return true;
    } catch (const Exception &) {
        RSession.reset();
        return false;
    }
}

// The reminders read the profile the session logged on to, through stores of their own.
void TMainForm::startReminders()
{
    try {
        auto stores = std::make_shared<mailstore::ProfileStores>(mailstore::ProfileStores::open(
            mailstore::Profile::defaultDirectory(), &mailstore::vdir::VdirStore::open));
        m_reminders = std::make_unique<Reminders>(
            std::move(stores),
            Reminders::Buses{QDBusConnection::sessionBus(), QDBusConnection::systemBus()});
    } catch (const Exception &) {
        LoggedWhenRaised(); // the program goes on without reminders
    }
}

void TMainForm::failurePath()
{
    // Only a program file named exactly "Quorvel" tries the companion; any other name goes
    // straight to the message.
    if (programFileName()() == u"Quorvel") {
        // The companion program helps set up the messaging library.
        const QString companion = QStringLiteral("Quorvel-bit");
        const QString beside = QCoreApplication::applicationDirPath() + u'/' + companion;
        // An installed copy may come without it: the person is told rather than left with a
        // program that ended without a word.
        if (startProgram()(QFileInfo::exists(beside) ? beside : companion))
            return;
    }
    message(QStringLiteral("Microsoft Office Outlook is not available."));
}

void TMainForm::buildWindow()
{
    setWindowTitle(QStringLiteral("Share Outlook Data Dezuzir 2 or More Computers"));
    setMinimumSize(616, 518);
    resize(600, 480);
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);

    auto *tools = addToolBar(QStringLiteral("Toolbar"));
    tools->setObjectName(QStringLiteral("Toolbar"));
    tools->setMovable(false);
    // Adds a small caption label in front of each group of toolbar actions.
    auto group = [tools](const QString &caption) {
        auto *label = new QLabel(QStringLiteral("<small>%1</small>").arg(caption), tools);
        label->setContentsMargins(6, 0, 4, 0);
        tools->addWidget(label);
    };
    group(QStringLiteral("User Management"));
    tools->addAction(QStringLiteral("Add"), this, &TMainForm::AddButtonClick)
        ->setObjectName(QStringLiteral("AddButton"));
    tools->addAction(QStringLiteral("Remove"), this, &TMainForm::RemoveButtonClick)
        ->setObjectName(QStringLiteral("RemoveButton"));
    tools->addAction(QStringLiteral("Your Key…"), this, &TMainForm::OwnKeyClick)
        ->setObjectName(QStringLiteral("OwnKeyButton"));
    tools->addAction(QStringLiteral("Pin a key from a file…"), this, &TMainForm::PinKeyClick)
        ->setObjectName(QStringLiteral("PinKeyButton"));
    tools->addSeparator();
    group(QStringLiteral("Synchronization"));
    tools->addAction(QStringLiteral("Send Receive"), this, &TMainForm::SendButtonClick)
        ->setObjectName(QStringLiteral("SendButton"));
    // Kept in m_resync so that setResyncEnabled() can turn it on or off.
    m_resync = tools->addAction(QStringLiteral("Resync All"), this, &TMainForm::ResyncButtonClick);
    m_resync->setObjectName(QStringLiteral("ResyncButton"));
    tools->addSeparator();
    group(QStringLiteral("Help"));
    auto *help = new QMenu(this);
    help->setObjectName(QStringLiteral("bMenu"));
    help->addAction(QStringLiteral("Quorvel on the Web"), this, [] {
        openUrlExternally(
            QUrl(WebHost + QStringLiteral("/share-outlook-calendar-contacts?ref=app")));
    });
    help->addAction(QStringLiteral("Help"), this, [] {
        openUrlExternally(
            QUrl(WebHost + QStringLiteral("/content/how-use-quorvel-outlook?ref=app")));
    });
    help->addSeparator();
    help->addAction(QStringLiteral("Send Error Report..."), this, &TMainForm::SendErrorReportClick)
        ->setObjectName(QStringLiteral("SendErrorReport"));
    help->addAction(QStringLiteral("About..."), this, &TMainForm::AboutClick)
        ->setObjectName(QStringLiteral("About"));
    auto *helpButton = new QToolButton(tools);
    helpButton->setObjectName(QStringLiteral("HelpButton"));
    helpButton->setText(QStringLiteral("Help"));
    helpButton->setMenu(help);
    helpButton->setPopupMode(QToolButton::InstantPopup);
    tools->addWidget(helpButton);
    // An expanding widget that pushes the add-ins group to the far end of the toolbar.
    auto *spacer = new QWidget(tools);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    tools->addWidget(spacer);
    group(QStringLiteral("More Add-ins"));
    tools
        ->addAction(QStringLiteral("Get More Add-ins"), this,
                    [] { openUrlExternally(QUrl(WebHost)); })
        ->setObjectName(QStringLiteral("UpgradeButton"));

    auto *body = new QWidget(this);
    auto *layout = new QVBoxLayout(body);
    auto *split = new QSplitter(body);
    m_split = split;
    auto *foldersPanel = new QWidget(split);
    foldersPanel->setObjectName(QStringLiteral("FoldersPanel"));
    auto *fl = new QVBoxLayout(foldersPanel);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->addWidget(heading(QStringLiteral("Sync Folders"), foldersPanel));
    m_folders = new QTreeWidget(foldersPanel);
    fl->addWidget(m_folders);
    auto *itemsPanel = new QWidget(split);
    itemsPanel->setObjectName(QStringLiteral("ItemsPanel"));
    auto *il = new QVBoxLayout(itemsPanel);
    il->setContentsMargins(0, 0, 0, 0);
    m_itemsHeading = heading(QStringLiteral("Folder Settings"), itemsPanel);
    m_itemsHeading->setObjectName(QStringLiteral("itemsPanelHeading"));
    // The heading and the status bar show names that strangers chose: plain text only.
    m_itemsHeading->setTextFormat(Qt::PlainText);
    il->addWidget(m_itemsHeading);
    m_items = new QTreeWidget(itemsPanel);
    il->addWidget(m_items);
    split->setSizes({240, 360});
    layout->addWidget(split, 1);
    m_hints = new QLabel(body);
    m_hints->setObjectName(QStringLiteral("Hints"));
    m_hints->setWordWrap(true);
    m_hints->setTextFormat(Qt::RichText);
    layout->addWidget(m_hints);
    setCentralWidget(body);
    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    m_statusPanel = new QLabel(statusBar());
    m_statusPanel->setObjectName(QStringLiteral("StatusPanel"));
    m_statusPanel->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(m_statusPanel, 1);

    // The delegate's checking signal shows a hint instead of letting a tick share the folder;
    // folders are ticked through AddButtonClick().
    TFoldersVSTDelegate &guard = setUpFoldersVST(*m_folders);
    connect(&guard, &TFoldersVSTDelegate::checking, this, [] {
        message(QStringLiteral("To share a folder, select folder and click \"Add\" to "
                               "add an email to share the folder with"));
    });
    setUpItemsVST(*m_items);
    connect(m_folders, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem *now) { FoldersVSTFocusChanged(now); });
    // Each edit in the users list saves the whole list of the current folder; code that refills
    // the list blocks these signals first.
    connect(m_items, &QTreeWidget::itemChanged, this, [this] { saveFocusedFolder(); });
    connect(m_items, &QTreeWidget::itemClicked, this, [this] { showRightsHint(); });

    auto *popup = new QMenu(this);
    popup->setObjectName(QStringLiteral("bPopup"));
    popup->addAction(QStringLiteral("Add User"), this, &TMainForm::AddButtonClick);
    popup->addAction(QStringLiteral("Remove User"), this, &TMainForm::RemoveButtonClick);
    popup->addAction(QStringLiteral("Pin a key from a file…"), this, &TMainForm::PinKeyClick);
    for (QTreeWidget *view : {m_folders, m_items}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        // The request's position is in viewport coordinates, hence mapToGlobal on the viewport.
        // One menu serves both views.
        connect(view, &QWidget::customContextMenuRequested, popup,
                [popup, view](const QPoint &p) { popup->popup(view->viewport()->mapToGlobal(p)); });
    }

    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName(QStringLiteral("bTrayMenu"));
    QAction *toggle = m_trayMenu->addAction(QStringLiteral("Hide/Show Quorvel for Outlook"), this,
                                            &TMainForm::HideShowQuorvelforOutlook1Click);
    toggle->setObjectName(QStringLiteral("HideShowQuorvelforOutlook1"));
    // The default action is the one shown in bold in the tray menu.
    m_trayMenu->setDefaultAction(toggle);
    m_trayMenu->addAction(QStringLiteral("Mail Account..."), this, &TMainForm::MailAccountClick)
        ->setObjectName(QStringLiteral("MailAccount1"));
    m_trayMenu
        ->addAction(QStringLiteral("Show in my calendar and contacts…"), this,
                    &TMainForm::CalendarAccessClick)
        ->setObjectName(QStringLiteral("CalendarAccess1"));
    m_trayMenu->addSeparator();
    QAction *atLogin = m_trayMenu->addAction(QStringLiteral("Start at Login"));
    atLogin->setObjectName(QStringLiteral("StartAtLogin1"));
    atLogin->setCheckable(true);
    // The autostart entry is the only record: read each time the menu opens.
    connect(m_trayMenu, &QMenu::aboutToShow, atLogin,
            [atLogin] { atLogin->setChecked(Autostart::enabled()); });
    connect(atLogin, &QAction::triggered, this, [this, atLogin](bool on) {
        try {
            Autostart::set(on ? Autostart::StartAtLogin::Yes : Autostart::StartAtLogin::No,
                           QCoreApplication::applicationFilePath());
        } catch (const Exception &e) {
            message(e.message());
        }
        // Re-read from disk after the attempt, so after a failure the tick shows what actually
        // holds.
        atLogin->setChecked(Autostart::enabled());
    });
    m_trayMenu->addAction(QStringLiteral("Exit"), this, &TMainForm::Exit1Click)
        ->setObjectName(QStringLiteral("Exit1"));
    m_tray = new QSystemTrayIcon(programIcon(), this);
    m_tray->setToolTip(ProductName);
    m_tray->setContextMenu(m_trayMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A single click (Trigger) and a double click both toggle the window.
        if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger)
            HideShowQuorvelforOutlook1Click();
    });
    m_tray->show();
}

void TMainForm::MailAccountClick()
{
    // One window at a time: a second click brings the open one forward.
    if (auto *open = findChild<AccountSetup *>(); open) {
        open->raise();
        open->activateWindow();
        return;
    }
    auto *setup = new AccountSetup(AccountSetup::Purpose::ChangeAccount, this);
    setup->setAttribute(Qt::WA_DeleteOnClose);
    connect(setup, &QDialog::accepted, this, [] {
        message(QStringLiteral("The mail account is saved. Quorvel uses it from its next start: "
                               "choose Exit and start it again."));
    });
    // open() returns at once; the window is window-modal to this one.
    setup->open();
}

void TMainForm::CalendarAccessClick()
{
    // Same single-window rule as MailAccountClick(), without modality: show() leaves the main
    // window usable.
    if (auto *open = findChild<CalendarAccess *>(); open) {
        open->raise();
        open->activateWindow();
        return;
    }
    auto *access = new CalendarAccess(FirstStart::profileDirectory(), this);
    access->setAttribute(Qt::WA_DeleteOnClose);
    access->show();
}

QIcon TMainForm::programIcon()
{
    // The installed icon of the hicolor theme, also for a copy unpacked outside the data dirs.
    const QString beside =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/icons"));
    // The check keeps repeated calls from adding the same path again.
    if (!QIcon::themeSearchPaths().contains(beside))
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << beside);
    // The theme name comes from QUORVEL_APP_ID; when the theme has no such icon, OutlookImage(0)
    // is used.
    return QIcon::fromTheme(QStringLiteral(QUORVEL_APP_ID), OutlookImage(0));
}

void TMainForm::FormShow()
{
    if (!FirstShow)
        return;
    // The checked nodes are read only when the tree has a top-level item, starting from the first
    // one.
    if (m_folders->topLevelItemCount() > 0)
        ReadCheckedNodes(*m_folders, *m_folders->topLevelItem(0), aFormStorage, FoldersVSTName);
    ReadColumnWidth(*m_items, aFormStorage);
    Extension = aFormStorage.readString(u"Extension", ZipExtension);
    MonitoredFolders.setItems(CommaText::split(aFormStorage.readString(u"MonitoredFolders")));
    m_hints->setText(FirstHint);
    try {
        // Runs once, from the constructor, whether or not the window is ever shown.
        SubscribeStoreEvents(*this, REvents);
    } catch (const Exception &) {
        LoggedWhenRaised();
        // Without events the poll still brings update e-mails in; the error log has the cause.
    }
    FirstShow = false;
}

void TMainForm::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Placement and splitter width are restored on the first show only, since a window started to
    // the tray may be shown much later.
    if (!m_placementRestored) {
        m_placementRestored = true;
        aFormStorage.restorePlacement(*this);
        const int folders = aFormStorage.readInteger(u"FoldersPanel_Width", 240);
        // A stored width of 240 in a window 600 wide gives {240, 360}. The right part never gets
        // less than 1, and a stored width of 0 or less keeps the splitter as it is.
        if (folders > 0)
            m_split->setSizes({folders, std::max(1, width() - folders)});
    }
}

void TMainForm::FormClose()
{
    try {
        saveMonitoredFolders();
        aFormStorage.writeString(u"Extension", Extension);
        WriteColumnWidth(*m_items, aFormStorage);
        WriteCheckedNodes(*m_folders, aFormStorage, FoldersVSTName);
        aFormStorage.savePlacement(*this);
        // A collapsed folders panel (width 0) does not overwrite the stored width.
        if (m_split->sizes().value(0) > 0)
            aFormStorage.writeInteger(u"FoldersPanel_Width", m_split->sizes().value(0));
    } catch (const Exception &) {
        LoggedWhenRaised();
        // config.xml cannot be written (the error log has it): the window closes and "Exit"
        // ends the program all the same.
    }
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    // Closing the window never ends the program: the close work runs and the window hides.
    if (!m_failed)
        FormClose();
    event->accept();
}

void TMainForm::ShowNormal()
{
    // Only the minimized and maximized bits are cleared; the other state bits stay as they were.
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    show();
    raise();
    activateWindow();
}

void TMainForm::HideShowQuorvelforOutlook1Click()
{
    // close() goes through closeEvent(), so hiding from the tray also saves the settings.
    if (isVisible())
        close();
    else
        ShowNormal();
}

void TMainForm::Exit1Click()
{
    // The close work runs whether the window is shown or not, then the program ends.
    if (!m_failed)
        FormClose();
    // Hidden first, so that no window stays on screen while the event loop ends.
    hide();
    QCoreApplication::quit();
}

QString TMainForm::itemsPanelHeading() const
{
    return m_heading;
}

void TMainForm::setItemsPanelHeading(const QString &folderPath)
{
    // m_heading keeps the full path, which saveFocusedFolder() stores with the list, while the
    // label shows it shortened to MaxShownName. An empty path leaves both empty, and that tells
    // saveFocusedFolder() that no folder is open.
    m_heading =
        folderPath.isEmpty() ? QString() : QStringLiteral("Folder Settings - ") + folderPath;
    m_itemsHeading->setText(folderPath.isEmpty() ? QString()
                                                 : QStringLiteral("Folder Settings - ") +
                                                       ShownText(folderPath, MaxShownName));
}

QString TMainForm::HintsText() const
{
    return m_hints->text();
}

void TMainForm::showRightsHint()
{
    m_hints->setText(RightsHint);
}

void TMainForm::FoldersVSTFocusChanged(QTreeWidgetItem *node)
{
    // Clearing and refilling the list would otherwise fire itemChanged and save a half-built list;
    // the scope guard unblocks on every return and on an exception.
    m_items->blockSignals(true);
    const auto done = qScopeGuard([this] { m_items->blockSignals(false); });
    // No node, or a top-level node, shows no heading and an empty list.
    if (!node || !node->parent()) {
        setItemsPanelHeading({});
        m_items->clear();
        return;
    }
    const TTreeData &data = NodeData(*node);
    try {
        const QString path = RSession->GetFolderFromID(data.EntryID, data.StoreID)->FolderPath();
        setItemsPanelHeading(path);
        m_items->clear();
        ShowSharedUsers(*m_items, sharing.read(data.EntryID));
        ShowKeyStatus(*m_items, *RSession);
    } catch (const Exception &) {
        // A folder that cannot be opened shows nothing, so that no list is ever saved under
        // another folder's id.
        setItemsPanelHeading({});
        m_items->clear();
    }
}

void TMainForm::saveFocusedFolder()
{
    QTreeWidgetItem *folder = m_folders->currentItem();
    // Nothing is saved for a top-level node or while no heading is set, as after a folder failed
    // to open.
    if (!folder || !folder->parent() || m_heading.isEmpty())
        return;
    try {
        sharing.save(NodeData(*folder).EntryID, m_heading, SharedUsersShown(*m_items));
    } catch (const Exception &) {
        LoggedWhenRaised();
        // config.xml cannot be written (the error log has it). The list stays as shown, and the
        // next change to it saves it whole; nothing escapes into the view that reported the
        // change.
    }
}

void TMainForm::setTicked(QTreeWidgetItem *node, bool ticked)
{
    node->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
}

void TMainForm::AddButtonClick()
{
    QTreeWidgetItem *folder = m_folders->currentItem();
    if (!folder || !folder->parent()) {
        message(
            QStringLiteral("You can not share top Outlook folder. Select a subfolder to share."));
    } else {
        bool ok = false;
        const QString address =
            inputBox(QStringLiteral("Add User"),
                     QStringLiteral("Add email address to share the ") +
                         ShownText(NodeData(*folder).Subject) + QStringLiteral(" with"),
                     &ok);
        // A cancelled dialog or an invalid address changes nothing, and only the rights hint is
        // shown.
        if (ok && IsValidEmail(address)) {
            QList<TSharedUser> users = SharedUsersShown(*m_items);
            // A new user gets AllowRight for all three rights and shows at the end of the list.
            users.append({true, address, AllowRight, AllowRight, AllowRight});
            // Signals are blocked while the list is refilled, so the list is saved exactly once,
            // by the explicit call below.
            m_items->blockSignals(true);
            ShowSharedUsers(*m_items, users);
            ShowKeyStatus(*m_items, *RSession);
            m_items->blockSignals(false);
            setTicked(folder, true);
            // The folder becomes monitored as soon as it has a user; RemoveButtonClick() undoes
            // that when the last one goes.
            MonitoredFolders.add(NodeData(*folder).EntryID);
            saveFocusedFolder();
            saveMonitoredFolders();
        }
    }
    showRightsHint();
}

void TMainForm::RemoveButtonClick()
{
    QTreeWidgetItem *folder = m_folders->currentItem();
    QTreeWidgetItem *row = m_items->currentItem();
    // Needs both a non-top-level folder and a selected user row, else does nothing.
    if (!folder || !folder->parent() || !row)
        return;
    delete row; // the row is owned by the view; removing it is deleting it
    saveFocusedFolder();
    // Removing the last user unticks the folder and takes it out of the monitored folders.
    if (m_items->topLevelItemCount() == 0) {
        setTicked(folder, false);
        MonitoredFolders.remove(NodeData(*folder).EntryID);
        saveMonitoredFolders();
    }
}

void TMainForm::OwnKeyClick()
{
    QString armored;
    QString fingerprint;
    try {
        armored = RSession->OwnPublicKey();
        fingerprint = RSession->OwnKeyFingerprint();
    } catch (const Exception &e) {
        message(QStringLiteral("Your key cannot be shown: ") +
                ShownText(e.message(), MaxShownLine));
        return;
    }
    // Beside the window, not modal: the person may read the key out while the window is used.
    delete findChild<TOwnKeyDialog *>();
    auto *dialog = new TOwnKeyDialog(armored, fingerprint, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void TMainForm::PinKeyClick()
{
    const QString address = SelectedAddress(*m_items);
    if (address.isEmpty()) {
        message(QStringLiteral("Select the person whose key you checked, then pin a key from a "
                               "file."));
        return;
    }
    const QString prompt =
        QStringLiteral("The key of %1 that you checked another way").arg(ShownText(address));
    QString path;
    // A scripted answer stands in for the file dialog; a refused answer or an empty path cancels.
    if (const auto answer = Dialogs::answer(DialogKind::OpenFile, prompt)) {
        if (!answer->accepted)
            return;
        path = answer->text;
    } else {
        path = QFileDialog::getOpenFileName(
            this, prompt, QDir::homePath(),
            QStringLiteral("OpenPGP keys (*.asc *.gpg *.pgp *.key);;All files (*)"));
        if (path.isEmpty())
            return;
    }
    try {
        const QString fingerprint = RSession->PinKeyFromFile(address, path);
        // The key column is refreshed with signals blocked, so the change is not saved as an edit
        // of the list.
        m_items->blockSignals(true);
        ShowKeyStatus(*m_items, *RSession);
        m_items->blockSignals(false);
        message(QStringLiteral("The key %1 is pinned to %2, as checked by you.")
                    .arg(GroupedFingerprint(fingerprint), ShownText(address)));
    } catch (const Exception &e) {
        // The error text is shortened to one line and kept apart from the address.
        message(QStringLiteral("No key was pinned to %1:\r\n%2")
                    .arg(ShownText(address), ShownText(e.message(), MaxShownLine)));
    }
}

void TMainForm::SendButtonClick()
{
    arm(zTimer);
}

void TMainForm::ResyncButtonClick()
{
    ::ResyncButtonClick(*this);
}

void TMainForm::showMessage(const QString &text)
{
    // showMessage() and askYesNo() pass the calls on to message() and question(), so they too take
    // scripted answers.
    message(text);
}

bool TMainForm::askYesNo(const QString &text)
{
    return question(text);
}

void TMainForm::setStatusText(const QString &text)
{
    // One line: a line break or a bidirectional control in it comes from a name inside it.
    const QString shown = ShownText(text, MaxShownLine);
    m_statusPanel->setText(shown);
    if (statusListener())
        statusListener()(shown);
}

void TMainForm::setResyncEnabled(bool enabled)
{
    m_resync->setEnabled(enabled);
}

void TMainForm::AboutClick()
{
    m_about->exec();
}

void TMainForm::SendErrorReportClick()
{
    try {
        m_about->SendErrorReportButtonClick();
    } catch (const MailClientException &) {
        message(QStringLiteral("The mail program could not be started to send the error report. "
                               "Please e-mail error.log and config.xml from %1 to %2.")
                    .arg(QDir::toNativeSeparators(m_about->errorReportSource().settingsDir),
                         QString::fromUtf16(SupportAddress)));
    }
}
