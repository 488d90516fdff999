#pragma once

#include "messaging/Messaging.h"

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
[[nodiscard]] ComPtr<IRDOSession> LoadMessagingSession(const QString &file);

// True when an object is registered as the active object of the class of `progId`; false
// otherwise, also on any error (an unknown ProgID).
[[nodiscard]] bool IsObjectActive(const QString &progId);
