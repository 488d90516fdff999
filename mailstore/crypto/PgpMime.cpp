// GLib's headers use words that Qt defines as macros; they come first.
// clang-format off
#include <gmime/gmime.h>
// clang-format on

#include "mailstore/crypto/PgpMime.h"

#include "mailstore/crypto/GMimeObject.h"

#include <QUuid>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

namespace mailstore::crypto {

namespace {

using gmime::GObjectPtr;
using gmime::initialise;

// A new owner of another reference to `object`.
template<class T> [[nodiscard]] T *shared(T *object)
{
    return object ? static_cast<T *>(g_object_ref(object)) : nullptr;
}

// Owns a GMimeFormatOptions that writes CR LF line ends.
struct CrlfOptions {
    GMimeFormatOptions *p = g_mime_format_options_new();
    CrlfOptions() { g_mime_format_options_set_newline_format(p, GMIME_NEWLINE_FORMAT_DOS); }
    ~CrlfOptions() { g_mime_format_options_free(p); }
    CrlfOptions(const CrlfOptions &) = delete;
    CrlfOptions &operator=(const CrlfOptions &) = delete;
};

// The headers that protected headers carry inside the signed or encrypted part.
constexpr std::array<const char *, 6> ProtectedHeaders = {"Subject", "From", "To",
                                                          "Cc",      "Date", "Message-ID"};
constexpr char ProtectedHeadersParameter[] = "protected-headers";

QByteArray bytesOf(GMimeStream *stream)
{
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return array ? QByteArray(reinterpret_cast<const char *>(array->data), qsizetype(array->len))
                 : QByteArray();
}

QByteArray serialise(GMimeMessage *message)
{
    const CrlfOptions options;
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), options.p, out.get());
    return bytesOf(out.get());
}

// The message in `raw`, or null when GMime cannot read one. The bytes are copied, so the message
// does not depend on `raw`.
GMimeMessage *parse(const QByteArray &raw)
{
    GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(raw.constData(), gsize(raw.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return g_mime_parser_construct_message(parser.get(), nullptr);
}

// The address of the first mailbox in From, empty when there is none.
QString fromAddress(GMimeMessage *message)
{
    InternetAddressList *list = g_mime_message_get_from(message);
    const int n = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < n; ++i) {
        InternetAddress *a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            if (const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))
                return QString::fromUtf8(addr);
    }
    return {};
}

// Whether every line of `text` ends in CR LF, and no CR stands alone.
bool crlfOnly(const QByteArray &text)
{
    const char *const begin = text.constData();
    const char *const end = begin + text.size();
    for (const char *i = begin;
         (i = static_cast<const char *>(std::memchr(i, '\r', size_t(end - i)))); ++i)
        if (i + 1 == end || i[1] != '\n')
            return false;
    for (const char *i = begin;
         (i = static_cast<const char *>(std::memchr(i, '\n', size_t(end - i)))); ++i)
        if (i == begin || i[-1] != '\r')
            return false;
    return true;
}

// Appends `text` to `out` with every line ending (CR LF, LF or CR) in CR LF. Text in CR LF
// already (librnp's armor) is copied as it is, text with bare LF only (GnuPG's) in runs between
// the line ends, into the room `out` has reserved: a ciphertext is megabytes long, and every
// fresh copy of it costs.
void appendCrlf(QByteArray &out, const QByteArray &text)
{
    if (crlfOnly(text)) {
        out += text;
        return;
    }
    if (text.contains('\r')) {
        QByteArray copy = text;
        copy.replace("\r\n", "\n");
        copy.replace('\r', '\n');
        out += copy.replace("\n", "\r\n");
        return;
    }
    const char *i = text.constData();
    const char *const end = i + text.size();
    while (i != end) {
        const char *nl = static_cast<const char *>(std::memchr(i, '\n', size_t(end - i)));
        if (!nl) {
            out.append(i, end - i);
            break;
        }
        out.append(i, nl - i);
        out.append("\r\n", 2);
        i = nl + 1;
    }
}

// `text` with every line ending in CR LF.
QByteArray crlf(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() + text.count('\n') + 1);
    appendCrlf(out, text);
    return out;
}

// "addr=…; keydata=…", folded under 78 characters a line (the keydata has no spaces of its own).
QByteArray autocryptHeaderValue(const QString &address, const QByteArray &keydata)
{
    QByteArray value = "addr=" + address.toUtf8() + "; keydata=";
    const QByteArray base64 = keydata.toBase64();
    for (qsizetype i = 0; i < base64.size(); i += 72)
        value += "\r\n " + base64.mid(i, 72);
    return value;
}

// Parses one "Autocrypt:" header value ("addr=…; [prefer-encrypt=…;] keydata=…"). Attributes
// that start with "_" are ignored; any other unknown attribute makes the header invalid, as
// Autocrypt says.
struct AutocryptHeader {
    QString address;
    QByteArray keydata;
    bool valid = false;
};
AutocryptHeader parseAutocrypt(const QByteArray &value)
{
    AutocryptHeader h;
    bool sawAddress = false;
    bool sawKeydata = false;
    for (const QByteArray &attribute : value.split(';')) {
        const qsizetype eq = attribute.indexOf('=');
        if (eq < 0)
            return {};
        const QByteArray name = attribute.left(eq).trimmed().toLower();
        const QByteArray content = attribute.mid(eq + 1);
        if (name == "addr") {
            if (sawAddress)
                return {};
            sawAddress = true;
            h.address = QString::fromUtf8(content.trimmed());
        } else if (name == "keydata") {
            if (sawKeydata)
                return {};
            sawKeydata = true;
            QByteArray compact = content;
            compact.removeIf(
                [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
            const auto decoded =
                QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return {};
            h.keydata = *decoded;
        } else if (name != "prefer-encrypt" && !name.startsWith('_')) {
            return {};
        }
    }
    h.valid = sawAddress && sawKeydata && !h.address.isEmpty() && !h.keydata.isEmpty();
    return h;
}

// The keydata of the one valid Autocrypt header for `from`; empty when there is none, or more
// than one (Autocrypt then ignores them all).
QByteArray autocryptKeydataFor(GMimeMessage *message, const QString &from)
{
    GMimeHeaderList *headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    const int n = g_mime_header_list_get_count(headers);
    QByteArray keydata;
    int matches = 0;
    for (int i = 0; i < n; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Autocrypt") != 0)
            continue;
        const char *value = g_mime_header_get_value(header);
        const AutocryptHeader h = parseAutocrypt(QByteArray(value ? value : ""));
        if (h.valid && h.address.compare(from, Qt::CaseInsensitive) == 0) {
            ++matches;
            keydata = h.keydata;
        }
    }
    return matches == 1 ? keydata : QByteArray();
}

// The signer of `opened` from `v`: its key, and the key's address that is `from`, else its
// first one.
void takeSigner(const Keyring::Verification &v, const QString &from, Opened &opened)
{
    if (!v.signer) {
        opened.problem = v.problem;
        return;
    }
    opened.signerFingerprint = v.signer->fingerprint;
    const QString lowerFrom = from.toLower();
    const QStringList &addresses = v.signer->addresses;
    opened.signerAddress = addresses.contains(lowerFrom) ? lowerFrom
                           : addresses.isEmpty()         ? QString()
                                                         : addresses.first();
}

// The decoded content of the part at `index` of `multipart`; nullopt when it is not a leaf.
std::optional<QByteArray> leafContent(GMimeMultipart *multipart, int index)
{
    GMimeObject *part = g_mime_multipart_get_part(multipart, index);
    if (!part || !GMIME_IS_PART(part))
        return std::nullopt;
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    if (!content)
        return std::nullopt;
    GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    GMimeStream *stored = g_mime_data_wrapper_get_stream(content);
    if (stored &&
        (encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
         encoding == GMIME_CONTENT_ENCODING_8BIT)) {
        // Nothing to decode (armored data is 7-bit): a plain copy is much faster than GMime's
        // filter chain for a ciphertext of megabytes.
        const gint64 length = g_mime_stream_length(stored);
        if (length >= 0) {
            QByteArray bytes(qsizetype(length), Qt::Uninitialized);
            g_mime_stream_reset(stored);
            qsizetype done = 0;
            while (done < bytes.size()) {
                const ssize_t n =
                    g_mime_stream_read(stored, bytes.data() + done, size_t(bytes.size() - done));
                if (n <= 0)
                    break;
                done += n;
            }
            g_mime_stream_reset(stored);
            bytes.truncate(done);
            return bytes;
        }
    }
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    return bytesOf(out.get());
}

// Moves the protected headers of `inner` onto `message` (inner wins; one missing inside is
// removed outside) and takes them and their marker off `inner`. Nothing happens when `inner`
// does not say that it carries protected headers.
void liftProtectedHeaders(GMimeMessage *message, GMimeObject *inner)
{
    GMimeContentType *type = g_mime_object_get_content_type(inner);
    if (!type || !g_mime_content_type_get_parameter(type, ProtectedHeadersParameter))
        return;
    GMimeObject *outer = GMIME_OBJECT(message);
    for (const char *name : ProtectedHeaders) {
        const char *value = g_mime_object_get_header(inner, name);
        if (value) {
            const QByteArray copy(value);
            g_mime_object_set_header(outer, name, copy.constData(), "utf-8");
            while (g_mime_object_remove_header(inner, name)) {
            }
        } else {
            while (g_mime_object_remove_header(outer, name)) {
            }
        }
    }
    // A parameter list does not tell its content type when it changes, so the header is
    // written anew from a fresh type.
    GObjectPtr<GMimeContentType> fresh(g_mime_content_type_new(
        g_mime_content_type_get_media_type(type), g_mime_content_type_get_media_subtype(type)));
    GMimeParamList *params = g_mime_content_type_get_parameters(type);
    const int n = params ? g_mime_param_list_length(params) : 0;
    for (int i = 0; i < n; ++i) {
        GMimeParam *param = g_mime_param_list_get_parameter_at(params, i);
        if (g_ascii_strcasecmp(g_mime_param_get_name(param), ProtectedHeadersParameter) != 0)
            g_mime_content_type_set_parameter(fresh.get(), g_mime_param_get_name(param),
                                              g_mime_param_get_value(param));
    }
    g_mime_object_set_content_type(inner, fresh.get());
}

} // namespace

QByteArray protect(const Keyring &keyring, const QByteArray &mime, const Protection &p)
{
    initialise();
    GObjectPtr<GMimeMessage> message(parse(mime));
    GMimeObject *entity = message.get() ? g_mime_message_get_mime_part(message.get()) : nullptr;
    if (!entity)
        throw CryptoError(QStringLiteral("The message to protect cannot be read"));

    // The protected entity: the body with the message's headers inside, in the 7-bit CR LF
    // form that is signed and that the receiver sees again byte for byte.
    g_mime_object_encode(entity, GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_object_set_content_type_parameter(entity, ProtectedHeadersParameter, "v1");
    for (const char *name : ProtectedHeaders)
        if (const char *value = g_mime_object_get_header(GMIME_OBJECT(message.get()), name)) {
            const QByteArray copy(value);
            g_mime_object_append_header(entity, name, copy.constData(), "utf-8");
        }
    const CrlfOptions options;
    GObjectPtr<GMimeStream> entityStream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(entity, options.p, entityStream.get());
    const QByteArray protectedEntity = bytesOf(entityStream.get());

    QByteArray boundary;
    do
        boundary = "=-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    while (protectedEntity.contains(boundary));
    const bool encrypt = !p.encryptTo.isEmpty();
    // The body in three pieces, so that its large middle (the signed entity, or the
    // ciphertext) is copied once only, into the message.
    QByteArray contentType;
    QByteArray bodyStart;
    QByteArray large;
    QByteArray bodyEnd;
    if (!encrypt) {
        const Keyring::Signature signature = keyring.signDetached(protectedEntity, p.signer);
        contentType = "multipart/signed; boundary=\"" + boundary +
                      "\";\r\n micalg=" + signature.micalg +
                      "; protocol=\"application/pgp-signature\"";
        bodyStart = "--" + boundary + "\r\n";
        large = protectedEntity;
        bodyEnd = "\r\n--" + boundary +
                  "\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
                  "Content-Description: OpenPGP digital signature\r\n"
                  "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n" +
                  crlf(signature.armored) + "\r\n--" + boundary + "--\r\n";
    } else {
        large = keyring.signAndEncrypt(protectedEntity, p.signer, p.encryptTo);
        contentType = "multipart/encrypted; boundary=\"" + boundary +
                      "\";\r\n protocol=\"application/pgp-encrypted\"";
        bodyStart = "--" + boundary +
                    "\r\nContent-Type: application/pgp-encrypted\r\n"
                    "Content-Description: PGP/MIME version identification\r\n\r\n"
                    "Version: 1\r\n\r\n--" +
                    boundary +
                    "\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                    "Content-Description: OpenPGP encrypted message\r\n"
                    "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n";
        bodyEnd = "\r\n--" + boundary + "--\r\n";
    }

    // The outer headers: the message's own but its content headers and any Autocrypt header;
    // then the sender's Autocrypt header and the new content type.
    QByteArray out;
    out.reserve(bodyStart.size() + large.size() + (encrypt ? large.count('\n') : 0) +
                bodyEnd.size() + 16384);
    bool mimeVersion = false;
    GMimeHeaderList *headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(headers, i);
        const char *name = g_mime_header_get_name(header);
        if (g_ascii_strncasecmp(name, "Content-", 8) == 0 ||
            g_ascii_strcasecmp(name, "Autocrypt") == 0 ||
            (encrypt && g_ascii_strcasecmp(name, "Subject") == 0))
            continue;
        mimeVersion = mimeVersion || g_ascii_strcasecmp(name, "MIME-Version") == 0;
        const char *raw = g_mime_header_get_raw_value(header);
        QByteArray value = crlf(QByteArray(raw ? raw : ""));
        while (value.endsWith("\r\n"))
            value.chop(2);
        out += QByteArray(g_mime_header_get_raw_name(header)) + ':' + value + "\r\n";
    }
    if (encrypt)
        out += "Subject: " + NeutralSubject.toUtf8() + "\r\n";
    if (!mimeVersion)
        out += "MIME-Version: 1.0\r\n";
    out += "Autocrypt: " + autocryptHeaderValue(p.from, keyring.exportMinimal(p.signer)) + "\r\n";
    out += "Content-Type: " + contentType + "\r\n\r\n";
    out += bodyStart;
    if (encrypt)
        appendCrlf(out, large);
    else
        out += large;
    out += bodyEnd;
    return out;
}

Opened open(Keyring &keyring, const QByteArray &raw, const KeyAdmission &admit)
{
    initialise();
    Opened opened;
    opened.message = raw;
    GObjectPtr<GMimeMessage> message(parse(raw));
    if (!message.get()) {
        opened.problem = QStringLiteral("the message cannot be read");
        return opened;
    }
    const QString from = fromAddress(message.get());
    if (!from.isEmpty())
        if (const QByteArray keydata = autocryptKeydataFor(message.get(), from); !keydata.isEmpty())
            opened.autocryptFingerprint =
                admit ? admit(keydata, from) : keyring.importKey(keydata, from);

    GMimeObject *top = g_mime_message_get_mime_part(message.get());
    GObjectPtr<GMimeObject> inner;
    Keyring::Verification verification;
    if (top && GMIME_IS_MULTIPART_ENCRYPTED(top)) {
        // RFC 3156: a version part, then the ciphertext.
        const std::optional<QByteArray> ciphertext =
            g_mime_multipart_get_count(GMIME_MULTIPART(top)) == 2
                ? leafContent(GMIME_MULTIPART(top), GMIME_MULTIPART_ENCRYPTED_CONTENT)
                : std::nullopt;
        if (!ciphertext) {
            opened.problem = QStringLiteral("the encrypted message is not in two parts");
            return opened;
        }
        Keyring::Decryption d = keyring.decrypt(*ciphertext);
        if (!d.decrypted) {
            opened.problem = d.problem;
            return opened;
        }
        GObjectPtr<GMimeStream> stream(
            g_mime_stream_mem_new_with_buffer(d.plaintext.constData(), gsize(d.plaintext.size())));
        GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        inner.reset(g_mime_parser_construct_part(parser.get(), nullptr));
        if (!inner.get()) {
            opened.problem = QStringLiteral("the decrypted message cannot be read");
            return opened;
        }
        opened.encrypted = true;
        verification = d.verification;
    } else if (top && GMIME_IS_MULTIPART_SIGNED(top)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(top);
        const std::optional<QByteArray> signature =
            g_mime_multipart_get_count(multipart) == 2
                ? leafContent(multipart, GMIME_MULTIPART_SIGNED_SIGNATURE)
                : std::nullopt;
        if (!signature) {
            opened.problem = QStringLiteral("the signed message is not in two parts");
            return opened;
        }
        inner.reset(shared(g_mime_multipart_get_part(multipart, GMIME_MULTIPART_SIGNED_CONTENT)));
        // RFC 3156: the signature covers the first part exactly as it travelled, in CR LF form.
        const CrlfOptions options;
        GObjectPtr<GMimeStream> signedStream(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(inner.get(), options.p, signedStream.get());
        verification = keyring.verifyDetached(bytesOf(signedStream.get()), *signature);
    } else {
        return opened;
    }

    // The signer's address is matched against From as the message will show it: the protected
    // one when there is one.
    liftProtectedHeaders(message.get(), inner.get());
    takeSigner(verification, fromAddress(message.get()), opened);
    g_mime_message_set_mime_part(message.get(), inner.get());
    opened.message = serialise(message.get());
    return opened;
}

} // namespace mailstore::crypto
