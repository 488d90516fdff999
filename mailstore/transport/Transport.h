#pragma once

#include "mailstore/core/Profile.h"

#include <chrono>
#include <functional>
#include <memory>

namespace mailstore {

// A failed delivery or pickup: a server that cannot be reached, a refused login, a drop that
// cannot be written. The message says what and where, never a password.
class TransportError : public StoreError {
public:
    using StoreError::StoreError;
};

// A delivery that must wait: the profile's send limit is reached, or the server refused for
// now (an SMTP 4xx reply). Nothing is lost: the message stays where it was, and the caller
// tries again after `retryAfter`.
class TransportDeferred : public TransportError {
public:
    TransportDeferred(const QString &message, std::chrono::seconds retryAfter)
        : TransportError(message), m_retryAfter(retryAfter)
    {
    }
    [[nodiscard]] std::chrono::seconds retryAfter() const { return m_retryAfter; }

private:
    std::chrono::seconds m_retryAfter;
};

// How mail leaves and arrives for one profile.
class Transport {
public:
    virtual ~Transport() = default;

    // Delivers one RFC 5322 message to every address in `recipients` (the envelope; Bcc
    // recipients are only here). Returns when every recipient has it; throws TransportError
    // otherwise (some recipients may have it already: receivers recognise a repeat by its
    // Message-ID), TransportDeferred when it must wait (nothing was sent then).
    virtual void send(const QByteArray &mime, const QString &from,
                      const QStringList &recipients) = 0;

    // Told of a message that a pickup could not take, in a sentence for the user that names the
    // message and says why: one set aside unread, or one that `accept` failed for.
    using ProblemSink = std::function<void(const QString &text)>;

    // Told of messages that `accept` is about to be handed, in the order they will be, before
    // it is: so that their costly opening may start on other threads ahead of time. A hint
    // only: a message told of may yet not be offered (a pickup beside this one took it), and
    // each message is still handed to `accept` whole.
    using Lookahead = std::function<void(const QByteArray &raw)>;

    // Hands each new message to `accept`, oldest first. `accept` returns once the message is
    // committed to the store (true) or known already (true), and only then does the message
    // leave the drop or the server; a crash in between means it is offered again. A transport
    // that goes on past a message it cannot take tells `problem` about it (the post office
    // does); one that stops lets the exception through. Returns the number of messages
    // accepted. Throws TransportError when the drop or server fails; what was accepted before
    // stays accepted. A transport that can read ahead tells `ahead` (when set) of the next few.
    virtual int receive(const std::function<bool(const QByteArray &raw)> &accept,
                        const ProblemSink &problem, const Lookahead &ahead = {}) = 0;
};

// How far a transport reads ahead for a Lookahead: up to this many messages from the one offered
// next (as many as can be opened side by side while one is filed; none without a lookahead), and
// no further while those read and not yet offered hold LookaheadBytes or more, since a stranger's
// messages may each be as large as the profile allows.
[[nodiscard]] qsizetype lookaheadWindow(const Transport::Lookahead &ahead);
inline constexpr qint64 LookaheadBytes = 64 * 1024 * 1024;

// The transport that the profile names. Throws TransportError for an unusable setting.
[[nodiscard]] std::unique_ptr<Transport> makeTransport(const Profile &profile);

// Checks that `address` can name a mailbox: local@domain, no path separators, no white space,
// no leading dot. Throws TransportError otherwise (an address never becomes a path unchecked).
void checkMailboxAddress(const QString &address);

} // namespace mailstore
