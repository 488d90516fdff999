/*
 * Keeps the person's trust decisions as one JSON object on disk, in five sections: "sent",
 * "received", "receipts", "declined" and "asked". Each reading call loads the whole file and looks
 * up one entry. Each changing call loads the whole file, changes one section and saves the whole
 * object back through an atomic replacement. Entry names join a lower-cased address with the
 * package, and with upper-cased keys or signers, by TAB. The free functions name the book's file,
 * build and parse the short token and receipt e-mails, send them, and check a token's shape.
 */
#include "package/TrustBook.h"

#include "messaging/Codes.h"
#include "package/SyncForm.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

namespace {

// A book far larger than any real one is not read: the file is the program's own.
constexpr qint64 LargestBook = 4 * 1024 * 1024;

QString lower(const QString &address)
{
    return address.trimmed().toLower();
}

// One entry's key in an object of the book: the parts joined by TAB, which no address, package
// name, fingerprint or token holds.
QString entry(std::initializer_list<QString> parts)
{
    // A part that is empty still takes its place: ("a", "") gives "a" followed by a TAB.
    QStringList p;
    for (const QString &part : parts)
        p << part;
    return p.join(u'\t');
}

} // namespace

TrustBook::TrustBook(QString path) : m_path(std::move(path)) {}

QJsonObject TrustBook::load() const
{
    // A missing file, a link, a FIFO or a file over 4 MiB all give nullopt here, so the book reads
    // as empty.
    const std::optional<QByteArray> text = readRegularFile(m_path, LargestBook);
    if (!text)
        return {};
    // Malformed JSON, or a top-level array, also gives an empty object, so every lookup then finds
    // nothing.
    return QJsonDocument::fromJson(*text).object();
}

void TrustBook::save(const QJsonObject &book) const
{
    // The default Durability::Synced is used, so a kept decision survives a power loss once this
    // returns.
    if (!writeFileAtomically(m_path, QJsonDocument(book).toJson(QJsonDocument::Compact)))
        throw Exception(QStringLiteral("The trust book %1 cannot be written").arg(m_path));
}

QString TrustBook::makeToken(const QString &reader, const QString &package)
{
    // 4 words of 32 bits give 16 bytes, 128 bits, which toHex turns into 32 digits.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QString token =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex())
            .toUpper();
    QJsonObject book = load();
    QJsonObject sent = book.value(u"sent").toObject();
    // Inserting under the same reader and package replaces the earlier token, so only the newest
    // one is returned by sentToken.
    sent.insert(entry({lower(reader), package}), token);
    book.insert(u"sent", sent);
    save(book);
    return token;
}

QString TrustBook::sentToken(const QString &reader, const QString &package) const
{
    // The reader's case does not matter, but the package must match exactly.
    return load().value(u"sent").toObject().value(entry({lower(reader), package})).toString();
}

void TrustBook::keepToken(const QString &sharer, const QString &package, const QString &token,
                          const QString &signer)
{
    QJsonObject book = load();
    QJsonObject received = book.value(u"received").toObject();
    // Upper-casing the signer here and in tokenFrom lets either case of a fingerprint find the
    // entry; an empty signer still makes its own entry.
    received.insert(entry({lower(sharer), package, signer.toUpper()}), token.toUpper());
    book.insert(u"received", received);
    save(book);
}

QString TrustBook::tokenFrom(const QString &sharer, const QString &package,
                             const QString &signer) const
{
    return load()
        .value(u"received")
        .toObject()
        .value(entry({lower(sharer), package, signer.toUpper()}))
        .toString();
}

QStringList TrustBook::addReceiptKey(const QString &reader, const QString &package,
                                     const QString &key)
{
    QJsonObject book = load();
    QJsonObject receipts = book.value(u"receipts").toObject();
    const QString name = entry({lower(reader), package});
    // A missing entry gives an empty list, so the first receipt starts the list.
    QStringList keys = receipts.value(name).toVariant().toStringList();
    // The file is written only when the key is new. With ["AB"] stored, key "ab" finds "AB",
    // nothing is saved, and ["AB"] is returned.
    if (!keys.contains(key.toUpper())) {
        keys << key.toUpper();
        receipts.insert(name, QJsonArray::fromStringList(keys));
        book.insert(u"receipts", receipts);
        save(book);
    }
    return keys;
}

bool TrustBook::declined(const QString &address, const QString &key, const QString &package) const
{
    // Only the entry's presence counts; the time that decline stored is not read.
    return load()
        .value(u"declined")
        .toObject()
        .contains(entry({lower(address), key.toUpper(), package}));
}

void TrustBook::decline(const QString &address, const QString &key, const QString &package,
                        const QDateTime &now)
{
    QJsonObject book = load();
    QJsonObject declined = book.value(u"declined").toObject();
    // The time is kept in UTC in ISO form, whatever time zone `now` has.
    declined.insert(entry({lower(address), key.toUpper(), package}),
                    now.toUTC().toString(Qt::ISODate));
    book.insert(u"declined", declined);
    save(book);
}

bool TrustBook::mayAsk(const QString &address, const QDateTime &now) const
{
    // Keyed by the address alone, so one question about any package blocks every other package for
    // that address. A missing or unreadable time gives an invalid QDateTime, which allows the
    // question.
    const QDateTime last = QDateTime::fromString(
        load().value(u"asked").toObject().value(lower(address)).toString(), Qt::ISODate);
    // A time ahead of now (a clock set back) counts as just now.
    return !last.isValid() || (last <= now && last.secsTo(now) >= 24 * 60 * 60);
}

void TrustBook::asked(const QString &address, const QDateTime &now)
{
    QJsonObject book = load();
    QJsonObject asked = book.value(u"asked").toObject();
    // The newest time replaces the earlier one.
    asked.insert(lower(address), now.toUTC().toString(Qt::ISODate));
    book.insert(u"asked", asked);
    save(book);
}

QString TrustBookPath(const TSyncForm &form)
{
    // cleanPath folds the "..": an InboxDir of "/a/b/inbox" gives "/a/b/trust.json".
    return QDir::cleanPath(form.InboxDir + QStringLiteral("/../trust.json"));
}

QString TokenEmailBody(const QString &package, const QString &token)
{
    // CRLF line ends; BodyLine splits on LF and trims, so the CR does not reach a value.
    return QStringLiteral("Package: %1\r\nToken: %2\r\n").arg(package, token);
}

void MailNote(TSyncForm &form, const QString &to, const QString &subject, const QString &body)
{
    // The note is made in the Drafts folder, and SetDeleteAfterSubmit keeps it out of the sent
    // folder after Send.
    const ComPtr<IRDOMail> mail =
        form.RSession->GetDefaultFolder(olFolderDrafts)->Items()->Add(NoteMessageClass);
    mail->SetDeleteAfterSubmit(true);
    (void)mail->Recipients()->Add(to);
    (void)mail->Recipients()->ResolveAll();
    mail->SetSubject(subject);
    mail->SetBody(body);
    mail->Send();
}

QString BodyLine(const QString &body, const QString &name)
{
    constexpr qsizetype LongestBody = 1024;
    // A body over 1024 characters is refused before any splitting, so a long mail costs no work.
    if (body.size() > LongestBody)
        return {};
    const QString prefix = name + QStringLiteral(":");
    QString found;
    int count = 0;
    for (const QString &line : body.split(u'\n')) {
        const QString l = line.trimmed();
        // The prefix match is case-sensitive and made after trimming. "Token: X" gives "X", but
        // two "Token:" lines give empty.
        if (l.startsWith(prefix)) {
            found = l.mid(prefix.size()).trimmed();
            ++count;
        }
    }
    return count == 1 ? found : QString();
}

bool IsShareToken(const QString &text)
{
    // Either case of hexadecimal digit is accepted, so a lower-cased copy of an upper-case token
    // still passes.
    if (text.size() != 32)
        return false;
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}
