/*
 * Writes a split archive as a run of parts of at most m_partSize bytes, each first a hidden
 * temporary beside the final name. Bytes pass through a buffer into the newest part; nextPart()
 * starts the next one, and releaseFinished() renames finished parts to their numbered names in
 * order. A pinned part, and every part after it, waits until patch() has rewritten its header.
 * commit() renames the last part to the final name; without that call, the destructor unlinks the
 * temporaries and the released parts.
 */
#include "platform/zip/ZipPartSink.h"

#include "platform/Seams.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace zipformat;

namespace zipwrite {

namespace {

constexpr qint64 WriteBufferSize = 1024 * 1024;

} // namespace

PartSink::PartSink(const QString &finalPart, qint64 partSize,
                   const SplitZipWriter::PartHandler &handler)
    : m_finalPart(finalPart), m_partSize(partSize), m_handler(handler),
      m_buffer(std::make_unique_for_overwrite<char[]>(WriteBufferSize))
{
    // The split signature opens the first part only.
    openPart(0);
    // Counted in the first part's offsets; dropped again by dropSplitSignature().
    RecordBuilder signature;
    signature.u32(SplitSignature);
    write(signature.result());
}

PartSink::~PartSink()
{
    if (m_committed)
        return;
    for (const Part &p : m_open)
        ::unlink(QFile::encodeName(p.tempPath).constData());
    for (const QString &path : m_released)
        ::unlink(QFile::encodeName(path).constData());
}

void PartSink::keepTogether(qint64 length)
{
    // A record is never split across parts: if it does not fit in the space left, the next part
    // begins. With parts of 65536 bytes and 65530 written, a 30-byte header moves to the next
    // part. A record longer than m_partSize - SplitSignatureSize is refused.
    if (m_position + length > m_partSize) {
        if (length > m_partSize - SplitSignatureSize)
            throw ZipError(QStringLiteral("Cannot write %1: a header of %2 bytes does not "
                                          "fit into parts of %3 bytes")
                               .arg(m_finalPart)
                               .arg(length)
                               .arg(m_partSize));
        nextPart();
    }
}

void PartSink::write(QByteArrayView bytes)
{
    // Callers reserve room with keepTogether() first.
    Q_ASSERT(m_position + bytes.size() <= m_partSize);
    append(bytes.data(), bytes.size());
}

void PartSink::writeSpanning(const char *data, qint64 length)
{
    // Entry data may cross parts: with parts of 100 bytes and 90 written, 25 bytes go as 10 here
    // and 15 at the start of the next part.
    while (length > 0) {
        if (m_position >= m_partSize)
            nextPart();
        const qint64 n = std::min(length, m_partSize - m_position);
        append(data, n);
        data += n;
        length -= n;
    }
}

bool PartSink::endsInFirstPart(qint64 length) const
{
    // True while the archive, with its 4-byte signature dropped, would still fit in part 0. With
    // parts of 100 bytes, 60 written and 44 more to come, 60 - 4 + 44 = 100 fits.
    return m_open.back().index == 0 && !m_unsplit &&
           m_position - SplitSignatureSize + length <= m_partSize;
}

void PartSink::dropSplitSignature()
{
    Q_ASSERT(m_open.size() == 1 && m_open.back().index == 0 && m_pinned < 0);
    // Buffered bytes must reach the file before the file is copied.
    flush();
    Part plain = createTemporary(0);
    copyRange(m_open.back(), SplitSignatureSize, plain, m_position - SplitSignatureSize);
    ::unlink(QFile::encodeName(m_open.back().tempPath).constData());
    // Assigning the new Part closes the old descriptor.
    m_open.back() = std::move(plain);
    m_position -= SplitSignatureSize;
    m_unsplit = true;
}

void PartSink::pin()
{
    Q_ASSERT(m_pinned < 0);
    // While pinned, this part keeps its descriptor and temporary name, so patch() can still write
    // into it.
    m_pinned = disk();
}

void PartSink::patch(qint64 offset, QByteArrayView bytes)
{
    Q_ASSERT(m_pinned >= 0);
    // Flushing first puts the buffered bytes in the file, so a later buffered write at the file
    // position cannot overwrite the patched bytes.
    flush();
    const auto part = std::find_if(m_open.begin(), m_open.end(),
                                   [this](const Part &p) { return p.index == m_pinned; });
    Q_ASSERT(part != m_open.end());
    writeInto(*part, bytes.data(), bytes.size(), offset);
    m_pinned = -1;
    // With the pin gone, the parts held back behind it can now be renamed.
    releaseFinished();
}

QStringList PartSink::commit()
{
    Q_ASSERT(m_pinned < 0 && m_open.size() == 1);
    flush();
    if (::rename(QFile::encodeName(m_open.back().tempPath).constData(),
                 QFile::encodeName(m_finalPart).constData()) != 0)
        failCannot(QStringLiteral("create"), m_finalPart, errno);
    m_committed = true;
    m_open.clear();
    // Returns the numbered parts in order, then the final part.
    return m_released << m_finalPart;
}

QString PartSink::partLabel(qint64 index) const
{
    return QStringLiteral("part %1 of %2").arg(index + 1).arg(m_finalPart);
}

PartSink::Part PartSink::createTemporary(qint64 index) const
{
    const QFileInfo info(m_finalPart);
    // The temporary is created in the final part's directory, so each later rename stays on one
    // file system; mkostemp replaces the six Xs.
    QByteArray name =
        QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName() + u'-');
    name += "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        failCannot(QStringLiteral("create"), partLabel(index), errno);
    return Part{index, QFile::decodeName(name), UniqueFd(fd)};
}

void PartSink::openPart(qint64 index)
{
    m_open.push_back(createTemporary(index));
    m_position = 0;
}

void PartSink::nextPart()
{
    flush();
    // A finished part waiting behind a pinned one needs its name only: archives may have
    // more parts than a process may open files.
    if (disk() != m_pinned)
        m_open.back().fd.reset();
    // The new part's index may be at most Max32 - 1.
    if (disk() + 1 > qint64(Max32) - 1)
        throw ZipError(QStringLiteral("Cannot write %1: too many parts").arg(m_finalPart));
    openPart(disk() + 1);
    releaseFinished();
}

void PartSink::releaseFinished()
{
    // Renames from the oldest part while more than the current one is open and the front lies
    // before any pinned part. Index 0 becomes splitPartName(..., 1), ending ".z01". The handler
    // hears of each part before its rename.
    while (m_open.size() > 1 && (m_pinned < 0 || m_open.front().index < m_pinned)) {
        const Part &p = m_open.front();
        const int n = int(p.index + 1);
        const QString path = splitPartName(m_finalPart, n);
        if (m_handler)
            m_handler(n, path);
        if (::rename(QFile::encodeName(p.tempPath).constData(),
                     QFile::encodeName(path).constData()) != 0)
            failCannot(QStringLiteral("create"), path, errno);
        m_released << path;
        m_open.pop_front();
    }
}

void PartSink::append(const char *data, qint64 length)
{
    // m_position counts the bytes in the current part whether or not they are still buffered.
    m_position += length;
    if (m_buffered + length > WriteBufferSize)
        flush();
    // After the flush above, a piece as large as the buffer is written straight through, in order
    // after what was buffered.
    if (length >= WriteBufferSize) {
        writeInto(m_open.back(), data, length);
        return;
    }
    std::memcpy(m_buffer.get() + m_buffered, data, size_t(length));
    m_buffered += length;
}

void PartSink::flush()
{
    if (m_buffered == 0)
        return;
    writeInto(m_open.back(), m_buffer.get(), m_buffered);
    m_buffered = 0;
}

void PartSink::refuseWhenTestsSay(const Part &part) const
{
    if (const int error = WriteFailures::failure(WriteSite::ZipPart, part.tempPath); error != 0)
        failCannot(QStringLiteral("write"), partLabel(part.index), error);
}

void PartSink::writeInto(const Part &part, const char *data, qint64 length, qint64 offset) const
{
    refuseWhenTestsSay(part);
    writeFully(part.fd.get(), data, length, partLabel(part.index), offset);
}

void PartSink::copyRange(const Part &from, qint64 offset, const Part &to, qint64 length) const
{
    refuseWhenTestsSay(to);
    off_t in = off_t(offset);
    while (length > 0) {
        // copy_file_range advances in itself and writes at the target's file position.
        const ssize_t n =
            ::copy_file_range(from.fd.get(), &in, to.fd.get(), nullptr, size_t(length), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // An error or zero bytes ends the fast path. in already points past what was copied, so
        // the loop below resumes there.
        if (n <= 0)
            break; // not supported here: copy through memory below
        length -= n;
    }
    while (length > 0) {
        const qint64 chunk = std::min(length, WriteBufferSize);
        const ssize_t n = ::pread(from.fd.get(), m_buffer.get(), size_t(chunk), in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failCannot(QStringLiteral("read back"), partLabel(0), n < 0 ? errno : EIO);
        writeInto(to, m_buffer.get(), n);
        in += n;
        length -= n;
    }
}

} // namespace zipwrite
