// The versions items bring from outside: any bytes as two predecessor change lists (the first
// byte says where the first ends) and their keys, read, merged and compared.
#include "messaging/ChangeKey.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView all(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const qsizetype cut = std::min(qsizetype(data[0]) * 4, all.size());
    const QByteArrayView a = all.first(cut);
    const QByteArrayView b = all.sliced(cut);
    const QByteArray ab = ChangeKeys::merge(a, b);
    // One history has one form, whatever the order it was put together in.
    if (ab != ChangeKeys::merge(b, a) || ChangeKeys::merge(ab, b) != ab ||
        ChangeKeys::list(ChangeKeys::parseList(ab)) != ab)
        __builtin_trap();
    // What either list has seen, both have seen.
    for (const ChangeKeys::Xid &xid : ChangeKeys::parseList(a))
        if (!ChangeKeys::includes(ab, xid.replica.toRfc4122() + xid.counter))
            __builtin_trap();
    // A version is the same as itself.
    if (ChangeKeys::parse(a) && ChangeKeys::compare(a, b, a, b) != ChangeKeys::Relation::Same)
        __builtin_trap();
    // Nothing of a replica past its counter stays.
    for (const ChangeKeys::Xid &xid :
         ChangeKeys::parseList(ChangeKeys::withoutBeyond(ab, QUuid(), 0)))
        if (ChangeKeys::isBeyond(xid.replica.toRfc4122() + xid.counter, QUuid(), 0))
            __builtin_trap();
    return 0;
}
