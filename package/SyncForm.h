#pragma once

#include "messaging/Messaging.h"
#include "package/ChangePositions.h"
#include "package/ExportMap.h"
#include "platform/Exception.h"
#include "platform/ShownText.h"
#include "settings/FormStorage.h"
#include "settings/XmlStorage.h"
#include "tree/SharingSettings.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>
#include <QTimer>

class QTreeWidget;
class QWidget;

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
    [[nodiscard]] qsizetype size() const { return m_items.size(); }
    void setItems(const QStringList &items);

private:
    QStringList m_items;
};

// Folders that runs are working on, counted per run: a folder stays busy until every run that
// took it has given it back, also when runs nest (a resync inside a sender run that lets window
// messages through, or the reverse). Compared without regard to case.
class TBusyFolders {
public:
    // Takes `folderId` for one run; give it back with release.
    void take(const QString &folderId);
    void release(const QString &folderId);
    [[nodiscard]] bool contains(const QString &folderId) const;

private:
    QHash<QString, int> m_owners; // by upper-case entry id
};

// Starts a one-shot timer unless it is running already: arming never postpones a run that is
// due, so a burst of changes leaves at the first arming's interval.
void arm(QTimer &timer);

// Whether an import compares an incoming version of an item with the one it has.
enum class VersionCheck {
    Compare, // newer versions are applied, older ones ignored, conflicts keep both
    Off,     // every incoming version is applied (only to measure what comparing costs)
};

// The extension the split-zip writer gives an outgoing archive's final part; the sender renames
// it when config.xml's "Extension" names another.
inline const QString ZipExtension = QStringLiteral(".zip");

// Everything the synchronisation works on. The main window owns one for the whole run; the
// export, resync, sender, store events, reception and import are functions of it. All of it
// lives on the main thread; the functions let window messages through between items, so they
// must expect to be re-entered (see busyFolders and busyPackages).
class TSyncForm {
public:
    TSyncForm();
    virtual ~TSyncForm();
    // Writes MonitoredFolders into aFormStorage ("MonitoredFolders"); throws what it throws.
    void saveMonitoredFolders();
    TSyncForm(const TSyncForm &) = delete;
    TSyncForm &operator=(const TSyncForm &) = delete;

    ComPtr<IRDOSession> RSession;
    // Work directories, each ending with "/".
    QString InboxDir;
    QString OutboxDir;
    // The extension of an outgoing archive's final part, ZipExtension unless set otherwise.
    QString Extension = ZipExtension;
    // Entry ids of the shared folders. Saved at once by saveMonitoredFolders whenever it changes,
    // so that a crash never forgets (or revives) a share.
    TSortedStringList MonitoredFolders;
    // Entry ids that an import has just written (until zTimer2's tick). Their store events are
    // told apart by the import's change origin, not by this list.
    QStringList UpdatedItems;
    VersionCheck versions = VersionCheck::Compare;
    // Scratch list for one "DeletedItems" value.
    TSortedStringList DeletedItems;
    XmlStorage aXMLStorage{XmlStorage::configOptions()};
    FormStorage aFormStorage{aXMLStorage};
    // The folders' sharing lists in aFormStorage, by name.
    SharingSettings sharing{aFormStorage};
    // The export map (user.uxm) and one package's info.xml at a time.
    XmlStorage zEXML{XmlStorage::exportMapOptions()};
    XmlStorage zOXML{XmlStorage::packageInfoOptions()};
    // The entries of zEXML, by name.
    ExportMap exportMap{zEXML};
    // How far each store's changes have been handled (settings directory, journal.pos).
    ChangePositions changePositions;
    // The sender (10 s, one-shot), the poll of the inbox (20 s) and the end of the
    // echo-suppression window (1 s, one-shot).
    QTimer zTimer;
    QTimer zTimerSup;
    QTimer zTimer2;

    // Folder entry ids whose package a resync fills or a sender run is mailing right now; the
    // sender leaves them for a later run.
    TBusyFolders busyFolders;
    // Package names being imported right now, and those that another e-mail completed meanwhile
    // (imported as soon as the first import ends).
    TSortedStringList busyPackages;
    TSortedStringList waitingPackages;
    // When the poll last swept InboxDir of what no package used (invalid: not yet this run).
    QDateTime lastInboxSweep;
    // Set while a poll works through the inbox: it lets window messages through between e-mails,
    // and a tick that comes meanwhile leaves the work to it.
    bool pollRunning = false;

    // What the main window shows and asks. Each returns at once except the two modal ones.
    virtual void showMessage(const QString &text) = 0;
    // True when the person answers Yes.
    virtual bool askYesNo(const QString &text) = 0;
    // The first panel of the status bar: one line of plain text. What a stranger wrote (a folder
    // name, an address, a subject, a failure's message) enters these texts through ShownText
    // (platform/ShownText.h); the program's own line breaks stay.
    virtual void setStatusText(const QString &text) = 0;
    [[nodiscard]] virtual QTreeWidget &FoldersVST() const = 0;
    [[nodiscard]] virtual QTreeWidget &ItemsVST() const = 0;
    // The folder path shown above ItemsVST (saved with the folder's sharing list).
    [[nodiscard]] virtual QString itemsPanelHeading() const = 0;
    // The window that the synchronisation's dialogs belong to; may be null.
    [[nodiscard]] virtual QWidget *dialogParent() = 0;
    // Whether "Resync All" can be pressed.
    virtual void setResyncEnabled(bool enabled) = 0;
};

// The local date and time as the status bar shows it (short date, long time).
[[nodiscard]] QString StatusTime();

// Shows in the status bar that `what` ("Export", "Packing", "Reception", "Import") failed, with
// the reason; the error log has the exception already.
void ShowFailure(TSyncForm &form, const QString &what, const Exception &e);
