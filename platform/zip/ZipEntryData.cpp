#include "platform/zip/ZipEntryData.h"

#include <algorithm>
#include <libdeflate.h>
#include <vector>
#include <zlib.h>

using namespace zipformat;

namespace zipread {

namespace {

// Entries up to this size (either side) are inflated in one call; larger ones are streamed.
constexpr qint64 WholeEntryBound = 8 * 1024 * 1024;
constexpr qint64 StreamChunk = 256 * 1024;

// A raw inflate stream of zlib.
class Inflater {
public:
    Inflater()
    {
        if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK)
            throw ZipError(QStringLiteral("Cannot unpack: out of memory for the decompressor"));
    }
    ~Inflater() { inflateEnd(&m_stream); }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    z_stream *operator->() { return &m_stream; }
    z_stream *get() { return &m_stream; }

private:
    z_stream m_stream{};
};

} // namespace

void EntryUnpacker::DecompressorDeleter::operator()(libdeflate_decompressor *d) const
{
    libdeflate_free_decompressor(d);
}

EntryUnpacker::EntryUnpacker(const ArchiveDirectory &archive) : m_archive(archive) {}

EntryUnpacker::~EntryUnpacker() = default;

void EntryUnpacker::unpack(const Entry &e, const Sink &write)
{
    const QString what = QStringLiteral("the data of \"%1\"").arg(e.info.name);
    quint32 crc = 0;
    if (e.method == MethodStored) {
        std::vector<char> buffer(size_t(std::min(StreamChunk, std::max<qint64>(e.info.size, 1))));
        for (qint64 done = 0; done < e.info.size;) {
            const qint64 n = std::min(qint64(buffer.size()), e.info.size - done);
            m_archive.parts().read(e.data + done, buffer.data(), n, what);
            crc = quint32(libdeflate_crc32(crc, buffer.data(), size_t(n)));
            write(buffer.data(), n);
            done += n;
        }
    } else if (e.info.size <= WholeEntryBound && e.info.compressedSize <= WholeEntryBound) {
        const auto in = std::make_unique_for_overwrite<char[]>(
            size_t(std::max<qint64>(e.info.compressedSize, 1)));
        const auto out =
            std::make_unique_for_overwrite<char[]>(size_t(std::max<qint64>(e.info.size, 1)));
        m_archive.parts().read(e.data, in.get(), e.info.compressedSize, what);
        if (!m_inflater) {
            m_inflater.reset(libdeflate_alloc_decompressor());
            if (!m_inflater)
                throw ZipError(QStringLiteral("Cannot unpack: out of memory for the decompressor"));
        }
        // Without the actual-size argument, output of any other length is an error.
        switch (libdeflate_deflate_decompress(m_inflater.get(), in.get(),
                                              size_t(e.info.compressedSize), out.get(),
                                              size_t(e.info.size), nullptr)) {
        case LIBDEFLATE_SUCCESS:
            break;
        case LIBDEFLATE_SHORT_OUTPUT:
            m_archive.refuse(e, QStringLiteral("it is shorter than its header says"));
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            m_archive.refuse(e, QStringLiteral("it is longer than its header says"));
        default:
            m_archive.refuse(e, QStringLiteral("its compressed data is damaged"));
        }
        crc = quint32(libdeflate_crc32(0, out.get(), size_t(e.info.size)));
        write(out.get(), e.info.size);
    } else {
        Inflater z;
        std::vector<char> in(static_cast<size_t>(StreamChunk));
        std::vector<char> out(static_cast<size_t>(StreamChunk));
        qint64 read = 0;
        qint64 written = 0;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (z->avail_in == 0) {
                if (read == e.info.compressedSize)
                    m_archive.refuse(e,
                                     QStringLiteral("its compressed data is truncated or damaged"));
                const qint64 n = std::min(StreamChunk, e.info.compressedSize - read);
                m_archive.parts().read(e.data + read, in.data(), n, what);
                read += n;
                z->next_in = reinterpret_cast<Bytef *>(in.data());
                z->avail_in = uInt(n);
            }
            // One byte beyond the declared size is enough to know it lies.
            const qint64 room = std::min(StreamChunk, e.info.size - written + 1);
            z->next_out = reinterpret_cast<Bytef *>(out.data());
            z->avail_out = uInt(room);
            status = inflate(z.get(), Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                m_archive.refuse(e, QStringLiteral("its compressed data is damaged"));
            const qint64 produced = room - qint64(z->avail_out);
            if (written + produced > e.info.size)
                m_archive.refuse(e, QStringLiteral("it is longer than its header says"));
            crc = quint32(libdeflate_crc32(crc, out.data(), size_t(produced)));
            write(out.data(), produced);
            written += produced;
        }
        if (written != e.info.size)
            m_archive.refuse(e, QStringLiteral("it is shorter than its header says"));
    }
    if (crc != e.crc)
        m_archive.refuse(e, QStringLiteral("its CRC does not match (the data is damaged)"));
}

} // namespace zipread
