#pragma once

#include "package/SyncForm.h"

// Asks whether to accept folder `folderName` that `sender` shares (package `dir`) and lets the
// person pick or create the local folder of `itemType` that receives it. The folder name comes
// from the package: it is shown as plain text (the window's dialogs never take rich text) and
// cut short (ShownText). On acceptance the folder is mapped to `dir` both ways in
// the export map, the sender is added to its sharing list with every right, and the folder is
// ticked, focused and monitored. Returns the chosen folder, or null when the person declines,
// chooses nothing, or something fails (what was written before the failure stays written).
[[nodiscard]] ComPtr<IRDOFolder> AcceptSharedFolder(TSyncForm &form, const QString &sender,
                                                    const QString &folderName, const QString &dir,
                                                    quint8 itemType);
