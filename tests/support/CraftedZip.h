#pragma once

// Zip archives made byte by byte, to say exactly what an attacker's archive says: names, sizes,
// links and offsets that no honest writer produces.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <zlib.h>

struct CraftedEntry {
    QByteArray name;
    QByteArray data;
    // The sizes the headers claim; -1 for the real ones.
    qint64 claimedSize = -1;
    // `data` is a raw deflate stream of `inflatedSize` bytes with CRC `inflatedCrc`.
    bool deflated = false;
    qint64 inflatedSize = 0;
    quint32 inflatedCrc = 0;
    bool symlink = false;
    // The central record points at the local header of this earlier entry instead of its own.
    int sameDataAs = -1;
};

inline QByteArray craftZip(const QList<CraftedEntry> &entries)
{
    QByteArray out;
    QByteArray central;
    QList<quint32> offsets;
    auto u16 = [](QByteArray &b, quint16 v) { b.append(char(v & 0xFF)).append(char(v >> 8)); };
    auto u32 = [&u16](QByteArray &b, quint32 v) {
        u16(b, quint16(v & 0xFFFF));
        u16(b, quint16(v >> 16));
    };
    for (const CraftedEntry &e : entries) {
        const quint32 crc =
            e.deflated ? e.inflatedCrc
                       : quint32(crc32(0, reinterpret_cast<const Bytef *>(e.data.constData()),
                                       uInt(e.data.size())));
        const quint32 size = e.claimedSize >= 0 ? quint32(e.claimedSize)
                             : e.deflated       ? quint32(e.inflatedSize)
                                                : quint32(e.data.size());
        const quint32 packed = e.deflated ? quint32(e.data.size()) : size;
        const quint16 method = e.deflated ? 8 : 0;
        offsets << quint32(out.size());
        u32(out, 0x04034b50);
        u16(out, 20);
        u16(out, 0);
        u16(out, method);
        u16(out, 0);
        u16(out, 0x21);
        u32(out, crc);
        u32(out, packed);
        u32(out, size);
        u16(out, quint16(e.name.size()));
        u16(out, 0);
        out += e.name;
        out += e.data;

        u32(central, 0x02014b50);
        u16(central, e.symlink ? quint16(3 << 8 | 20) : 20);
        u16(central, 20);
        u16(central, 0);
        u16(central, method);
        u16(central, 0);
        u16(central, 0x21);
        u32(central, crc);
        u32(central, packed);
        u32(central, size);
        u16(central, quint16(e.name.size()));
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u32(central, e.symlink ? 0120777u << 16 : 0100644u << 16);
        u32(central, e.sameDataAs >= 0 ? offsets.at(e.sameDataAs) : offsets.last());
        central += e.name;
    }
    const quint32 centralAt = quint32(out.size());
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, quint16(entries.size()));
    u16(out, quint16(entries.size()));
    u32(out, quint32(central.size()));
    u32(out, centralAt);
    u16(out, 0);
    return out;
}

// An entry of `size` zero bytes, deflated quickly (so that it stays within the ratio an honest
// deflater reaches), streamed without holding the zeros.
inline CraftedEntry zerosEntry(const QByteArray &name, qint64 size)
{
    CraftedEntry e{name, {}};
    e.deflated = true;
    e.inflatedSize = size;
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    const QByteArray zeros(1 << 20, '\0');
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    uLong crc = crc32(0, nullptr, 0);
    for (qint64 left = size; left >= 0;) {
        const qint64 n = std::min<qint64>(left, zeros.size());
        crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(n));
        left -= n;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        z.avail_in = uInt(n);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef *>(chunk.data());
            z.avail_out = uInt(chunk.size());
            status = deflate(&z, flush);
            e.data.append(chunk.constData(), chunk.size() - qsizetype(z.avail_out));
        } while (z.avail_out == 0);
        if (flush == Z_FINISH && status == Z_STREAM_END)
            break;
    }
    deflateEnd(&z);
    e.inflatedCrc = quint32(crc);
    return e;
}

// The names of a crafted package: its {dir} (text and bytes), two item names {file} and the
// address of its sharer.
namespace crafted {
inline const QString D = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
inline const QByteArray DB = D.toLatin1();
inline const QByteArray Item = "FEDCBA9876543210FEDCBA9876543210";
inline const QByteArray OtherItem = "00000000000000000000000000000001";
inline const QString Anna = QStringLiteral("anna@example.test");
} // namespace crafted
