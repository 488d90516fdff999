#include "platform/zip/ZipCompression.h"

#include <algorithm>
#include <libdeflate.h>

using namespace zipformat;

namespace zipwrite {

namespace {

// Files up to this size are read whole and compressed in one call on a worker thread; larger
// ones are streamed through zlib on the writing thread.
constexpr qint64 WholeFileBound = 4 * 1024 * 1024;
// The most bytes (read plus compressed) that whole-file jobs may hold at once, and the most jobs.
constexpr qint64 InFlightBudget = 24 * 1024 * 1024;
constexpr int MostInFlight = 16;
// libdeflate's level for whole files: about zlib's default ratio at a fraction of its time.
constexpr int WholeFileLevel = 6;
constexpr int StreamLevel = Z_DEFAULT_COMPRESSION;
// A file whose samples shrink by less than this share is stored without trying deflate.
constexpr double WorthCompressing = 0.97;
constexpr qint64 SampleSlice = 8 * 1024;

struct CompressorDeleter {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

// This thread's libdeflate compressor at `level` (1 or WholeFileLevel).
libdeflate_compressor *compressor(int level)
{
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> fast(
        libdeflate_alloc_compressor(1));
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> normal(
        libdeflate_alloc_compressor(WholeFileLevel));
    libdeflate_compressor *c = level == 1 ? fast.get() : normal.get();
    if (!c)
        throw ZipError(QStringLiteral("Cannot pack: out of memory for the compressor"));
    return c;
}

// What a whole-file job holds while in flight: the file read and its compressed copy.
qint64 inFlightCost(const Source &s)
{
    return 2 * s.size + 4096;
}

Packed packWhole(const Source &source)
{
    struct stat st {};
    const UniqueFd fd = openSource(source, st);
    Packed p;
    p.size = st.st_size;
    p.mtime = st.st_mtim.tv_sec;
    p.mode = st.st_mode;
    Bytes raw{std::make_unique_for_overwrite<uint8_t[]>(size_t(std::max<qint64>(p.size, 1))),
              p.size};
    if (readUpTo(fd.get(), raw.data.get(), p.size, source.path) != p.size)
        throw ZipError(QStringLiteral("Cannot pack %1: it changed while being packed")
                           .arg(displayPath(source.path)));
    p.crc = quint32(libdeflate_crc32(0, raw.data.get(), size_t(p.size)));

    if (p.size > 0 && !looksIncompressible(raw.data.get(), p.size)) {
        Bytes out{std::make_unique_for_overwrite<uint8_t[]>(size_t(p.size)), 0};
        // Only output shorter than the input counts; 0 means it did not fit.
        out.size =
            qint64(libdeflate_deflate_compress(compressor(WholeFileLevel), raw.data.get(),
                                               size_t(p.size), out.data.get(), size_t(p.size - 1)));
        if (out.size > 0) {
            p.content = std::move(out);
            p.method = MethodDeflated;
            return p;
        }
    }
    p.content = std::move(raw);
    return p;
}

} // namespace

bool looksIncompressible(const uint8_t *data, qint64 size)
{
    if (size < 3 * SampleSlice)
        return false; // small enough to just try
    uint8_t out[SampleSlice];
    libdeflate_compressor *c = compressor(1);
    qint64 in = 0;
    qint64 outTotal = 0;
    for (const qint64 at : {qint64(0), size / 2, size - SampleSlice}) {
        const size_t n = libdeflate_deflate_compress(c, data + at, SampleSlice, out, sizeof out);
        in += SampleSlice;
        outTotal += n == 0 ? SampleSlice : qint64(n);
    }
    return double(outTotal) > WorthCompressing * double(in);
}

Prefetcher::Prefetcher(const std::vector<Source> &sources)
    : m_sources(sources), m_pool(WorkerPool::suitableThreads(8))
{
    fill();
}

bool Prefetcher::isWhole(const Source &s)
{
    return s.size <= WholeFileBound;
}

Packed Prefetcher::take(size_t index)
{
    Q_ASSERT(!m_pending.empty() && m_pending.front().index == index);
    Pending next = std::move(m_pending.front());
    m_pending.pop_front();
    m_inFlight -= inFlightCost(m_sources[next.index]);
    Packed p = next.result.get();
    fill();
    return p;
}

void Prefetcher::fill()
{
    while (m_next < m_sources.size() && int(m_pending.size()) < MostInFlight) {
        const Source &s = m_sources[m_next];
        if (!isWhole(s)) {
            ++m_next;
            continue;
        }
        if (!m_pending.empty() && m_inFlight + inFlightCost(s) > InFlightBudget)
            return;
        m_inFlight += inFlightCost(s);
        m_pending.push_back(Pending{m_next, m_pool.submit([&s] { return packWhole(s); })});
        ++m_next;
    }
}

Deflater::Deflater()
{
    if (deflateInit2(&m_stream, StreamLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw ZipError(QStringLiteral("Cannot pack: out of memory for the compressor"));
}

Deflater::~Deflater()
{
    deflateEnd(&m_stream);
}

} // namespace zipwrite
