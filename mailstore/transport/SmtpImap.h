#pragma once

#include "mailstore/transport/Transport.h"

namespace mailstore {

// SMTP for sending and IMAP for receiving, over libcurl, with TLS unless the URL plainly asks
// for none. The password comes from the profile's password command (or the Secret Service) when
// needed and is never stored, logged or shown.
[[nodiscard]] std::unique_ptr<Transport> makeSmtpImapTransport(const Profile &profile);

} // namespace mailstore
