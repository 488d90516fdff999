// The settings reader against arbitrary bytes: it must refuse with XmlError or return a document
// that the writer turns into text which reads back as the same tree.

#include "settings/XmlDocument.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool sameTree(const XmlElement &a, const XmlElement &b)
{
    if (a.name() != b.name() || a.text() != b.text() || a.childCount() != b.childCount())
        return false;
    QList<const XmlElement *> left, right;
    a.forEachChild([&](const XmlElement &c) { left << &c; });
    b.forEachChild([&](const XmlElement &c) { right << &c; });
    for (qsizetype i = 0; i < left.size(); ++i)
        if (!sameTree(*left.at(i), *right.at(i)))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    std::unique_ptr<XmlElement> root;
    try {
        root = XmlDocument::parse(input);
    } catch (const XmlError &) {
        return 0;
    }
    const QByteArray written = XmlDocument::serialize(*root);
    std::unique_ptr<XmlElement> again;
    try {
        again = XmlDocument::parse(written);
    } catch (const XmlError &) {
        std::abort(); // the writer produced text that its own reader refuses
    }
    if (!sameTree(*root, *again))
        std::abort(); // a value or a name did not survive the round trip
    return 0;
}
