/*
 * Picks the transport that a profile's settings name, and sizes how far a receive pass reads
 * ahead.
 */
#include "mailstore/transport/Transport.h"

#include "mailstore/transport/PostOffice.h"

#include <QThread>

#include <algorithm>

namespace mailstore {

std::unique_ptr<Transport> makeSmtpImapTransport(const Profile &profile);

qsizetype lookaheadWindow(const Transport::Lookahead &ahead)
{
    // No lookahead gives 0; otherwise at least 2, so one thread gives 2 and eight give 8.
    return ahead ? std::max(2, QThread::idealThreadCount()) : 0;
}

std::unique_ptr<Transport> makeTransport(const Profile &profile)
{
    // Any kind other than PostOffice falls through to SMTP and IMAP.
    if (profile.transport.kind == TransportSettings::Kind::PostOffice) {
        if (profile.transport.postOffice.isEmpty())
            throw TransportError(QStringLiteral("The profile names no post office"));
        return std::make_unique<PostOffice>(profile.transport.postOffice, profile.address,
                                            profile.transport.maxMessageSize);
    }
    return makeSmtpImapTransport(profile);
}

} // namespace mailstore
