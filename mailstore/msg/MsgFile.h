#pragma once

// Outlook message files (MS-OXMSG): a message's properties, recipients, attachments (by value or
// an embedded message) and named properties, written to and read from the bytes of a .msg file.

#include "mailstore/msg/MsgFormatError.h"
#include "mailstore/msg/PropertyBag.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace msg {

struct Message;

struct Attachment {
    PropertyBag props; // never holds 0x3701: the content lives in `data` or `embedded`
    QByteArray data;   // the content of an attachment by value
    // An embedded message; null for other attachments. Copies of an Attachment share it.
    std::shared_ptr<Message> embedded;

    // The long file name (0x3707), else the short one (0x3704); empty when neither is set.
    [[nodiscard]] QString fileName() const;
    [[nodiscard]] QString displayName() const; // 0x3001
    // 0x3705: 1 by value, 5 an embedded message; when absent 5 if `embedded` is set, else 1.
    [[nodiscard]] int method() const;
    // Sets the long file name; write() derives the short name, extension and display name.
    void setFileName(const QString &name);
};

// Display name 0x3001, address 0x3003, address type 0x3002 ("SMTP"), recipient type 0x0C15
// (1 To, 2 Cc, 3 Bcc), SMTP address 0x39FE.
struct Recipient {
    PropertyBag props;

    enum class Type { To = 1, Cc = 2, Bcc = 3 };
    // An SMTP recipient of that type; the display name is the address when empty.
    [[nodiscard]] static Recipient smtp(const QString &address, const QString &name = {},
                                        Type type = Type::To);
};

struct Message {
    PropertyBag props;
    QList<Recipient> recipients;
    QList<Attachment> attachments;

    // The message class, subject and plain-text body: empty when absent or not text. The setters
    // store Unicode.
    [[nodiscard]] QString messageClass() const { return props.string(tag::MessageClass); }
    [[nodiscard]] QString subject() const { return props.string(tag::Subject); }
    [[nodiscard]] QString body() const { return props.string(tag::Body); }
    void setMessageClass(const QString &text) { props.setString(tag::MessageClass, text); }
    void setSubject(const QString &text) { props.setString(tag::Subject, text); }
    void setBody(const QString &text) { props.setString(tag::Body, text); }
};

// Embedded messages nest at most this deep (a top-level message is level 0).
inline constexpr int MaxEmbeddingDepth = 32;

// Returns a complete .msg file (a compound file with the root class id MailMessageClsid). Besides
// the given properties it writes, only where absent: the message class "IPM.Note",
// PR_MESSAGE_FLAGS read (and has-attachments when there are any), PR_ATTACH_METHOD,
// PR_RENDERING_POSITION -1, PR_ATTACH_NUM, the attachment's short file name, extension and display
// name derived from the long file name, PR_ROWID, PR_RECIPIENT_TYPE To, address type "SMTP" and
// the SMTP address for recipients with an address, PR_OBJECT_TYPE and PR_DISPLAY_TYPE; and it
// always sets the Unicode bit in PR_STORE_SUPPORT_MASK, because strings are written as Unicode.
// Named properties of the message, its recipients, attachments and embedded messages share one
// mapping, ids from 0x8000 in order of first use. Throws MsgFormatError for a tagged id from
// 0x8000 on, a PropType outside the enumeration, embedded messages nested deeper than
// MaxEmbeddingDepth (or a cycle of them), more than 2048 recipients or attachments in one
// message, or more than 0x7FFF named properties. The output depends on the message alone, and
// write(read(write(m))) equals write(m): saving what was loaded never drifts.
[[nodiscard]] QByteArray write(const Message &message);

// Reads a .msg file, also one written by other tools (String8 and Unicode strings, any directory
// order, version 3 or 4 compound files). Skipped on reading: properties of types not in PropType,
// ids from 0x8000 that the named property mapping does not name, the content of storage
// attachments (method 6). Strings end at their first null character. The counts in the property
// stream headers are not trusted: recipients and attachments are the storages found. Throws
// MsgFormatError naming what is wrong for anything malformed or hostile: see readCompoundFile for
// the container, and here a missing or bad property stream (header, length), a property given
// twice, a value stream that is missing or whose size disagrees with its entry, a named property
// entry pointing outside the GUID or string stream, more than 2048 recipients or attachments in
// one message, embedded messages nested deeper than MaxEmbeddingDepth.
[[nodiscard]] Message read(const QByteArray &file);

} // namespace msg
