#pragma once

#include "mailstore/transport/Transport.h"

namespace mailstore {

// SMTP for sending and IMAP for receiving, over libcurl, with TLS unless the URL plainly asks
// for none: smtps:// and imaps:// use TLS from the first byte, smtp:// and imap:// require
// STARTTLS, and only a URL ending in "?tls=none" ("smtp://127.0.0.1:2525/?tls=none") goes
// without (see curl::ServerUrl). Certificates are verified; every connection goes through the
// profile's proxy when it names one. The password (or OAuth2 token) comes from AccountLogin,
// once for the life of the transport until a server refuses it; it is never stored, logged or
// shown.
//
// The account is the person's own: every message sent carries the outer header
// "Quorvel-Mail: 1", and a receive pass moves the messages of INBOX that have it (found with
// UID SEARCH HEADER, among the UIDs that arrived since the last pass) into the profile's IMAP
// folder (created when missing) with UID MOVE, or UID COPY and UID EXPUNGE of exactly those UIDs.
// Only there are messages fetched (which marks them \Seen), offered oldest first, and marked
// \Deleted and expunged once `accept` has committed them. Nothing else in the account is read,
// flagged or removed. A message that `accept` fails for twice, or that was being handed over
// when the process ended before, is set aside: flagged in the program's folder, reported to
// `problem`, and passed by until a person clears the flag. INBOX's UIDVALIDITY and last UID
// searched, and the attempts per message, are kept in the profile (imap-state.json).
//
// Sending keeps to the profile's messages a minute and throws TransportDeferred when the limit is
// reached or the server refuses for now (4xx: waits 1 minute, doubling up to 30, until a message
// goes through). Throws TransportError for an unusable URL, proxy or folder name.
[[nodiscard]] std::unique_ptr<Transport> makeSmtpImapTransport(const Profile &profile);

} // namespace mailstore
