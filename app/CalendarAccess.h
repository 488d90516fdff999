#pragma once

#include "mailstore/dav/DavFolders.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

// "Show in my calendar and contacts…": how the desktop's calendar and address-book programs
// reach the profile's calendar, task and contact folders through the program's CalDAV and
// CardDAV service.
// - For GNOME Calendar, GNOME Contacts and Evolution, one switch writes a source of the desktop's
//   registry per folder (mailstore/dav/DesktopSources.h), so that the folders show there without
//   further steps; switched off, those sources are removed.
// - For Thunderbird, KOrganizer, KAddressBook and phones, each folder's address, the service's
//   address, the user name and a button that copies the password. The password shows only when
//   the person ticks "Show".
// - A note says when the service is turned off, when no folder can be served, and which folders
//   are not served because their items live only in a store file.
// The profile, its folders and the password are read on a thread of their own, and the switch
// writes or removes the sources there too: nothing blocks the window. What fails shows in the
// status line.
//
// Widgets by objectName: note, showInDesktop, addresses, copyAddress, serviceAddress, user,
// password, showPassword, copyPassword, status, close.
class CalendarAccess : public QDialog {
    Q_OBJECT
public:
    // Reads the profile in `profileDirectory` at once (off the window's thread).
    explicit CalendarAccess(QString profileDirectory, QWidget *parent = nullptr);
    ~CalendarAccess() override;

    // Whether the profile is being read or the sources written or removed.
    [[nodiscard]] bool busy() const { return m_busy; }

signals:
    // The profile has been read (or failed to be: the status line says why).
    void loaded();
    // The sources have been written or removed (or failed to be).
    void desktopChanged();

private:
    struct Loaded;
    void showLoaded(const Loaded &loaded);
    void setShownInDesktop(bool shown);
    void copyPassword();
    void copyAddress();
    // Runs `work` on a thread of its own and then `done` on the window's thread, unless the
    // window is gone by then.
    void offThread(std::function<void()> work, std::function<void()> done);

    QString m_profileDirectory;
    mailstore::Profile m_profile;
    QList<mailstore::dav::DavFolder> m_served;
    bool m_busy = false;

    QLabel *m_note = nullptr;
    QCheckBox *m_showInDesktop = nullptr;
    QTreeWidget *m_addresses = nullptr;
    QPushButton *m_copyAddress = nullptr;
    QLineEdit *m_serviceAddress = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QCheckBox *m_showPassword = nullptr;
    QPushButton *m_copyPassword = nullptr;
    QLabel *m_status = nullptr;
};
