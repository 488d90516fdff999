/*
 * Builds, reads and compares change keys and predecessor change lists as plain byte strings. parse
 * and parseList turn bytes into Xid values, and list writes them back with one entry per replica,
 * so merge and withoutBeyond both go through parseList and then list. includes, includesAll,
 * highestOf and compare parse their inputs afresh and check XIDs one by one. Counters of different
 * lengths are compared by value once leading zero bytes are dropped, so the 6-byte counter that
 * make writes matches a shorter or longer one from a peer.
 */
#include "messaging/ChangeKey.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace ChangeKeys {

namespace {

constexpr qsizetype GuidSize = 16;
constexpr qsizetype MaxCounterSize = 16;

// The counter without leading zero bytes, so that counters of different sizes compare by value.
QByteArray trimmed(const QByteArray &counter)
{
    qsizetype start = 0;
    // Stops one byte short of the end, so an all-zero counter keeps one zero byte: 00 00 00
    // becomes 00, and 00 00 05 becomes 05.
    while (start < counter.size() - 1 && counter.at(start) == '\0')
        ++start;
    return counter.mid(start);
}

// -1, 0 or 1 as `a` is less than, equal to or greater than `b`, both big-endian unsigned.
int compareCounters(const QByteArray &a, const QByteArray &b)
{
    const QByteArray x = trimmed(a);
    const QByteArray y = trimmed(b);
    // Once trimmed, the longer counter is the larger value. Equal lengths compare byte by byte, so
    // 00 05 against 04 trims to 05 against 04 and gives 1.
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    const int c = std::memcmp(x.constData(), y.constData(), size_t(x.size()));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

QByteArray bytesOf(const Xid &xid)
{
    // The counter goes in exactly as stored, so two XIDs with the same value in different lengths
    // give different bytes here.
    return xid.replica.toRfc4122() + xid.counter;
}

} // namespace

QByteArray make(const QUuid &replica, quint64 counter)
{
    QByteArray key = replica.toRfc4122();
    // Six bytes from bit 40 down follow the 16 GUID bytes: counter 5 gives 00 00 00 00 00 05. Bits
    // above 47 are not kept.
    for (int shift = 40; shift >= 0; shift -= 8)
        key.append(char((counter >> shift) & 0xFF));
    return key;
}

std::optional<Xid> parse(QByteArrayView key)
{
    // At least one counter byte and at most MaxCounterSize are allowed, so a key is 17 to 32 bytes
    // and its size fits a PCL's single size byte.
    if (key.size() <= GuidSize || key.size() > GuidSize + MaxCounterSize)
        return std::nullopt;
    return Xid{QUuid::fromRfc4122(key.first(GuidSize)), key.sliced(GuidSize).toByteArray()};
}

QList<Xid> parseList(QByteArrayView pcl)
{
    QList<Xid> result;
    qsizetype i = 0;
    while (i < pcl.size()) {
        // The size byte is read unsigned, so 0x20 names 32 bytes. An entry that runs past the end,
        // or that parse refuses, drops that entry and everything after it.
        const auto size = qsizetype(quint8(pcl.at(i)));
        if (i + 1 + size > pcl.size())
            break;
        const auto xid = parse(pcl.sliced(i + 1, size));
        if (!xid)
            break;
        result.append(*xid);
        i += 1 + size;
    }
    return result;
}

QByteArray list(const QList<Xid> &xids)
{
    // The map is keyed by the GUID bytes, so the output is ordered by those bytes rather than by
    // QUuid comparison.
    std::map<QByteArray, QByteArray> newest; // replica bytes → counter
    for (const Xid &xid : xids) {
        const QByteArray replica = xid.replica.toRfc4122();
        auto it = newest.find(replica);
        if (it == newest.end()) {
            newest.emplace(replica, xid.counter);
            continue;
        }
        // Of two forms of one value (leading zeros), the shorter: the same bytes in any order.
        const int c = compareCounters(xid.counter, it->second);
        // A larger value replaces the kept one. For equal values the shorter form wins, so 00 05
        // and 05 keep 05 whichever comes first.
        if (c > 0 || (c == 0 && xid.counter.size() < it->second.size()))
            it->second = xid.counter;
    }
    QByteArray pcl;
    for (const auto &[replica, counter] : newest) {
        const QByteArray bytes = replica + counter;
        // One byte holds the size; an XID from parse is 17 to 32 bytes, so it fits.
        pcl.append(char(bytes.size()));
        pcl.append(bytes);
    }
    return pcl;
}

QByteArray merge(QByteArrayView a, QByteArrayView b)
{
    // The lists are joined and passed to list(), so for each replica the larger counter of the two
    // survives.
    return list(parseList(a) + parseList(b));
}

bool includes(QByteArrayView pcl, QByteArrayView key)
{
    const auto xid = parse(key);
    if (!xid)
        return false;
    const QList<Xid> seen = parseList(pcl);
    return std::any_of(seen.cbegin(), seen.cend(), [&](const Xid &s) {
        // Only an entry for the same replica counts, and it covers the key when its counter is
        // larger or equal.
        return s.replica == xid->replica && compareCounters(s.counter, xid->counter) >= 0;
    });
}

Relation compare(QByteArrayView localKey, QByteArrayView localPcl, QByteArrayView incomingKey,
                 QByteArrayView incomingPcl)
{
    const auto local = parse(localKey);
    const auto incoming = parse(incomingKey);
    // A missing or unreadable key on either side gives Newer, so the incoming version is applied.
    // This check has to come before the byte comparison, which needs both keys parsed.
    if (!incoming)
        return Relation::Newer;
    if (!local)
        return Relation::Newer;
    if (bytesOf(*local) == bytesOf(*incoming))
        return Relation::Same;
    // The incoming PCL is checked before the local one, so if each PCL includes the other's key,
    // the result is Newer.
    if (includes(incomingPcl, localKey))
        return Relation::Newer;
    if (includes(localPcl, incomingKey))
        return Relation::Older;
    return Relation::Conflict;
}

quint64 counterOf(const Xid &xid)
{
    const QByteArray counter = trimmed(xid.counter);
    // More than eight significant bytes cannot fit in a quint64, so the value saturates instead of
    // losing its high bytes.
    if (counter.size() > 8)
        return std::numeric_limits<quint64>::max();
    quint64 value = 0;
    for (const char byte : counter)
        value = (value << 8) | quint8(byte);
    return value;
}

bool includesAll(QByteArrayView pcl, QByteArrayView other)
{
    const QList<Xid> seen = parseList(other);
    // An empty or unreadable `other` holds no XIDs, so the answer is true.
    return std::all_of(seen.cbegin(), seen.cend(),
                       [&](const Xid &xid) { return includes(pcl, bytesOf(xid)); });
}

quint64 highestOf(QByteArrayView pcl, const QUuid &replica)
{
    quint64 highest = 0;
    for (const Xid &xid : parseList(pcl))
        if (xid.replica == replica)
            highest = std::max(highest, counterOf(xid));
    return highest;
}

bool isBeyond(QByteArrayView key, const QUuid &replica, quint64 last)
{
    const auto xid = parse(key);
    // make() gives `last` in the 6-byte form a new key uses, and compareCounters ignores length.
    // With last 5, a key counter of 06 is beyond it, while 00 05 is not.
    return xid && xid->replica == replica &&
           compareCounters(xid->counter, make(replica, last).sliced(GuidSize)) > 0;
}

QByteArray withoutBeyond(QByteArrayView pcl, const QUuid &replica, quint64 last)
{
    QList<Xid> xids = parseList(pcl);
    // list() afterwards restores the sorted, one-per-replica form.
    xids.removeIf([&](const Xid &xid) { return isBeyond(bytesOf(xid), replica, last); });
    return list(xids);
}

} // namespace ChangeKeys
