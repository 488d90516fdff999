#pragma once

// The table of contents of a split archive from a stranger, read and checked as a whole before
// anything is unpacked: the end records, the central directory and every local header. Internal
// to platform/zip/.

#include "platform/zip/SplitZip.h"
#include "platform/zip/ZipPartSet.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <vector>

namespace zipread {

struct Entry {
    ZipEntryInfo info;
    QByteArray name;
    quint16 method = 0;
    quint32 crc = 0;
    qint64 header = 0; // logical offset of the local header
    qint64 data = 0;   // logical offset of the entry data
    qint64 end = 0;    // logical offset after the data and any data descriptor
};

class ArchiveDirectory {
public:
    // Reads the archive whose final part is `finalPart`. Throws ZipError, as SplitZipReader's
    // constructor describes, when the archive is refused.
    explicit ArchiveDirectory(const QString &finalPart);

    [[nodiscard]] const PartSet &parts() const { return m_parts; }
    // In the order of the central directory.
    [[nodiscard]] const std::vector<Entry> &entries() const { return m_entries; }
    // The entries in the order of their local headers in the archive.
    [[nodiscard]] std::vector<const Entry *> entriesByOffset() const;
    // Every entry's name, a directory's without its trailing slash.
    [[nodiscard]] const QSet<QByteArray> &names() const { return m_names; }

    // Throw ZipError naming the archive (and the entry): Damaged, or Hostile for what no honest
    // writer makes, however its parts were mixed up.
    [[noreturn]] void refuse(const QString &why) const;
    [[noreturn]] void refuse(const Entry &e, const QString &why) const;
    [[noreturn]] void refuseHostile(const QString &why) const;
    [[noreturn]] void refuseHostile(const Entry &e, const QString &why) const;

private:
    void readEnd();
    void readCentralDirectory();
    void readLocalHeaders();
    void checkNames();

    PartSet m_parts;
    qint64 m_entryCount = 0;
    qint64 m_centralStart = 0;
    qint64 m_centralSize = 0;
    qint64 m_endStart = 0; // logical offset of the first end record
    std::vector<Entry> m_entries;
    QSet<QByteArray> m_names;
};

} // namespace zipread
