#pragma once

// A GnuPG home of a test's own, for GnuPG as the other side: a peer who protects and opens
// mail with gpg, or the home an older profile kept its keys in. Ends its gpg-agent when it goes.

#include "support/ToolRunner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

class GnupgHome {
public:
    using Run = tools::Result;

    // The home `home`, made (mode 0700) when missing.
    explicit GnupgHome(QString home) : m_home(std::move(home))
    {
        QDir().mkpath(m_home);
        QFile::setPermissions(m_home, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    }
    ~GnupgHome()
    {
        QProcess::execute(QStringLiteral("gpgconf"),
                          {QStringLiteral("--homedir"), m_home, QStringLiteral("--kill"),
                           QStringLiteral("gpg-agent")});
    }
    GnupgHome(const GnupgHome &) = delete;
    GnupgHome &operator=(const GnupgHome &) = delete;

    [[nodiscard]] const QString &home() const { return m_home; }

    // gpg in this home, unattended and without a passphrase, `input` on its standard input.
    Run gpg(const QStringList &args, const QByteArray &input = {}) const
    {
        return tools::run(QStringLiteral("gpg"),
                          QStringList{QStringLiteral("--homedir"), m_home,
                                      QStringLiteral("--batch"), QStringLiteral("--no-tty"),
                                      QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                                      QStringLiteral("--passphrase"), QString(),
                                      QStringLiteral("--trust-model"), QStringLiteral("always")} +
                              args,
                          QString(), QProcessEnvironment::systemEnvironment(), input);
    }

    // Makes a key pair for `address` as the profiles' own are (Ed25519 signing primary key,
    // Cv25519 encryption subkey, no passphrase, no expiry) and returns its fingerprint; empty
    // when gpg failed.
    QString makeKey(const QString &address) const
    {
        if (gpg({QStringLiteral("--quick-gen-key"), address, QStringLiteral("ed25519"),
                 QStringLiteral("sign,cert"), QStringLiteral("never")})
                .exitCode != 0)
            return {};
        const QString fingerprint = fingerprintOf(address);
        if (fingerprint.isEmpty() ||
            gpg({QStringLiteral("--quick-add-key"), fingerprint, QStringLiteral("cv25519"),
                 QStringLiteral("encr"), QStringLiteral("never")})
                    .exitCode != 0)
            return {};
        return fingerprint;
    }

    // The fingerprint of the first key with a user id of `address`; empty when none.
    [[nodiscard]] QString fingerprintOf(const QString &address) const
    {
        const QByteArray listing =
            gpg({QStringLiteral("--with-colons"), QStringLiteral("--list-keys"), address}).out;
        const qsizetype at = listing.indexOf("\nfpr:");
        return at < 0 ? QString()
                      : QString::fromLatin1(
                            listing.mid(at + 1).split('\n').first().split(':').value(9));
    }

    // Imports `keys` (public or secret, binary or armored); returns whether gpg took them.
    bool import(const QByteArray &keys) const
    {
        return gpg({QStringLiteral("--import")}, keys).exitCode == 0;
    }

private:
    QString m_home;
};
