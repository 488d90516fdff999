#pragma once

// The named property mapping of a message file (the storage __nameid_version1.0): which name
// each property id from 0x8000 stands for. One mapping serves the message, its recipients,
// attachments and embedded messages. Internal to mailstore/msg/.

#include "mailstore/msg/CompoundFile.h"
#include "mailstore/msg/PropertyBag.h"

#include <QHash>
#include <QList>

namespace msg::detail {

using NameMap = QHash<quint16, NamedKey>; // property id from 0x8000 → its name

// The mapping of the file whose root storage is `root`; empty when it has none. Throws
// MsgFormatError for streams that are not whole entries, an entry that points outside the GUID
// or string stream, and an id given two names. Ids the mapping places at 0xFFFF or beyond are
// left out.
[[nodiscard]] NameMap readNameMap(const CfbStorage &root);

// The mapping of a file being written: ids from 0x8000 in order of first use.
class NamedIds {
public:
    // The id of `key`, given now when it has none yet. Throws MsgFormatError beyond 0x7FFF names.
    [[nodiscard]] quint16 idOf(const NamedKey &key);
    // Adds the mapping's storage, with its hash buckets, to `root`.
    void writeTo(CfbStorage &root) const;

private:
    QList<NamedKey> m_keys;
    QHash<NamedKey, quint16> m_ids;
};

} // namespace msg::detail
