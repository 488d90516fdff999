#pragma once

// Split zip archives in the PKWARE form (APPNOTE 6.3, section 8): numbered parts name.z01,
// name.z02, ... and a final part that holds the end of the central directory. Packages of items
// travel this way; what arrives is read as hostile input.

#include "platform/Exception.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// A zip archive could not be written, was refused, or failed to unpack. The message names the
// file and the cause.
class ZipError : public Exception {
public:
    // Damaged: the parts do not fit together or cannot be read (a part missing, truncated or
    // from another archive, a CRC or size that does not match): an honest archive whose parts
    // got mixed up looks like this. Hostile: what no honest writer makes (an unsafe or doubled
    // name, a link or special entry, overlapping entries, encryption, an impossible size, a part
    // that is not a regular file). Unwritable: the archive is fine but where it goes refused a
    // write (a full or read-only disk, no permission): the same archive unpacks once there is
    // room.
    enum Fault { Damaged, Hostile, Unwritable };
    explicit ZipError(const QString &message, Fault fault = Damaged)
        : Exception(message), m_fault(fault)
    {
    }
    [[nodiscard]] Fault fault() const { return m_fault; }

private:
    Fault m_fault;
};

// The file name of numbered part n (n >= 1) of the split archive whose final part is `finalPart`:
// the final part's extension replaced by ".z0"+n below 10 and ".z"+n from 10 on (a.zip -> a.z01,
// a.z10, a.z100). Works for any final extension (a.dat -> a.z01); a final part without one gets
// the suffix appended.
[[nodiscard]] QString splitPartName(const QString &finalPart, int n);

class SplitZipWriter {
public:
    static constexpr qint64 DefaultPartSize = 1048576;
    // The smallest part size accepted (the APPNOTE's minimum segment size).
    static constexpr qint64 MinimumPartSize = 65536;

    // Called for numbered part n (1, 2, ... in order) with the path it gets, once the archive
    // has gone on past it and the part holds all its bytes, just before it appears at partPath.
    // Whether a part is numbered or final is known only then. The handler may throw to stop
    // the writing; write() then cleans up as on any failure and passes the exception on.
    using PartHandler = std::function<void(int n, const QString &partPath)>;

    // Packs every file below baseDir/subDir (recursively, hidden files included; directories
    // themselves get no entries) into a split archive whose final part is `finalPart`, with
    // the numbered parts beside it named by splitPartName. Entry names are the paths relative
    // to baseDir with "/" separators ("ABC/info.xml"), in byte order within each directory.
    // A symbolic link or other non-regular file below subDir, or subDir itself being a link, is
    // refused, as is a name that SplitZipReader would refuse.
    //
    // No part exceeds partSize bytes (at least MinimumPartSize). An archive that fits into one
    // part is written as a plain zip file at finalPart; a larger one starts with the split
    // signature, and no header straddles two parts (entry data may). Files that do not shrink
    // are stored, the rest deflated; memory use does not grow with file sizes.
    //
    // Returns every part's path in order: the numbered parts, then the final part. Existing
    // files at those paths are replaced; other files beside them (a stale .z07 of an earlier,
    // larger archive) are left alone. Throws ZipError naming the file and the cause; after a
    // failure no part it wrote is left behind.
    [[nodiscard]] static QStringList write(const QString &baseDir, const QString &subDir,
                                           const QString &finalPart,
                                           qint64 partSize = DefaultPartSize,
                                           const PartHandler &onNumberedPart = {});
};

struct ZipEntryInfo {
    QString name;    // as stored, "/"-separated; a directory's ends with "/"
    qint64 size = 0; // uncompressed size from the central directory
    qint64 compressedSize = 0;
    bool isDirectory = false;
};

class SplitZipReader {
public:
    // Opens the archive whose final part is `finalPart` (any extension); the numbered parts that
    // its end record counts are looked for beside it by splitPartName. Archives with the split
    // signature and without it, single-part and split, are read alike.
    //
    // Reads and checks the whole central directory and every local header before returning, and
    // throws ZipError with the reason when the archive is refused: a missing part, an offset or
    // size outside the archive, an unsafe or duplicate entry name (see below), a symbolic link
    // or other special entry, encryption, a method other than stored and deflated, a local
    // header that disagrees with its central record, or two entries whose bytes overlap.
    explicit SplitZipReader(const QString &finalPart);
    ~SplitZipReader();
    SplitZipReader(const SplitZipReader &) = delete;
    SplitZipReader &operator=(const SplitZipReader &) = delete;

    // In the order of the central directory.
    [[nodiscard]] const QList<ZipEntryInfo> &entries() const;

    // The sum of the entries' uncompressed sizes: what extractAll writes.
    [[nodiscard]] qint64 totalSize() const;

    // The content of the file entry `name` (as stored), checked against its size and CRC.
    // Throws ZipError when there is no such file entry, when it declares more than `limit`
    // bytes (nothing is read then), or when its data is damaged.
    [[nodiscard]] QByteArray readEntry(const QString &name, qint64 limit) const;

    // Unpacks every entry below destDir, which is created when missing. Directories are made as
    // needed; existing files are replaced, but nothing is written through a symbolic link that
    // already exists below destDir. New files are private to their owner (0600, directories
    // 0700). Every entry name must begin with requiredPrefix when it is not empty ("ABC/"),
    // else the archive is refused before anything is written.
    //
    // Each entry is unpacked to a temporary file beside its target, its size and CRC checked,
    // and only when all entries are whole are they renamed into place. Throws ZipError; after a
    // failure the files and directories it created are gone and existing files are untouched
    // (unless the failure comes while renaming, when files renamed so far are removed).
    void extractAll(const QString &destDir, const QString &requiredPrefix = {});

private:
    class Private;
    std::unique_ptr<Private> d;
};
