#pragma once

#include "diagnostics/DruDebug.h"
#include "diagnostics/LogFile.h"
#include "package/SyncForm.h"
#include "platform/Seams.h"
#include "sync/StoreEvents.h"

#include <QMainWindow>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class QIcon;
class QLabel;
class QSystemTrayIcon;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class TAboutForm;
class TFoldersVSTDelegate;

// The product's name: the title of the application and of the tray icon, and the name of the
// settings directory (SettingsDirectory), by which a second copy finds the running one.
inline const QString ProductName = QStringLiteral("Quorvel for Outlook");

// The main window: owns the session, the settings stores, the work directories, the lists and
// the timers that every other part of the program works on.
class TMainForm : public QMainWindow, public TSyncForm {
    Q_OBJECT
public:
    // The program's icon (tray and windows): the installed theme icon, else the built-in one.
    [[nodiscard]] static QIcon programIcon();

    // The window's dialogs, in plain text. Each asks Dialogs::answer() first (platform/Seams.h),
    // so tests and scripted runs answer them without a person.
    static void message(const QString &text);
    // Yes or No; true for Yes.
    [[nodiscard]] static bool question(const QString &text);
    // A line of text; *ok is false when cancelled.
    [[nodiscard]] static QString inputBox(const QString &title, const QString &prompt, bool *ok);

    // The world the window reaches, each a seam a ScopedSubstitute can stand in for: starting
    // a program (true when it started), the program's own file name without its folder (the
    // failure path depends on it), and who is told each new status text (nobody unless a
    // scripted run listens).
    [[nodiscard]] static Seam<bool(const QString &program)> &startProgram();
    [[nodiscard]] static Seam<QString()> &programFileName();
    [[nodiscard]] static Seam<void(const QString &text)> &statusListener();

    // The creation work. `gui` shows the window at once. When the messaging library or its
    // session cannot be opened, the failure path runs (the companion program or a message) and
    // failed() is true; the caller then ends the program.
    enum class Show { TrayOnly, Window };
    // Window when the first argument after the program is exactly "gui".
    [[nodiscard]] static Show showFor(const QStringList &arguments);
    explicit TMainForm(Show show, QWidget *parent = nullptr);
    ~TMainForm() override;

    [[nodiscard]] bool failed() const { return m_failed; }

    // Handlers that other parts and the tray menu call.
    void FormShow();
    void HideShowQuorvelforOutlook1Click();
    void Exit1Click();
    void AddButtonClick();
    void RemoveButtonClick();
    // "Your key…": the profile's own public key as text and QR code, to hand over another way.
    void OwnKeyClick();
    // "Pin a key from a file…": pins to the person selected in the user list the key in a file
    // that the user chooses (a key checked another way than by mail); says what came of it.
    void PinKeyClick();
    void SendButtonClick();
    // "Mail Account...": the mail-account window on the current profile (AccountSetup); its
    // stores stay, and the program says that the new account is used from its next start.
    void MailAccountClick();
    // "Show in my calendar and contacts…": the window that adds the profile's calendar, task and
    // contact folders to the desktop's programs and gives their addresses (CalendarAccess); one
    // at a time.
    void CalendarAccessClick();
    void AboutClick();
    // Hands the error report to the mail program; when that cannot be started, a message says so
    // and names the files to send by hand.
    void SendErrorReportClick();
    void ShowNormal();

    void ResyncButtonClick();

    // Shared state beyond the synchronisation's (see the start sequence).
    QString AppName;
    QString OfficeVersion;
    bool FirstShow = false;
    LogFile aLogFile;

private:
    // Right after the log: the registration ends before the log goes, also when the constructor
    // fails part-way.
    ExceptionLoggerRegistration m_loggerRegistration{aLogFile};

public:
    // The store event sinks, one per store.
    TStoreSinks REvents;

    [[nodiscard]] QTreeWidget &FoldersVST() const override { return *m_folders; }
    [[nodiscard]] QTreeWidget &ItemsVST() const override { return *m_items; }
    [[nodiscard]] QString itemsPanelHeading() const override;
    void showMessage(const QString &text) override;
    [[nodiscard]] bool askYesNo(const QString &text) override;
    void setStatusText(const QString &text) override;
    [[nodiscard]] QWidget *dialogParent() override { return this; }
    void setResyncEnabled(bool enabled) override;
    [[nodiscard]] QString HintsText() const;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();
    bool openMessaging();
    void failurePath();
    void startReminders();
    void FormClose();
    void FoldersVSTFocusChanged(QTreeWidgetItem *node);
    // Shows "Folder Settings - <path>" above the user list (nothing for an empty path).
    void setItemsPanelHeading(const QString &folderPath);
    void saveFocusedFolder();
    void setTicked(QTreeWidgetItem *node, bool ticked);
    void showRightsHint();

    QTreeWidget *m_folders = nullptr;
    QTreeWidget *m_items = nullptr;
    QLabel *m_itemsHeading = nullptr;
    QString m_heading; // as saved with the sharing list; the label shows it through ShownText

    QLabel *m_hints = nullptr;
    class QSplitter *m_split = nullptr;
    QAction *m_resync = nullptr;
    QLabel *m_statusPanel = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    std::unique_ptr<TAboutForm> m_about;
    std::unique_ptr<class Reminders> m_reminders;
    bool m_failed = false;
    bool m_placementRestored = false;
};
