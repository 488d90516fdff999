#pragma once

#include "mailstore/core/Store.h"

#include <QStringList>

#include <functional>

namespace mailstore {

struct TransportSettings {
    enum class Kind { PostOffice, SmtpImap };
    static constexpr qint64 DefaultMaxMessageSize = 64 * 1024 * 1024;

    Kind kind = Kind::PostOffice;
    QString postOffice{};      // PostOffice: the shared directory
    QString smtpUrl{};         // SmtpImap: smtp:// or smtps:// URL
    QString imapUrl{};         // SmtpImap: imap:// or imaps:// URL
    QString user{};            // SmtpImap
    QString passwordCommand{}; // SmtpImap: prints the password; empty: the Secret Service has it.
                               // The password itself is never stored.
    // PostOffice: a message file larger than this (in bytes) is set aside unread. At least 1.
    qint64 maxMessageSize = DefaultMaxMessageSize;

    static constexpr int DefaultMaxMessagesPerMinute = 20;
    inline static const QString DefaultImapFolder = QStringLiteral("Quorvel");

    // SmtpImap: the folder of the IMAP account that holds the program's own messages; the rest
    // of the account is never touched. Printable ASCII without the IMAP wildcards and quotes.
    QString imapFolder = DefaultImapFolder;
    // SmtpImap: prints a fresh OAuth2 access token, run like the password command; with one the
    // login is OAuth2 (SASL XOAUTH2 or OAUTHBEARER) and no password is asked for.
    QString oauth2TokenCommand{};
    // SmtpImap with OAuth2: "xoauth2", "oauthbearer", or empty for what the server offers.
    QString oauth2Mechanism{};
    // SmtpImap: the GNOME Online Accounts account (its id) that gives the password or token.
    QString onlineAccount{};
    // SmtpImap: "http://host:port" or "socks5://host:port", used by every connection of the
    // transport; empty: straight to the servers, whatever the environment says.
    QString proxy{};
    // SmtpImap: at most this many messages leave in a minute; the rest wait in the Outbox.
    int maxMessagesPerMinute = DefaultMaxMessagesPerMinute;
};

// The calendar and address-book service over the profile's vdir folders (mailstore/dav/).
struct DavSettings {
    enum class Reach {
        Loopback, // only this computer (127.0.0.1), plain HTTP
        Network,  // every address of this computer, TLS only (certificate and key below)
    };
    inline static const QString DefaultUser = QStringLiteral("quorvel");

    // Whether the program runs the service while it runs.
    bool enabled = true;
    // The TCP port; 0 until one is chosen (a free one, saved at the service's first use).
    int port = 0;
    // The user name clients log in with; the password is kept in the Secret Service.
    QString user = DefaultUser;
    Reach reach = Reach::Loopback;
    // Network: PEM files of the service's certificate and private key.
    QString certificate{};
    QString key{};
};

// A mail profile: a directory with profile.ini (the account, the transport, the offline flag and
// the send/receive interval) and one store file per store, listed in profile.ini in order.
class Profile {
public:
    // $MAILSTORE_PROFILE when set, else <XDG data home>/Drumel/Mail/default.
    [[nodiscard]] static QString defaultDirectory();
    // Where a new profile in `profileDirectory` keeps its folders as files (a vdir store):
    // `<XDG data home>/Drumel/Folders/<the profile directory's name>`, or, when that is there
    // and not empty, the first of `<name>-2`, `<name>-3`, … that is missing or empty. Files
    // found there are never taken over: they may be another profile's or another program's.
    [[nodiscard]] static QString newFilesDirectory(const QString &profileDirectory);

    // Reads the profile in `directory`. Throws StoreError when there is none ("run mailstore
    // init") or profile.ini is unusable.
    [[nodiscard]] static Profile load(const QString &directory);
    // Makes the profile's first store, "Personal Folders" with the default folders, and lists
    // it; throws StoreError when it cannot.
    using StoreMaker = std::function<void(Profile &profile, const QString &displayName)>;
    // Makes a new profile with one store, "Personal Folders" (skPersonal) with the default
    // folders: a store file of its own unless `makeStore` makes another kind. Throws StoreError
    // when a profile exists there already or a setting is not valid.
    static Profile create(const QString &directory, const QString &address,
                          const QString &displayName, const TransportSettings &transport,
                          int intervalSeconds, bool offline, const StoreMaker &makeStore = {});
    // Whether `address` has the form local@domain (one "@", something on both sides, no white
    // space, no angle brackets or commas).
    [[nodiscard]] static bool isAddress(const QString &address);
    // Whether `name` may name the transport's own IMAP folder (see TransportSettings).
    [[nodiscard]] static bool isImapFolderName(const QString &name);
    // Checks the settings; throws StoreError naming the first that is wrong.
    static void validate(const QString &address, const TransportSettings &transport,
                         int intervalSeconds);

    // Writes profile.ini (atomically).
    void save() const;
    // Creates a store file in the profile and lists it. Returns its path.
    QString addStore(const QString &displayName, StoreKind kind, Store::Folders folders);

    [[nodiscard]] QStringList storePaths() const;

    QString directory;
    QString address;
    QString displayName;
    TransportSettings transport;
    int intervalSeconds = 60;
    bool offline = false;
    DavSettings dav;
    QStringList storeFiles; // relative to the directory
};

} // namespace mailstore
