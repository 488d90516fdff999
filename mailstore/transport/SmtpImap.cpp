#include "mailstore/transport/SmtpImap.h"

namespace mailstore {

std::unique_ptr<Transport> makeSmtpImapTransport(const Profile &)
{
    throw TransportError(QStringLiteral("SMTP and IMAP are not available in this build yet"));
}

} // namespace mailstore
