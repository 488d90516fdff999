// The part list of an incoming package: any bytes, read and checked against one package name.
#include "package/PackageError.h"
#include "package/PartList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const QStringList parts = ParsePartList(bytes);
        const QString final = FinalPart(parts, QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
        // The final part is never a path and always belongs to the package.
        if (final.contains(u'/') || final.contains(u'\\') || !final.startsWith(u"0123456789ABCDEF"))
            __builtin_trap();
    } catch (const PackageError &) {
    }
    return 0;
}
