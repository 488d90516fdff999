#pragma once

#include "mailstore/core/Store.h"

namespace mailstore {

// Messages as Outlook message files (.msg, format code 3).
namespace MessageFile {

// The .msg file of `message`: class, subject, body, recipients, attachments, its version
// (PidTagChangeKey, PidTagPredecessorChangeList), the common properties of its kind and its
// named string properties, as the Outlook properties other
// programs read. Throws StoreError when the file cannot be made.
[[nodiscard]] QByteArray encode(const MessageData &message);
// Replaces the content of `message` (class, subject, body, recipients, attachments,
// properties) with the content of a .msg file; its id and folder stay. Throws StoreError naming
// what is wrong with a file that is not a readable message file.
void decode(const QByteArray &file, MessageData &message);

// The digest (SHA-256) of what `message` says as it travels in a .msg file: subject, body,
// recipients, attachments and properties after a round trip through encode() and decode(), so
// that a version read from a file and the same version as a store keeps it compare equal. Its
// version, times, class, the program's own bookkeeping (named properties whose names begin
// with "Drumel": who made a version, the file an item came as, …) and a vdir store's copy of its
// file's text (names beginning with "Vdir") are left out.
[[nodiscard]] QByteArray contentDigest(const MessageData &message);

// The same for files. Throws StoreError when the file cannot be written or read.
void save(const MessageData &message, const QString &path);
void load(const QString &path, MessageData &message);

} // namespace MessageFile

} // namespace mailstore
