// The iCalendar and vCard readers against arbitrary bytes. Each must refuse with StoreError or
// return an item; an item is written back (as the message it read as, with the text kept) and
// that text must read again, as the same kind of item with the same UID.

#include "mailstore/vdir/ItemText.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace mailstore;
using namespace mailstore::vdir;

// What the store does with a file: read it, write the item back, read that.
template<typename Read, typename Write> void roundTrip(Read read, Write write)
{
    ParsedItem item;
    try {
        item = read();
    } catch (const StoreError &) {
        return;
    }
    const QString uid = item.uid.isEmpty() ? QStringLiteral("fuzz") : item.uid;
    QByteArray written;
    try {
        written = write(item.message, uid);
    } catch (const StoreError &) {
        return; // a message the format cannot hold (an event without a start): refused, fine
    }
    ParsedItem again;
    try {
        again = read.again(written);
    } catch (const StoreError &) {
        std::abort(); // what was written does not read
    }
    if (again.uid != uid)
        std::abort();
}

struct ReadICalendar {
    QByteArray input;
    int type;
    ParsedItem operator()() const { return readICalendar(input, type); }
    ParsedItem again(const QByteArray &text) const { return readICalendar(text, type); }
};

struct ReadVCard {
    QByteArray input;
    ParsedItem operator()() const { return readVCard(input); }
    ParsedItem again(const QByteArray &text) const { return readVCard(text); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    // The first byte picks the folder type, so journal entries and notes are read both ways.
    const int type = size > 0 && data[0] % 2 ? 5 : 1;
    roundTrip(ReadICalendar{input, type}, writeICalendar);
    roundTrip(ReadVCard{input}, writeVCard);
    return 0;
}
