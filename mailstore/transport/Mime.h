#pragma once

#include "mailstore/core/Store.h"

namespace mailstore::Mime {

struct Mailbox {
    QString name;
    QString address;
};

// The RFC 5322 form of a message, as it leaves this computer: From, To and Cc (Bcc recipients
// only travel in the envelope), Subject, Date, Message-ID, a text/plain UTF-8 body and each
// attachment as base64 under its file name, lines ending in CR LF. Named properties (such as the
// system's "Drumel" mark) do not travel.
[[nodiscard]] QByteArray compose(const MessageData &message, const Mailbox &from,
                                 const QString &messageId, const QDateTime &date);

// A fresh, globally unique Message-ID ("<…@host>") for a message sent from `address`.
[[nodiscard]] QString newMessageId(const QString &address);

struct Received {
    MessageData message; // class IPM.Note; no id or folder yet
    QString messageId;   // empty when the mail has none
};

// Reads mail that arrived from outside into a message: subject, plain-text body, sender
// ("SenderName", "SenderEmailAddress"), To and Cc recipients, attachments with their file names
// (reduced to a bare name: no directory part survives) and the sent and received times
// ("SentTime", "ReceivedTime"). Never throws and never drops mail: what cannot be read becomes
// a message "(unreadable message)" that carries the raw bytes as the attachment "message.eml".
[[nodiscard]] Received parse(const QByteArray &raw, const QDateTime &receivedAt);

// A file name from outside reduced to a safe bare name: the part after the last "/" or "\",
// without control characters, never "", "." or ".."; "attachment" when nothing is left.
[[nodiscard]] QString safeFileName(const QString &name);

} // namespace mailstore::Mime
