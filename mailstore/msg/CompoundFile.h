#pragma once

// The compound file (MS-CFB) layer: a file system in a file, with storages (folders) and streams
// (files). Reading loads the whole tree into memory; writing turns a tree into the bytes of a
// version 3 file (512-byte sectors, mini stream cutoff 4096). The .msg layer uses only this.

#include "mailstore/msg/MsgFormatError.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <vector>

namespace msg {

// A named run of bytes inside a storage.
struct CfbStream {
    QString name;
    QByteArray data;
};

// A named folder of streams and storages, with a class id (null when it has none). Names are
// compared as compound files compare them: case-insensitively (see compareCfbNames).
struct CfbStorage {
    QString name;
    QUuid clsid;
    std::vector<CfbStream> streams;
    std::vector<CfbStorage> storages;

    // The child stream or storage of that name, or null. The pointer stays valid until this
    // storage's lists change.
    [[nodiscard]] const CfbStream *stream(QStringView childName) const;
    [[nodiscard]] const CfbStorage *storage(QStringView childName) const;
    [[nodiscard]] CfbStorage *storage(QStringView childName);

    // Appends a child and returns it; the reference stays valid until the next append here.
    // Duplicate or unwritable names are only refused by writeCompoundFile.
    CfbStream &addStream(QString childName, QByteArray data);
    CfbStorage &addStorage(QString childName, QUuid childClsid = {});
};

// Limits that the reader enforces and the writer respects.
inline constexpr int CfbMaxNameLength = 31; // UTF-16 code units, without the terminating null
inline constexpr int CfbMaxDepth = 128;     // storages below the root, counting the root as 0
inline constexpr int CfbMiniStreamCutoff = 4096;

// Orders two entry names as the directory's sibling trees require: a shorter name first, names
// of equal length by their upper-cased UTF-16 code units. Returns <0, 0 or >0; 0 means the names
// are the same entry.
[[nodiscard]] int compareCfbNames(QStringView a, QStringView b);

// Writes `root` (its name is ignored; the root entry is always "Root Entry") as a complete version
// 3 compound file. Streams below the cutoff live in the mini stream. The directory's sibling trees
// are balanced and all black. Throws MsgFormatError when a name is empty, longer than 31 code
// units, contains '/', '\\', ':', '!' or a null, is used twice in one storage, or when storages
// nest deeper than CfbMaxDepth.
[[nodiscard]] QByteArray writeCompoundFile(const CfbStorage &root);

// Reads a version 3 or 4 compound file into a tree whose root is named "Root Entry". Every
// structure is checked before use: counts and sizes against the file's size, every chain for
// cycles, for sectors shared between chains and for running past the end, the directory for
// cycles, bad indexes and duplicate names, the storage depth against CfbMaxDepth. A stream whose
// declared size is larger than its chain is an error, never silently cut. Memory use is bounded by
// a small multiple of the file's size. Throws MsgFormatError naming the first fault found.
[[nodiscard]] CfbStorage readCompoundFile(const QByteArray &file);

} // namespace msg
