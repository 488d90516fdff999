#pragma once

#include "mailstore/core/Store.h"

namespace mailstore {

// Something outside the store file that holds the store's folders and items too (a directory of
// calendar and address-book files), kept in step with every write. Each call comes inside the
// write's transaction, after the store's own rows are written and before the commit: a call
// that throws rolls the whole write back, so the store never records a change its mirror did not
// take. Whatever the mirror writes must therefore be complete before it returns.
class StoreMirror {
public:
    virtual ~StoreMirror() = default;

    // A folder was made below `folder.parentId`.
    virtual void folderCreated(const FolderData &folder) = 0;
    // `message` (with its id) was inserted (`isNew`) or replaced. The mirror may add to its
    // properties what the store should keep with it; the store writes them after the call.
    virtual void messageSaved(MessageData &message, bool isNew) = 0;
    // `message` is about to be removed for good.
    virtual void messageRemoved(const MessageData &message) = 0;
    // `message` (still in its old folder) moves to `folderId`.
    virtual void messageMoved(const MessageData &message, qint64 folderId) = 0;
};

} // namespace mailstore
