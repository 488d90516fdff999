// The message file reader against arbitrary bytes. The compound file layer must refuse with
// MsgFormatError or return a tree that it writes back and reads as the same tree; the message
// layer must refuse with MsgFormatError or return a message that it writes, reads back with every
// property, recipient and attachment intact, and writes again to the very same bytes.

#include "mailstore/msg/CompoundFile.h"
#include "mailstore/msg/MsgFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool sameTree(const msg::CfbStorage &a, const msg::CfbStorage &b)
{
    if (a.name != b.name || a.clsid != b.clsid || a.streams.size() != b.streams.size() ||
        a.storages.size() != b.storages.size())
        return false;
    for (size_t i = 0; i < a.streams.size(); ++i)
        if (a.streams[i].name != b.streams[i].name || a.streams[i].data != b.streams[i].data)
            return false;
    for (size_t i = 0; i < a.storages.size(); ++i)
        if (!sameTree(a.storages[i], b.storages[i]))
            return false;
    return true;
}

template<typename T> bool sameBits(const QList<T> &x, const QList<T> &y)
{
    return x.size() == y.size() &&
           (x.isEmpty() || std::memcmp(x.constData(), y.constData(), sizeof(T) * x.size()) == 0);
}

template<typename T> QList<T> one(const QVariant &v)
{
    return QList<T>{v.value<T>()};
}

// Equal values; floating point compared by bits, so that a NaN equals itself. String8 values
// come back as Unicode.
bool sameValue(const msg::PropValue &given, const msg::PropValue &back)
{
    using msg::PropType;
    PropType type = given.type;
    if (type == PropType::String8)
        type = PropType::Unicode;
    if (type == PropType::MultiString8)
        type = PropType::MultiUnicode;
    if (type != back.type)
        return false;
    switch (type) {
    case PropType::Float:
        return sameBits(one<float>(given.value), one<float>(back.value));
    case PropType::MultiFloat:
        return sameBits(given.value.value<QList<float>>(), back.value.value<QList<float>>());
    case PropType::Double:
    case PropType::AppTime:
        return sameBits(one<double>(given.value), one<double>(back.value));
    case PropType::MultiDouble:
    case PropType::MultiAppTime:
        return sameBits(given.value.value<QList<double>>(), back.value.value<QList<double>>());
    default:
        return given.value == back.value;
    }
}

bool bagSurvived(const msg::PropertyBag &given, const msg::PropertyBag &back)
{
    for (auto it = given.tagged.cbegin(); it != given.tagged.cend(); ++it) {
        const msg::PropValue *v = back.value(it.key());
        if (!v)
            return false;
        if (it.key() == msg::tag::StoreSupportMask)
            continue; // gains the Unicode bit
        if (!sameValue(it.value(), *v))
            return false;
    }
    for (const auto &[key, value] : given.named) {
        const msg::PropValue *v = back.namedValue(key);
        if (!v || !sameValue(value, *v))
            return false;
    }
    return back.named.size() == given.named.size();
}

bool messageSurvived(const msg::Message &given, const msg::Message &back)
{
    if (!bagSurvived(given.props, back.props) ||
        given.recipients.size() != back.recipients.size() ||
        given.attachments.size() != back.attachments.size())
        return false;
    for (qsizetype i = 0; i < given.recipients.size(); ++i)
        if (!bagSurvived(given.recipients[i].props, back.recipients[i].props))
            return false;
    for (qsizetype i = 0; i < given.attachments.size(); ++i) {
        const msg::Attachment &a = given.attachments[i];
        const msg::Attachment &b = back.attachments[i];
        if (!bagSurvived(a.props, b.props) || a.data != b.data ||
            bool(a.embedded) != bool(b.embedded))
            return false;
        if (a.embedded && !messageSurvived(*a.embedded, *b.embedded))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const msg::CfbStorage tree = msg::readCompoundFile(input);
        msg::CfbStorage again;
        try {
            again = msg::readCompoundFile(msg::writeCompoundFile(tree));
        } catch (const msg::MsgFormatError &) {
            std::abort(); // the writer refused, or its reader refused its output
        }
        if (!sameTree(tree, again))
            std::abort(); // a name, class id or stream did not survive
    } catch (const msg::MsgFormatError &) {
        return 0; // the message layer needs a readable container
    }

    msg::Message message;
    try {
        message = msg::read(input);
    } catch (const msg::MsgFormatError &) {
        return 0;
    }
    QByteArray written;
    msg::Message back;
    try {
        written = msg::write(message);
        back = msg::read(written);
    } catch (const msg::MsgFormatError &) {
        std::abort(); // what was read cannot be written, or what was written cannot be read
    }
    if (!messageSurvived(message, back))
        std::abort(); // a property, recipient or attachment was lost or changed
    if (msg::write(back) != written)
        std::abort(); // a second save of the same content drifts
    return 0;
}
