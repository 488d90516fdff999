#pragma once

#include "outgoing/SyncState.h"

// Applies the unpacked package in `packageDir` (InboxDir + {dir}, no trailing "/") to the local
// folder mapped to {dir}, asking the person to accept the share when none is. The sender named
// in its info.xml gets the rights of its enabled entry in the folder's sharing list: Modify
// updates items in place and applies deletions, Write creates items without a counterpart.
// Every write is made under the session's change origin ImportChangeOrigin, so that its store
// events are known for the import's own (and not sent back), also when they are handled after a
// restart; every entry id written is also put into UpdatedItems. The package directory is removed
// at the end. Failures to read the export map or info.xml reach the caller (the directory then
// stays); later failures are caught at the level of one item file, or end the import. The change
// origin of the import's writes.
inline const QString ImportChangeOrigin = QStringLiteral("Quorvel import");

void ImportPackage(TSyncForm &form, const QString &packageDir);
