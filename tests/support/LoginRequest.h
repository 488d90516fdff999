#pragma once

// One request of the SMTP/IMAP transport whose outcome tells whether its login worked, for the
// login tests against MailServers: over SMTP a short message from Anna to Ben, over IMAP a
// receive pass that takes nothing (the INBOX is left as it is).

#include "mailstore/transport/Transport.h"
#include "support/MailServers.h"

#include <QUuid>

namespace mailservers {

enum class Over { Smtp, Imap };

// The error of the request, or nothing when it went through.
[[nodiscard]] inline QString loginRequest(mailstore::Transport &transport, Over over)
{
    try {
        if (over == Over::Smtp) {
            const QByteArray id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
            transport.send("From: anna@quorvel.test\r\nTo: ben@quorvel.test\r\nSubject: Login\r\n"
                           "Message-ID: <" +
                               id + "@quorvel.test>\r\n\r\nHello.\r\n",
                           QStringLiteral("anna@quorvel.test"),
                           {QStringLiteral("ben@quorvel.test")});
        } else if (const int taken = transport.receive([](const QByteArray &) { return false; },
                                                       [](const QString &) {});
                   taken != 0) {
            return QStringLiteral("took %1 messages it was not given").arg(taken);
        }
    } catch (const mailstore::TransportError &e) {
        return e.message();
    }
    return {};
}

// The server a request over `over` goes to, as the transport's messages name it.
[[nodiscard]] inline QString serverOf(const MailServers &servers, Over over)
{
    return over == Over::Smtp ? MailServers::url("smtp", servers.smtpPort())
                              : MailServers::url("imap", servers.imapPort());
}

} // namespace mailservers

Q_DECLARE_METATYPE(mailservers::Over)
