#pragma once

#include "mailstore/transport/Transport.h"

namespace mailstore {

// The embedded transport: a directory shared by the computers, one Maildir per address
// (<post office>/<address>/{tmp,new,cur}). Delivery writes into tmp/ and renames into new/, so a
// reader never sees half a message; pickup reads the own new/ and removes a file only after
// `accept` has committed its message.
//
// No single file in new/ stops the mail behind it. Pickup moves a file unread into the quarantine
// folder (<own mailbox>/quarantine, private to the owner) when it is a symbolic link, not a
// regular file, or larger than the limit; a message that failed MaxFailedAttempts times (`accept`
// threw, or the process ended while handling it) goes there too. Failures are counted per file
// in <own mailbox>/attempts before `accept` sees the message, so a crash counts as one. Each file
// set aside and each failure raises a TransportError that names the file and the reason, and goes
// to `problem`; pickup then goes on with the next file.
class PostOffice final : public Transport {
public:
    // Failed attempts after which a message is set aside rather than offered again. Three: a
    // process that is ended from outside while it decrypts a message (which takes a while)
    // must not cost that message its place as easily as one that the message itself ends.
    static constexpr int MaxFailedAttempts = 3;

    PostOffice(QString directory, QString ownAddress,
               qint64 maxMessageSize = TransportSettings::DefaultMaxMessageSize);

    void send(const QByteArray &mime, const QString &from, const QStringList &recipients) override;
    int receive(const std::function<bool(const QByteArray &raw)> &accept,
                const ProblemSink &problem, const Lookahead &ahead = {}) override;

    // The Maildir of an address (created on first use). Throws TransportError for an address
    // that cannot name one.
    [[nodiscard]] QString mailbox(const QString &address) const;
    // The directory the own mail arrives in (<own mailbox>/new), for a file-system watcher.
    [[nodiscard]] QString incomingDirectory() const;
    // Where the own files that pickup set aside are kept, under their names in new/ (a number is
    // appended to a name that is there already). It exists once something was set aside.
    [[nodiscard]] QString quarantineDirectory() const;

private:
    QString m_directory;
    QString m_ownAddress;
    qint64 m_maxMessageSize;
};

} // namespace mailstore
