#pragma once

// The byte layout of zip records (PKWARE APPNOTE 6.3) shared by the split-zip writer and reader,
// and the rule for entry names that both apply. Internal to platform/zip/.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <utility>

namespace zipformat {

constexpr quint32 LocalHeaderSignature = 0x04034b50;
constexpr quint32 CentralHeaderSignature = 0x02014b50;
constexpr quint32 EndSignature = 0x06054b50;
constexpr quint32 Zip64EndSignature = 0x06064b50;
constexpr quint32 Zip64LocatorSignature = 0x07064b50;
// Opens the first part of a split archive; the same value introduces a data descriptor.
constexpr quint32 SplitSignature = 0x08074b50;

constexpr qint64 LocalHeaderSize = 30;
constexpr qint64 CentralHeaderSize = 46;
constexpr qint64 EndSize = 22;
constexpr qint64 Zip64EndSize = 56;
constexpr qint64 Zip64LocatorSize = 20;
constexpr qint64 SplitSignatureSize = 4;
// An end record's comment may be this long, so the end record lies within the last
// EndSize + MaxComment bytes of the final part.
constexpr qint64 MaxComment = 0xffff;

constexpr quint16 Zip64ExtraId = 0x0001;
constexpr quint16 MethodStored = 0;
constexpr quint16 MethodDeflated = 8;

// General purpose flags.
constexpr quint16 FlagEncrypted = 0x0001;
constexpr quint16 FlagDataDescriptor = 0x0008;
constexpr quint16 FlagStrongEncryption = 0x0040;
constexpr quint16 FlagUtf8 = 0x0800;
constexpr quint16 FlagMaskedHeaders = 0x2000;

// Fields that hold this value are continued in the Zip64 extra field or end record.
constexpr quint16 Max16 = 0xffff;
constexpr quint32 Max32 = 0xffffffff;

// Versions in the "made by" and "needed to extract" fields.
constexpr quint16 MadeByUnix = (3 << 8) | 30;
constexpr quint16 NeedsStore = 10;
constexpr quint16 NeedsDeflate = 20;
constexpr quint16 NeedsZip64 = 45;

// Appends little-endian fields to a record under construction.
class RecordBuilder {
public:
    explicit RecordBuilder(qsizetype reserve = 64) { m_bytes.reserve(reserve); }

    RecordBuilder &u16(quint16 v)
    {
        const char b[2] = {char(v), char(v >> 8)};
        m_bytes.append(b, 2);
        return *this;
    }
    RecordBuilder &u32(quint32 v)
    {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        m_bytes.append(b, 4);
        return *this;
    }
    RecordBuilder &u64(quint64 v) { return u32(quint32(v)).u32(quint32(v >> 32)); }
    RecordBuilder &bytes(QByteArrayView b)
    {
        m_bytes.append(b);
        return *this;
    }

    [[nodiscard]] const QByteArray &result() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

[[nodiscard]] inline quint16 get16(const uchar *p)
{
    return quint16(p[0] | (p[1] << 8));
}
[[nodiscard]] inline quint32 get32(const uchar *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}
[[nodiscard]] inline quint64 get64(const uchar *p)
{
    return quint64(get32(p)) | (quint64(get32(p + 4)) << 32);
}
inline void put32(uchar *p, quint32 v)
{
    p[0] = uchar(v);
    p[1] = uchar(v >> 8);
    p[2] = uchar(v >> 16);
    p[3] = uchar(v >> 24);
}

// Why `name` cannot name an entry, or an empty string when it can. A name is "/"-separated
// UTF-8 relative to the unpacking directory; it is refused when empty, absolute, beginning with a
// drive letter ("C:"), holding a backslash, a control character, invalid UTF-8, or an empty,
// "." or ".." segment. One trailing "/" (a directory entry) is allowed.
[[nodiscard]] QString nameProblem(QByteArrayView name);

// An entry name for messages: control characters, which a hostile name may hold, become U+FFFD.
[[nodiscard]] QString shownName(QByteArrayView name);

// The date and time fields of a local or central header for a modification time, in the local
// time zone; times before 1980 become 1980-01-01 00:00 and after 2107 its last second.
struct DosTime {
    quint16 time = 0;
    quint16 date = 0;
};
[[nodiscard]] DosTime dosTime(time_t t);

// The text of errno `error`, for messages.
[[nodiscard]] QString errorText(int error);

// Throws ZipError "Cannot <what> <file>: <cause>" for errno `error`.
[[noreturn]] void failCannot(const QString &what, const QString &file, int error);

// Writes all `length` bytes to `fd`, at `offset` when one is given, else at the file position;
// throws ZipError ("Cannot write <what>: <cause>").
inline constexpr qint64 AtFilePosition = -1;
void writeFully(int fd, const char *data, qint64 length, const QString &what,
                qint64 offset = AtFilePosition);

// Owns a file descriptor and closes it when destroyed; -1 owns nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // Closes the descriptor owned so far and owns `fd` instead.
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

} // namespace zipformat
