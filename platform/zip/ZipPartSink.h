#pragma once

// The parts of a split archive being written: hidden temporary files beside the final part,
// renamed to their numbered names as the archive goes past them. Internal to platform/zip/.

#include "platform/zip/SplitZip.h"
#include "platform/zip/ZipFormat.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>

namespace zipwrite {

// Writes the archive's bytes into parts: each starts as a hidden temporary file beside the final
// part and is renamed to its numbered name once the archive has gone on past it, or to the final
// name by commit(). Until commit(), the destructor removes every file written.
class PartSink {
public:
    // Parts of at most `partSize` bytes; `handler` hears of each numbered part before it gets
    // its name. The first part starts with the split signature.
    PartSink(const QString &finalPart, qint64 partSize, const SplitZipWriter::PartHandler &handler);

    ~PartSink();

    PartSink(const PartSink &) = delete;
    PartSink &operator=(const PartSink &) = delete;

    [[nodiscard]] qint64 disk() const { return m_open.back().index; }
    [[nodiscard]] qint64 position() const { return m_position; }

    // Starts a new part unless `length` more bytes fit into this one, so that a header of that
    // length is not split. The first part reserves room for the split signature.
    void keepTogether(qint64 length);

    // Bytes that fit into the current part (after keepTogether).
    void write(QByteArrayView bytes);

    // Entry data, which may run on into further parts.
    void writeSpanning(const char *data, qint64 length);

    // Whether `length` more bytes would end the whole archive within the first part once its
    // split signature is dropped.
    [[nodiscard]] bool endsInFirstPart(qint64 length) const;

    // Turns the first part into a plain zip file: its bytes move down over the split signature,
    // so every offset written from now on (and every offset in it) is SplitSignatureSize less.
    void dropSplitSignature();

    // Holds the current part back from release until patch(): a header is about to be written
    // at `position()` whose fields are known only after its data.
    void pin();

    // Overwrites the pinned part at `offset` with `bytes`, releases the part and any after it
    // that are complete.
    void patch(qint64 offset, QByteArrayView bytes);

    // Renames the current part to the final name; returns every part's path in order.
    [[nodiscard]] QStringList commit();

private:
    struct Part {
        qint64 index = 0;
        QString tempPath;
        zipformat::UniqueFd fd;
    };

    [[nodiscard]] QString partLabel(qint64 index) const;
    [[nodiscard]] Part createTemporary(qint64 index) const;
    void openPart(qint64 index);
    void nextPart();
    // Releases, in order, every part before the current one that no patch waits for.
    void releaseFinished();
    void append(const char *data, qint64 length);
    void flush();
    // Throws ZipError as a write into `part` would when a test's full or read-only disk
    // (WriteFailures in platform/Seams.h) refuses it; nothing otherwise.
    void refuseWhenTestsSay(const Part &part) const;
    // Writes into `part` (at `offset` when one is given); throws ZipError naming the part.
    void writeInto(const Part &part, const char *data, qint64 length,
                   qint64 offset = zipformat::AtFilePosition) const;
    void copyRange(const Part &from, qint64 offset, const Part &to, qint64 length) const;

    QString m_finalPart;
    qint64 m_partSize;
    const SplitZipWriter::PartHandler &m_handler;
    std::unique_ptr<char[]> m_buffer;
    qint64 m_buffered = 0;
    std::deque<Part> m_open; // not yet released; the last is the one being written
    QStringList m_released;
    qint64 m_position = 0;
    qint64 m_pinned = -1;
    bool m_unsplit = false;
    bool m_committed = false;
};

} // namespace zipwrite
