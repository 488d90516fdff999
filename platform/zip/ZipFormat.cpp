/*
 * Implements the shared zip helpers: checking entry names byte by byte, making names printable,
 * converting times to DOS fields, formatting errno, writing every byte to a descriptor, owning
 * descriptors, and naming the numbered parts of a split archive. nameProblem() is the one caller
 * of the UTF-8 decoder and checks raw bytes, then encoding, then segments.
 */
#include "platform/zip/ZipFormat.h"

#include "platform/zip/SplitZip.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace zipformat {

namespace {

// The length of the UTF-8 sequence at `p` (at most `left` bytes), or 0 when it is not valid:
// overlong forms, surrogates and values above U+10FFFF are refused.
int utf8SequenceLength(const uchar *p, qsizetype left)
{
    // ASCII takes one byte. Otherwise the lead byte sets the length and the bits it contributes,
    // and smallest is the least value a sequence of that length may encode.
    const uchar c = p[0];
    if (c < 0x80)
        return 1;
    int length = 0;
    quint32 value = 0;
    quint32 smallest = 0;
    if ((c & 0xe0) == 0xc0) {
        length = 2;
        value = c & 0x1f;
        smallest = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        length = 3;
        value = c & 0x0f;
        smallest = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        length = 4;
        value = c & 0x07;
        smallest = 0x10000;
    } else {
        // Continuation bytes (0x80 to 0xbf) and bytes from 0xf8 up cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the name is invalid.
    if (left < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3f);
    }
    // C0 80 decodes to 0, below the smallest value 0x80, and is refused as overlong. E2 82 AC
    // decodes to 0x20ac and gives a length of 3. Lead bytes F5 to F7 pass the mask but their
    // values exceed 0x10ffff here.
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return length;
}

} // namespace

QString nameProblem(QByteArrayView name)
{
    if (name.isEmpty())
        return QStringLiteral("the name is empty");
    if (name.front() == '/')
        return QStringLiteral("the name is absolute");
    // Refuses "C:" or "c:" at the start, whatever follows.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return QStringLiteral("the name begins with a drive letter");
    const auto *p = reinterpret_cast<const uchar *>(name.data());
    for (qsizetype i = 0; i < name.size();) {
        if (p[i] == '\\')
            return QStringLiteral("the name holds a backslash");
        // Checked on raw bytes before decoding, so tabs and newlines are caught even though they
        // are valid UTF-8.
        if (p[i] < 0x20 || p[i] == 0x7f)
            return QStringLiteral("the name holds a control character");
        const int length = utf8SequenceLength(p + i, name.size() - i);
        if (length == 0)
            return QStringLiteral("the name is not valid UTF-8");
        i += length;
    }
    // Segments between slashes; a single trailing slash marks a directory.
    const QByteArrayView body = name.endsWith('/') ? name.chopped(1) : name;
    qsizetype start = 0;
    // The <= lets a slash at the end of body yield one more, empty segment. "a//" becomes body
    // "a/", whose second segment is empty, so only one trailing slash passes; "a//b" fails the
    // same way.
    while (start <= body.size()) {
        qsizetype end = body.indexOf('/', start);
        if (end < 0)
            end = body.size();
        const QByteArrayView segment = body.sliced(start, end - start);
        if (segment.isEmpty())
            return QStringLiteral("the name has an empty segment");
        if (segment == ".")
            return QStringLiteral("the name has a \".\" segment");
        if (segment == "..")
            return QStringLiteral("the name has a \"..\" segment");
        start = end + 1;
    }
    return {};
}

QString shownName(QByteArrayView name)
{
    QString shown = QString::fromUtf8(name);
    for (QChar &c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QChar::ReplacementCharacter;
    return shown;
}

DosTime dosTime(time_t t)
{
    struct tm parts {};
    // tm_year counts from 1900, so values 80 through 207 map to 0 through 127, the seven bits the
    // DOS date keeps for the year. A failed conversion also falls back to the earliest value.
    if (!localtime_r(&t, &parts) || parts.tm_year < 80)
        return DosTime{0, quint16((0 << 9) | (1 << 5) | 1)};
    if (parts.tm_year > 207)
        return DosTime{quint16((23 << 11) | (59 << 5) | 29), quint16((127 << 9) | (12 << 5) | 31)};
    // Seconds are stored halved, so an odd second rounds down. Months are 1-based in DOS and
    // 0-based in struct tm.
    return DosTime{
        quint16((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2)),
        quint16(((parts.tm_year - 80) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday)};
}

QString errorText(int error)
{
    char buffer[256];
    // The GNU variant returns the message, which need not be in `buffer`.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}

void failCannot(const QString &what, const QString &file, int error)
{
    throw ZipError(QStringLiteral("Cannot %1 %2: %3").arg(what, file, errorText(error)));
}

void writeFully(int fd, const char *data, qint64 length, const QString &what, qint64 offset)
{
    while (length > 0) {
        // write() moves the file position itself while pwrite() leaves it alone, so the offset is
        // advanced by hand. Short writes loop until every byte is out, and EINTR retries.
        const ssize_t n = offset == AtFilePosition
                              ? ::write(fd, data, size_t(length))
                              : ::pwrite(fd, data, size_t(length), off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ZipError(QStringLiteral("Cannot write %1: %2").arg(what, errorText(errno)),
                           ZipError::Unwritable);
        }
        data += n;
        length -= n;
        if (offset != AtFilePosition)
            offset += n;
    }
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace zipformat

QString splitPartName(const QString &finalPart, int n)
{
    const qsizetype slash = finalPart.lastIndexOf(u'/');
    const qsizetype dot = finalPart.lastIndexOf(u'.');
    // A dot that starts the file name (".hidden") or lies in a directory is no extension.
    const bool hasExtension = dot > slash + 1;
    const QString stem = hasExtension ? finalPart.left(dot) : finalPart;
    // "dir/backup.zip" with n 3 gives "dir/backup.z03", and n 12 gives ".z12". For "dir.d/backup"
    // the dot lies in a directory, so it gives "dir.d/backup.z03".
    return stem + (n < 10 ? QStringLiteral(".z0%1") : QStringLiteral(".z%1")).arg(n);
}
