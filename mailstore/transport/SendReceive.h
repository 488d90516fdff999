#pragma once

#include "mailstore/transport/Transport.h"

namespace mailstore {

class MailKeys;

struct PassReport {
    int sent = 0;
    int encrypted = 0; // of those sent
    int received = 0;
    int duplicates = 0; // mail that had arrived before (recognised by its Message-ID)
    bool offline = false;
    // More to do later: messages the send limit or a temporary refusal held back. The runner
    // asks for another pass after this many seconds (0: nothing waits).
    int retryAfterSeconds = 0;
    QString waiting; // why, for the log: not an error
    QStringList errors;

    [[nodiscard]] bool ok() const { return errors.isEmpty(); }
    // "sent 2 (1 encrypted), received 1" (and ", 1 already there", "; offline"), then the
    // errors.
    [[nodiscard]] QString summary() const;
};

enum class Direction { Send = 1, Receive = 2, Both = 3 };

// One pass of send and receive for a profile over its store (the one with the Outbox, Sent
// Items and Inbox):
// - every message in the Outbox is delivered to its recipients, signed with the profile's key
//   and encrypted when `keys` knows every recipient's key (see MailKeys), then filed in Sent Items
//   (or discarded when it asks for that); a message that cannot be delivered stays in the Outbox;
//   passes over one profile's Outbox, in this process or another, take turns, so each message
//   leaves once;
// - new mail is opened (decrypted, its signature checked, an Autocrypt key recorded) and filed
//   into the Inbox once, however often it is offered, with who signed it in
//   SignerFingerprintProperty and SignerAddressProperty; a message the transport sets aside or
//   cannot take now is named in the errors and not counted as received.
// Without `keys` (measurements, and tests of the MIME form) mail leaves and is stored as it is,
// unsigned, and nothing that arrives counts as signed. Offline, nothing moves. Never throws: what
// failed is in the report, and everything stays where it was for the next pass.
[[nodiscard]] PassReport runSendReceive(const Profile &profile, Store &store, Transport &transport,
                                        MailKeys *keys, Direction direction = Direction::Both);

} // namespace mailstore
