// GLib's headers use words that Qt defines as macros; they come first.
// clang-format off
#include <gmime/gmime.h>
// clang-format on

#include "mailstore/transport/Mime.h"

#include "mailstore/crypto/GMimeObject.h"

#include <QSysInfo>
#include <QUuid>

#include <mutex>

namespace mailstore::Mime {

namespace {

using gmime::GObjectPtr;
using gmime::initialise;

QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

QString fromUtf8(const char *s)
{
    // A null C string from GMime becomes a null QString rather than a crash.
    return s ? QString::fromUtf8(s) : QString();
}

// Whole seconds only: sub-second parts are dropped. The caller owns the returned GDateTime and
// must unref it, as compose does.
GDateTime *gdate(const QDateTime &date)
{
    const QDateTime utc = date.toUTC();
    return g_date_time_new_from_unix_utc(utc.toSecsSinceEpoch());
}

QDateTime qdate(GDateTime *date)
{
    if (!date)
        return {};
    // A missing Date header gives an invalid QDateTime, which parse then skips.
    return QDateTime::fromSecsSinceEpoch(g_date_time_to_unix(date), Qt::UTC);
}

QByteArray bytesOf(GMimeStream *stream)
{
    // The stream must be a GMimeStreamMem; its byte array is copied out into the QByteArray.
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return array ? QByteArray(reinterpret_cast<const char *>(array->data), qsizetype(array->len))
                 : QByteArray();
}

// recipientType 1 selects To and 2 selects Cc, as compose and parse use it. Recipients of any
// other type are left out of the headers.
void addMailboxes(GMimeMessage *message, GMimeAddressType type, const QList<Recipient> &list,
                  int recipientType)
{
    for (const Recipient &r : list)
        if (r.type == recipientType) {
            // A display name equal to the address is dropped, so the header carries the bare
            // address.
            const QString name = r.name == r.address ? QString() : r.name;
            g_mime_message_add_mailbox(message, type, utf8(name).constData(),
                                       utf8(r.address).constData());
        }
}

// Appends every mailbox of the list to `into`. Members of a group are taken recursively under the
// same recipient type, so groups are flattened.
void readMailboxes(InternetAddressList *list, int recipientType, QList<Recipient> &into)
{
    if (!list)
        return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress *a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            const QString address =
                fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
            const QString name = fromUtf8(internet_address_get_name(a));
            // A mailbox without a display name gets its address as its name.
            into.append({name.isEmpty() ? address : name, address, recipientType, false});
        } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
            readMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)),
                          recipientType, into);
        }
    }
}

// State shared by every visit call during one walk. bodyFromHtml says that the current body came
// from a text part that is not text/plain, so a later text/plain part may replace it.
struct Walk {
    MessageData *message;
    bool bodyFromHtml = false;
};

// Writing the data wrapper to a stream undoes the transfer encoding, such as base64, so the bytes
// are the attachment's real content.
QByteArray decodedContent(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    return bytesOf(out.get());
}

// g_mime_message_foreach calls this for each part of the message; the parent argument is not
// needed.
void visit(GMimeObject *, GMimeObject *object, gpointer data)
{
    auto *walk = static_cast<Walk *>(data);
    MessageData &m = *walk->message;
    if (GMIME_IS_MESSAGE_PART(object)) {
        // A forwarded message travels on as a file of its own.
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (!inner)
            return;
        GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
        QString name = fromUtf8(g_mime_message_get_subject(inner)).trimmed();
        // The subject becomes the file name. For the subject "Re: a/b", safeFileName turns "Re:
        // a/b.eml" into "b.eml".
        name = safeFileName((name.isEmpty() ? QStringLiteral("message") : name) +
                            QStringLiteral(".eml"));
        m.attachments.append({name, name, bytesOf(out.get())});
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    GMimePart *part = GMIME_PART(object);
    const char *filename = g_mime_part_get_filename(part);
    GMimeContentType *type = g_mime_object_get_content_type(object);
    const bool isText = type && g_mime_content_type_is_type(type, "text", "*");
    // Only an inline text part without a file name can become the body. In an HTML-then-plain
    // alternative, the HTML fills the body first and the plain part replaces it. A part that is
    // not taken as the body falls through and is kept as an attachment.
    if (!g_mime_part_is_attachment(part) && !filename && isText) {
        const bool plain = g_mime_content_type_is_type(type, "text", "plain");
        if (GMIME_IS_TEXT_PART(object) && (m.body.isEmpty() || (walk->bodyFromHtml && plain))) {
            char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
            m.body = fromUtf8(text);
            g_free(text);
            walk->bodyFromHtml = !plain;
            return;
        }
    }
    // A part with no file name becomes "attachment", because safeFileName maps an empty name to
    // that.
    const QString name = safeFileName(fromUtf8(filename));
    m.attachments.append({name, name, decodedContent(part)});
}

// The raw bytes are kept whole as message.eml, so nothing that arrived is lost. messageId stays
// empty.
Received unreadable(const QByteArray &raw, const QDateTime &receivedAt)
{
    Received r;
    r.message.subject = QStringLiteral("(unreadable message)");
    r.message.body = QStringLiteral("This mail could not be read; it is attached as it arrived.");
    r.message.attachments.append(
        {QStringLiteral("message.eml"), QStringLiteral("message.eml"), raw});
    r.message.properties.insert(QStringLiteral("ReceivedTime"),
                                receivedAt.toUTC().toString(Qt::ISODateWithMs));
    return r;
}

} // namespace

QString safeFileName(const QString &name)
{
    // With no separator, both lastIndexOf calls give -1 and the whole name is kept. For
    // "dir\\evil\x07.txt", the result is "evil.txt".
    QString base = name.mid(std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\')) + 1);
    base.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
    base = base.trimmed();
    if (base.isEmpty() || base == u"." || base == u"..")
        return QStringLiteral("attachment");
    return base;
}

QString newMessageId(const QString &address)
{
    const qsizetype at = address.lastIndexOf(u'@');
    const QString host = at >= 0 ? address.mid(at + 1) : QSysInfo::machineHostName();
    return QStringLiteral("<%1@%2>").arg(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                         host.isEmpty() ? QStringLiteral("localhost") : host);
}

QByteArray compose(const MessageData &m, const Mailbox &from, const QString &messageId,
                   const QDateTime &date)
{
    initialise();
    // TRUE asks GMime to lay out the standard headers in their usual order.
    GObjectPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, utf8(from.name).constData(),
                               utf8(from.address).constData());
    addMailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, m.recipients, 1);
    addMailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, m.recipients, 2);
    g_mime_message_set_subject(message.get(), utf8(m.subject).constData(), "utf-8");
    GDateTime *when = gdate(date);
    g_mime_message_set_date(message.get(), when);
    g_date_time_unref(when);
    QString id = messageId;
    if (id.startsWith(u'<') && id.endsWith(u'>'))
        id = id.mid(1, id.size() - 2);
    g_mime_message_set_message_id(message.get(), utf8(id).constData());

    GMimeTextPart *text = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(text, utf8(m.body).constData());
    // Base64 keeps the body's line breaks exactly as they are; mail programs show it as text.
    g_mime_part_set_content_encoding(GMIME_PART(text), GMIME_CONTENT_ENCODING_BASE64);
    if (m.attachments.isEmpty()) {
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(text));
    } else {
        // With attachments, the body becomes the first part of a multipart/mixed, followed by one
        // application/octet-stream part for each attachment.
        GMimeMultipart *mixed = g_mime_multipart_new_with_subtype("mixed");
        g_mime_multipart_add(mixed, GMIME_OBJECT(text));
        for (const Attachment &a : m.attachments) {
            GMimePart *part = g_mime_part_new_with_type("application", "octet-stream");
            g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
            g_mime_part_set_filename(
                part, utf8(a.fileName.isEmpty() ? a.displayName : a.fileName).constData());
            GObjectPtr<GMimeStream> stream(
                g_mime_stream_mem_new_with_buffer(a.data.constData(), gsize(a.data.size())));
            GObjectPtr<GMimeDataWrapper> content(
                g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
            g_mime_part_set_content(part, content.get());
            g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
            g_mime_multipart_add(mixed, GMIME_OBJECT(part));
            // The multipart holds its own reference after g_mime_multipart_add, so the local one
            // is dropped. mixed and text are released the same way once the message holds them.
            g_object_unref(part);
        }
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed));
        g_object_unref(mixed);
    }
    g_object_unref(text);

    GMimeFormatOptions *options = g_mime_format_options_new();
    // DOS newline format gives the CR LF line endings that mail on the wire needs.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
    g_mime_format_options_free(options);
    return bytesOf(out.get());
}

Received parse(const QByteArray &raw, const QDateTime &receivedAt)
{
    initialise();
    GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(raw.constData(), gsize(raw.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // The parser returns null when the bytes cannot be read as a message at all.
    GMimeMessage *parsed = g_mime_parser_construct_message(parser.get(), nullptr);
    if (!parsed)
        return unreadable(raw, receivedAt);
    GObjectPtr<GMimeMessage> message(parsed);
    // Input that is only whitespace, leaving no MIME part, is also treated as unreadable. A
    // message with headers but no body goes on.
    if (!g_mime_message_get_mime_part(parsed) && raw.trimmed().isEmpty())
        return unreadable(raw, receivedAt);

    Received r;
    MessageData &m = r.message;
    m.subject = fromUtf8(g_mime_message_get_subject(parsed));
    r.messageId = fromUtf8(g_mime_message_get_message_id(parsed));
    if (!r.messageId.isEmpty())
        r.messageId = u'<' + r.messageId + u'>';
    QList<Recipient> from;
    // Only the first From mailbox names the sender; further From mailboxes are read but not used.
    readMailboxes(g_mime_message_get_from(parsed), 1, from);
    if (!from.isEmpty()) {
        m.properties.insert(SenderNameProperty, from.first().name);
        m.properties.insert(SenderEmailAddressProperty, from.first().address);
    }
    readMailboxes(g_mime_message_get_to(parsed), 1, m.recipients);
    readMailboxes(g_mime_message_get_cc(parsed), 2, m.recipients);
    if (const QDateTime sent = qdate(g_mime_message_get_date(parsed)); sent.isValid())
        m.properties.insert(QStringLiteral("SentTime"), sent.toString(Qt::ISODateWithMs));
    m.properties.insert(QStringLiteral("ReceivedTime"),
                        receivedAt.toUTC().toString(Qt::ISODateWithMs));
    Walk walk{&m};
    // The walk fills the body and attachments of m in part order.
    g_mime_message_foreach(parsed, visit, &walk);
    return r;
}

} // namespace mailstore::Mime
