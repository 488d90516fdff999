// The autoconfig reader against arbitrary bytes: it must never crash, and whatever it accepts
// names only checked host names and real ports.

#include "mailstore/transport/Autoconfig.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace mailstore::autoconfig;
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const ParseResult result = parseClientConfig(input, QStringLiteral("anna@example.org"));
    if (result.account) {
        for (const Server *server : {&result.account->imap, &result.account->smtp})
            if (!isHostName(server->host) || server->port == 0)
                std::abort();
    } else if (result.why.isEmpty()) {
        std::abort();
    }
    return 0;
}
