// Mail from outside against the MIME reader: it must never throw or crash, and no attachment
// name it gives may carry a directory part.

#include "mailstore/transport/Mime.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray raw(reinterpret_cast<const char *>(data), qsizetype(size));
    const mailstore::Mime::Received in =
        mailstore::Mime::parse(raw, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    for (const mailstore::Attachment &a : in.message.attachments) {
        const QString &name = a.fileName;
        if (name.isEmpty() || name.contains(u'/') || name.contains(u'\\') || name == u"." ||
            name == u"..")
            std::abort();
    }
    return 0;
}
