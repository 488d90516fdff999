#pragma once

#include "outgoing/SyncState.h"
#include "platform/Exception.h"

// The change origin of the import's writes.
inline const QString ImportChangeOrigin = QStringLiteral("Quorvel import");

// An import that could not write everything: what is left stays in the package directory.
class ImportIncomplete : public Exception {
public:
    using Exception::Exception;
};

// The named property that a new item made by an import carries: the {file} it came as.
inline const QString ImportedFileProperty = QStringLiteral("DrumelImportedFile");

// Whether an earlier try at the same package directory may have been cut short.
enum class ImportRun {
    Fresh,   // just unpacked
    Resumed, // left by a crash or a failed write: a new item the earlier try saved may lack its
             // export-map entry, and is found by its ImportedFileProperty instead of made again
};

// Applies the unpacked package in `packageDir` (InboxDir + {dir}, no trailing "/") to the local
// folder mapped to {dir}, asking the person to accept the share when none is. The sender named
// in its info.xml gets the rights of its enabled entry in the folder's sharing list: Modify
// updates items in place and applies deletions, Write creates items without a counterpart.
// Every write is made under the session's change origin ImportChangeOrigin, so that its store
// events are known for the import's own (and not sent back), also when they are handled after a
// restart; every entry id written is also put into UpdatedItems.
//
// Each item file is removed from the directory once it is applied (or the rights leave it out),
// so a crash or a failure leaves only what is still to do. The directory is removed at the end.
// Failures to read the export map or info.xml reach the caller (the directory then stays). A
// failed write of an item or a deletion does not stop the others; at the end it throws
// ImportIncomplete and the directory stays with what is left, for the next try.
void ImportPackage(TSyncForm &form, const QString &packageDir, ImportRun run = ImportRun::Fresh);
