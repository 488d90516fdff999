#pragma once

#include "mailstore/transport/Transport.h"

namespace mailstore {

// SMTP for sending and IMAP for receiving, over libcurl, with TLS unless the URL plainly asks
// for none: smtps:// and imaps:// use TLS from the first byte, smtp:// and imap:// require
// STARTTLS, and only a URL ending in "?tls=none" ("smtp://127.0.0.1:2525/?tls=none") goes
// without (see curl::ServerUrl). Certificates are verified. The password comes from the
// profile's password command, or from the Secret Service when there is none, once for the life
// of the transport; it is never stored, logged or shown. Receiving takes every message of the
// IMAP INBOX that is not marked \Deleted, oldest first, and marks and expunges one only after
// `accept` has committed it. Throws TransportError for an unusable URL.
[[nodiscard]] std::unique_ptr<Transport> makeSmtpImapTransport(const Profile &profile);

} // namespace mailstore
