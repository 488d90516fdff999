// The IMAP responses the IDLE watch reads from a server: any bytes, fed in pieces whose sizes
// the first byte picks, read until the reader waits or finds garbage.
#include "mailstore/transport/ImapResponse.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    using mailstore::imap::ResponseReader;
    const qsizetype piece = 1 + data[0] % 64;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    ResponseReader reader;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.sliced(at, std::min(piece, bytes.size() - at)));
        mailstore::imap::Response response;
        ResponseReader::Step step;
        while ((step = reader.next(response)) == ResponseReader::Step::Response) {
            // A count is a count, and a tag never holds a space or a line end.
            if (response.tag.contains(' ') || response.tag.contains('\n'))
                __builtin_trap();
        }
        // The reader never holds more than a response and a line beyond one piece.
        if (reader.buffered() >
            mailstore::imap::MaxResponseBytes + mailstore::imap::MaxLineBytes + piece)
            __builtin_trap();
        if (step == ResponseReader::Step::Garbage)
            break;
    }
    return 0;
}
