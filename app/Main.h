#pragma once

#include "diagnostics/LogFile.h"
#include "messaging/Messaging.h"
#include "settings/FormStorage.h"
#include "settings/XmlStorage.h"

#include <QMainWindow>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class QLabel;
class QSystemTrayIcon;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class TAboutForm;
class TFoldersVSTDelegate;

// A string list that keeps itself sorted and without duplicates, compared without regard to
// case, as the main window's sorted lists are.
class TSortedStringList {
public:
    // Adds `s` unless it is there already (in any case).
    void add(const QString &s);
    void remove(const QString &s);
    [[nodiscard]] bool contains(const QString &s) const;
    void clear() { m_items.clear(); }
    [[nodiscard]] const QStringList &items() const { return m_items; }
    void setItems(const QStringList &items);

private:
    QStringList m_items;
};

// The main window: owns the session, the settings stores, the work directories, the lists and
// the timers that every other part of the program works on.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // Hooks that stand in for a person or the desktop; tests replace them.
    struct Hooks {
        std::function<void(const QString &text)> showMessage;
        std::function<QString(const QString &title, const QString &prompt, bool *ok)> inputBox;
        std::function<bool(const QString &program)> startProgram;
        // The program's own file name without its folder (the failure path depends on it).
        std::function<QString()> programFileName;
    };
    [[nodiscard]] static Hooks &hooks();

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
    void SendButtonClick();
    void AboutClick();
    void SendErrorReportClick();
    void ShowNormal();

    // Shared state (see the start sequence).
    QString AppName;
    QString OfficeVersion;
    QString InboxDir;
    QString OutboxDir;
    QString Extension;
    ComPtr<IRDOSession> RSession;
    TSortedStringList MonitoredFolders;
    QStringList UpdatedItems;
    TSortedStringList DeletedItems;
    TSortedStringList ZipFileList;
    bool FirstShow = false;
    LogFile aLogFile;
    XmlStorage aXMLStorage{XmlStorage::configOptions()};
    FormStorage aFormStorage{aXMLStorage};
    XmlStorage zEXML{XmlStorage::exportMapOptions()};
    XmlStorage zOXML{XmlStorage::packageInfoOptions()};
    QTimer zTimer;
    QTimer zTimerSup;
    QTimer zTimer2;

    [[nodiscard]] QTreeWidget &FoldersVST() const { return *m_folders; }
    [[nodiscard]] QTreeWidget &ItemsVST() const { return *m_items; }
    [[nodiscard]] QString ItemsPanelHeading() const;
    [[nodiscard]] QString HintsText() const;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();
    bool openMessaging();
    void failurePath();
    void FormClose();
    void FoldersVSTFocusChanged(QTreeWidgetItem *node);
    void saveFocusedFolder();
    void setTicked(QTreeWidgetItem *node, bool ticked);
    void showRightsHint();

    QTreeWidget *m_folders = nullptr;
    QTreeWidget *m_items = nullptr;
    QLabel *m_itemsHeading = nullptr;
    QLabel *m_hints = nullptr;
    class QSplitter *m_split = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    std::unique_ptr<TAboutForm> m_about;
    bool m_failed = false;
    bool m_placementRestored = false;
    bool m_loggerRegistered = false;
};
