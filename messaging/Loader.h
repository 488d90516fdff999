#pragma once

#include "messaging/Messaging.h"

#include <functional>

class QDialog;

// Where the messaging library is looked for: "<common program files>/Drumel/drure64.dll" when
// that file exists (the installation's library folder, <program folder>/../lib), otherwise
// "<application data>/Drumel/drure64.dll", whether or not that one exists.
[[nodiscard]] QString MessagingLibraryFile();

// A failure to load the messaging library or to create its session. The message names the file
// and the cause.
class MessagingLoadError : public Exception {
public:
    using Exception::Exception;
};

// Loads the module `file` (it stays loaded for the life of the process: the objects it hands out
// run its code), asks its DllGetClassObject for the class factory of CLSID_RDOSession and creates
// one session. Throws MessagingLoadError when the file cannot be loaded, has no
// DllGetClassObject, refuses the class, or its factory does not make a session.
// The library's folder picker takes its answers from Dialogs (DialogKind::FolderPicker: the path
// to pick, a new folder to make below it, or Cancel) and is left to the person without one.
[[nodiscard]] ComPtr<IRDOSession> LoadMessagingSession(const QString &file);

// True when an object is registered as the active object of the class of `progId`; false
// otherwise, also on any error (an unknown ProgID).
[[nodiscard]] bool IsObjectActive(const QString &progId);

// Lets `hook` answer the folder picker of the loaded library `file` in place of a person: it is
// called inside the picker's modal loop with the dialog, which offers the invokable methods
// selectPath(path) and createFolder(name) and is ended with accept() or reject(). An empty hook
// gives the picker back to the person. False when the library is not loaded or has no such hook.
// For unattended runs (demonstrations, tests).
bool SetFolderPickerHook(const QString &file, std::function<void(QDialog &)> hook);
