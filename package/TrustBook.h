#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class TSyncForm;

// What the person and the share tokens decided about other computers' keys, beyond the pins of
// the profile's key book: the token sent to each reader of a package (so that only that reader's
// key receipt can pin its key), the tokens received from sharers (returned in this computer's
// receipts), the keys that key receipts returned, every No to a trust question, and when each
// address was last asked. One small JSON file beside user.uxm (TrustBookPath), private to its
// owner, read and written whole by each call: the calls are few and on the main thread only.
// Addresses are compared without regard to case; fingerprints and tokens are upper case.
//
// A file that cannot be read is taken as empty (nothing was decided: every key waits for its
// receipt or its question again); a write that fails throws Exception, so a decision is never
// taken as kept when it was not.
class TrustBook {
public:
    explicit TrustBook(QString path);

    // A fresh token for `reader` of `package`: 128 random bits as 32 hexadecimal digits, kept
    // as the one that reader's key receipt must return (a newer one replaces it). Throws.
    [[nodiscard]] QString makeToken(const QString &reader, const QString &package);
    // The token sent to `reader` for `package`; empty when none was.
    [[nodiscard]] QString sentToken(const QString &reader, const QString &package) const;

    // Keeps `token`, sent by `sharer` for `package` in an e-mail signed by `signer`. Throws.
    void keepToken(const QString &sharer, const QString &package, const QString &token,
                   const QString &signer);
    // The token `sharer` sent for `package` in an e-mail signed by `signer`; empty when none.
    [[nodiscard]] QString tokenFrom(const QString &sharer, const QString &package,
                                    const QString &signer) const;

    // The keys that key receipts of `reader` for `package` returned with the right token, in the
    // order they came; `key` is added when new. Returns the list after the addition. Throws.
    QStringList addReceiptKey(const QString &reader, const QString &package, const QString &key);

    // Whether the person said No to trusting `key` for `address` and `package` (empty `key`:
    // the unsigned share of `package`).
    [[nodiscard]] bool declined(const QString &address, const QString &key,
                                const QString &package) const;
    // Remembers that No, with its time. Throws.
    void decline(const QString &address, const QString &key, const QString &package,
                 const QDateTime &now);

    // Whether a trust question about `address` may be asked at `now`: none was asked about it in
    // the day before. A stranger's mail can then cost the person one question a day at most.
    [[nodiscard]] bool mayAsk(const QString &address, const QDateTime &now) const;
    // Notes that a question about `address` was asked at `now`. Throws.
    void asked(const QString &address, const QDateTime &now);

private:
    [[nodiscard]] QJsonObject load() const;
    void save(const QJsonObject &book) const;

    QString m_path;
};

// The trust book of the synchronisation `form`: "trust.json" beside its InboxDir.
[[nodiscard]] QString TrustBookPath(const TSyncForm &form);

// The secret that the sharer of a package sends each reader alone, in an e-mail of its own
// (TokenEmailBody), and that the reader's key receipt returns (see incoming/README.md).
inline const QString ShareTokenSubject = QStringLiteral("Quorvel Share Token");
// "Package: {dir}\r\nToken: {token}\r\n".
[[nodiscard]] QString TokenEmailBody(const QString &package, const QString &token);
// The value of the line "{name}: …" of a short e-mail body (receipts, tokens), trimmed; empty when
// the body has none, or more than one, or is longer than a few lines.
[[nodiscard]] QString BodyLine(const QString &body, const QString &name);
// Mails the short text e-mail `subject` with `body` to `to` alone, through the session's Drafts
// (deleted once sent, never filed in Sent Items): what key receipts and share tokens travel as.
// Throws Exception when the session fails.
void MailNote(TSyncForm &form, const QString &to, const QString &subject, const QString &body);

// Whether `text` is a token: 32 hexadecimal digits.
[[nodiscard]] bool IsShareToken(const QString &text);
