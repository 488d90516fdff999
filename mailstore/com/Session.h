#pragma once

#include "messaging/Messaging.h"

#include <functional>

class QDialog;

namespace mailstore {

// A new, logged-off session of the messaging library (what the module's class factory makes).
[[nodiscard]] ComPtr<IRDOSession> createSession();

// Called from inside the folder picker's modal loop with the dialog (a FolderPickerDialog), in
// place of a person; null restores the person. Lets tests and the two-computer demo answer it.
using FolderPickerHook = std::function<void(QDialog &dialog)>;
void setFolderPickerHook(FolderPickerHook hook);

} // namespace mailstore
