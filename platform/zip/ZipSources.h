#pragma once

// The files a split archive is packed from: the walk below the folder to pack, and opening and
// reading each file as it is packed. Internal to platform/zip/.

#include "platform/zip/ZipFormat.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <sys/stat.h>
#include <vector>

namespace zipwrite {

// One file to pack.
struct Source {
    QByteArray name; // entry name, UTF-8
    QByteArray path; // where to read it
    qint64 size = 0;
};

// A native path as messages show it.
[[nodiscard]] QString displayPath(const QByteArray &path);

// Every regular file below baseDir/subDir, recursively and hidden files included, named by its
// path relative to baseDir, in byte order within each directory. Throws ZipError for a symbolic
// link or other non-regular file below subDir, for subDir itself being a link, for a name that
// SplitZipReader would refuse or that is too long for a header, and when a directory cannot be
// read.
[[nodiscard]] std::vector<Source> collectSources(const QString &baseDir, const QString &subDir);

// Opens a file to pack and fills `st`. Throws ZipError unless it is still the regular file of
// the size that was collected: a package changing while it is packed is refused rather than
// packed half old, half new.
[[nodiscard]] zipformat::UniqueFd openSource(const Source &source, struct stat &st);

// Reads up to `length` bytes at the current position of `fd`; returns fewer only at the end of
// the file. Throws ZipError naming `path` when reading fails.
[[nodiscard]] qint64 readUpTo(int fd, uint8_t *into, qint64 length, const QByteArray &path);

} // namespace zipwrite
