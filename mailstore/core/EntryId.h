#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace mailstore {

// Entry ids: upper-case hexadecimal text, stable for the life of the object and unique across
// stores and computers. Each holds a fixed prefix, the kind of object, the store's GUID and (for
// folders and messages) the row number, which the store never gives out twice:
//
//     "00000000" "51524F56" kind(4) guid(32) number(16)      (store ids end after the guid)
//
// so store, folder and message ids never collide.
enum class EntryKind { Store = 1, Folder = 2, Message = 3 };

struct EntryId {
    EntryKind kind = EntryKind::Store;
    QUuid store;
    qint64 number = 0;

    [[nodiscard]] QString toString() const;
    // The parsed id, or nothing when `text` is not one of ours (any case is accepted).
    [[nodiscard]] static std::optional<EntryId> parse(QStringView text);
};

} // namespace mailstore
