#pragma once

#include "mailstore/transport/Transport.h"

namespace mailstore {

// The embedded transport: a directory shared by the computers, one Maildir per address
// (<post office>/<address>/{tmp,new,cur}). Delivery writes into tmp/ and renames into new/, so a
// reader never sees half a message; pickup reads the own new/ and removes a file only after
// `accept` has committed its message.
class PostOffice final : public Transport {
public:
    PostOffice(QString directory, QString ownAddress);

    void send(const QByteArray &mime, const QString &from, const QStringList &recipients) override;
    int receive(const std::function<bool(const QByteArray &raw)> &accept) override;

    // The Maildir of an address (created on first use). Throws TransportError for an address
    // that cannot name one.
    [[nodiscard]] QString mailbox(const QString &address) const;
    // The directory the own mail arrives in (<own mailbox>/new), for a file-system watcher.
    [[nodiscard]] QString incomingDirectory() const;

private:
    QString m_directory;
    QString m_ownAddress;
};

} // namespace mailstore
