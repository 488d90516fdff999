#pragma once

// Compressing the files of a split archive: whole small files on a pool of worker threads ahead
// of the writer, large files as a zlib stream on the writing thread, and the sample test that
// stores what would not shrink. Internal to platform/zip/.

#include "platform/zip/SplitZip.h"
#include "platform/zip/WorkerPool.h"
#include "platform/zip/ZipSources.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <sys/types.h>
#include <vector>
#include <zlib.h>

namespace zipwrite {

// Whether slices from the start, middle and end of `data` barely shrink under fast deflate; data
// too short for three slices never counts as incompressible.
[[nodiscard]] bool looksIncompressible(const uint8_t *data, qint64 size);

struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    qint64 size = 0;
};

// A whole file, ready to be written.
struct Packed {
    Bytes content; // stored or deflated bytes
    quint16 method = zipformat::MethodStored;
    quint32 crc = 0;
    qint64 size = 0;
    time_t mtime = 0;
    mode_t mode = 0;
};

// Packs the whole files (see isWhole) ahead of the writer on worker threads, keeping no more than
// a bounded number of bytes and files in flight.
class Prefetcher {
public:
    explicit Prefetcher(const std::vector<Source> &sources);

    // Whether `s` is read whole and compressed on a worker; the others are streamed.
    [[nodiscard]] static bool isWhole(const Source &s);

    // The packed file `index` (the next whole file in order).
    [[nodiscard]] Packed take(size_t index);

private:
    struct Pending {
        size_t index;
        std::future<Packed> result;
    };

    void fill();

    const std::vector<Source> &m_sources;
    size_t m_next = 0;
    qint64 m_inFlight = 0;
    std::deque<Pending> m_pending;
    // Last: its threads stop before the queue above goes.
    WorkerPool m_pool;
};

// A raw deflate stream of zlib.
class Deflater {
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // Compresses `in` (all of it), handing every piece of output to `sink`; with Z_FINISH also
    // ends the stream.
    template<typename Sink> void feed(const uint8_t *in, qint64 length, int flush, Sink &&sink)
    {
        m_stream.next_in = const_cast<Bytef *>(in);
        m_stream.avail_in = uInt(length);
        for (;;) {
            m_stream.next_out = m_out;
            m_stream.avail_out = sizeof m_out;
            const int status = deflate(&m_stream, flush);
            if (status == Z_STREAM_ERROR)
                throw ZipError(QStringLiteral("Cannot pack: deflate failed"));
            sink(reinterpret_cast<const char *>(m_out), qint64(sizeof m_out - m_stream.avail_out));
            if (flush == Z_FINISH ? status == Z_STREAM_END
                                  : m_stream.avail_in == 0 && m_stream.avail_out != 0)
                return;
        }
    }

private:
    z_stream m_stream{};
    Bytef m_out[64 * 1024];
};

} // namespace zipwrite
