#pragma once

// Where the password of a mail account comes from. It is never written anywhere: not to
// profile.ini, not to a log, not into a message.

#include "mailstore/transport/Transport.h"

#include <chrono>

namespace mailstore {

// Runs the user's own password command with /bin/sh -c (like msmtp's passwordeval) and returns
// the first line it prints, without its line end. Throws TransportError when the command fails
// (the message gives its exit status, never its output), prints nothing or runs longer than
// `timeout` (then it is killed with everything it started).
[[nodiscard]] QByteArray
runPasswordCommand(const QString &command,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The service name under which passwords are kept in the Secret Service.
inline const QString SecretServiceName = QStringLiteral("Quorvel mail");

// Reads the password stored in the Secret Service (through QtKeychain) under `service` and `key`.
// Waits in an event loop, so it needs a QCoreApplication. Throws TransportError when no Secret
// Service is reachable, it holds no such password or it does not answer within `timeout`.
[[nodiscard]] QByteArray
readSecretServicePassword(const QString &service, const QString &key,
                          std::chrono::milliseconds timeout = std::chrono::minutes(2));

// The password of one mail account: from `command` when there is one, else from the Secret
// Service under SecretServiceName and `secretServiceKey`. Asked for once, then kept in memory
// for the life of this object (and wiped when it ends or is forgotten).
class AccountPassword {
public:
    AccountPassword(QString command, QString secretServiceKey);
    ~AccountPassword();
    AccountPassword(const AccountPassword &) = delete;
    AccountPassword &operator=(const AccountPassword &) = delete;

    // The password. Throws TransportError when it cannot be had.
    [[nodiscard]] QByteArray get();
    // Forgets it, so that the next get() asks again (after a server refused it).
    void forget();

private:
    QString m_command;
    QString m_secretServiceKey;
    QByteArray m_cached;
};

} // namespace mailstore
