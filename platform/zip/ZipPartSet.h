#pragma once

// The parts of a split archive read as one stream of bytes. Internal to platform/zip/.

#include "platform/zip/ZipFormat.h"

#include <QString>

#include <vector>

namespace zipread {

// The parts of an archive as one stream of bytes: part i's offsets, relative to its own start,
// become logical offsets by adding the sizes of the parts before it.
class PartSet {
public:
    // Starts with the final part alone; addNumbered() adds the others once the end record
    // counts them.
    explicit PartSet(const QString &finalPart);

    [[nodiscard]] const QString &finalPart() const { return m_finalPart; }
    [[nodiscard]] qint64 finalSize() const { return m_parts.back().size; }
    [[nodiscard]] qint64 lastDisk() const { return qint64(m_parts.size()) - 1; }
    [[nodiscard]] qint64 totalSize() const { return m_parts.back().start + m_parts.back().size; }

    // Looks up numbered parts 1..count beside the final part, which becomes disk `count`.
    void addNumbered(qint64 count);

    // The logical offset of `offset` within disk `disk`, which must lie inside that disk.
    [[nodiscard]] qint64 logical(qint64 disk, qint64 offset, const QString &what) const;

    // Reads `length` bytes at logical offset `at`, across parts as needed.
    void read(qint64 at, void *into, qint64 length, const QString &what) const;

    // Reads bytes of part `index` at `offset` within it.
    void readIn(qint64 index, qint64 offset, char *into, qint64 length) const;

private:
    struct Part {
        QString path;
        qint64 size = 0;
        qint64 start = 0; // logical offset of its first byte
    };

    // Opens a part for reading; a FIFO or device in its place does not block or get read.
    static zipformat::UniqueFd openPart(const QString &path);
    static qint64 sizeOf(const QString &path);

    QString m_finalPart;
    std::vector<Part> m_parts;
    // The one part kept open; archives may have more parts than a process may open files.
    mutable zipformat::UniqueFd m_fd;
    mutable qint64 m_current = -1;
};

// Reads consecutive records from a range of the logical stream through a window.
class SequentialReader {
public:
    SequentialReader(const PartSet &parts, qint64 start, qint64 end)
        : m_parts(parts), m_position(start), m_end(end)
    {
    }

    [[nodiscard]] qint64 position() const { return m_position; }

    // The next `length` bytes, valid until the next call.
    [[nodiscard]] const uchar *take(qint64 length);

private:
    const PartSet &m_parts;
    qint64 m_position;
    qint64 m_end;
    std::vector<uchar> m_window;
    qint64 m_windowStart = 0;
};

} // namespace zipread
