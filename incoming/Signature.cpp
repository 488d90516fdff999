#include "incoming/Signature.h"

#include "incoming/SenderRecords.h"
#include "messaging/Codes.h"
#include "messaging/SendReceive.h"
#include "package/PackageInfo.h"
#include "package/PartList.h"
#include "package/TrustBook.h"
#include "platform/NoFollow.h"
#include "platform/ShownText.h"
#include "tree/SharingList.h"

#include <algorithm>
#include <functional>

namespace {

// Whether `address` is on the sharing list of the local folder `folderId` (empty: none).
bool sharedWith(TSyncForm &form, const QString &folderId, const QString &address)
{
    if (folderId.isEmpty())
        return false;
    try {
        const QList<TSharedUser> users = form.sharing.read(folderId);
        return std::any_of(users.begin(), users.end(), [&address](const TSharedUser &u) {
            return u.Email.compare(address, Qt::CaseInsensitive) == 0;
        });
    } catch (const Exception &) {
        LoggedWhenRaised();
        return false; // a list that cannot be read trusts nobody
    }
}

// The name of the local folder that package `dir` maps to, as a question shows it; the package
// name when none opens.
QString folderNameOf(TSyncForm &form, const QString &dir)
{
    const auto [folderId, storeId] = form.exportMap.folderOf(dir);
    try {
        if (!folderId.isEmpty())
            return form.RSession->GetFolderFromID(folderId, storeId)->Name();
    } catch (const Exception &) {
        LoggedWhenRaised();
    }
    return dir;
}

// Asks the person `question` about trusting `key` for `address` and package `dir`, unless a No to
// it is kept or a question about `address` was asked within the day. Returns whether the person
// said Yes; a No is kept. `why` names the question in the log when it is not asked.
bool askTrust(TSyncForm &form, const QString &address, const QString &key, const QString &dir,
              const QString &question)
{
    TrustBook book(TrustBookPath(form));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (book.declined(address, key, dir)) {
        NoteInLog(QStringLiteral("The key %1 of \"%2\" is not trusted for package %3: the person "
                                 "said No to it before")
                      .arg(ShownFingerprint(key), address, dir));
        return false;
    }
    if (!book.mayAsk(address, now)) {
        NoteInLog(QStringLiteral("The key %1 of \"%2\" is not trusted for package %3 yet: a "
                                 "question about \"%2\" was asked within the day")
                      .arg(ShownFingerprint(key), address, dir));
        return false;
    }
    book.asked(address, now);
    if (form.askYesNo(question))
        return true;
    book.decline(address, key, dir, now);
    return false;
}

// The question about a key that nothing but the person can vouch for.
QString trustItQuestion(TSyncForm &form, const QString &address, const QString &key,
                        const QString &dir)
{
    return QStringLiteral("%1 signs with the key %2. Trust it for \"%3\"?")
        .arg(ShownText(address), ShownFingerprint(key), ShownText(folderNameOf(form, dir)));
}

} // namespace

QString SignerRecord(const TSyncForm &form, const QString &dir)
{
    return form.InboxDir + SendersDir + dir + QStringLiteral(".signer");
}

QString PackageSigner(const TSyncForm &form, const QString &dir)
{
    constexpr qint64 Longest = 64;
    const std::optional<QByteArray> text = readRegularFile(SignerRecord(form, dir), Longest);
    return text ? QString::fromLatin1(text->trimmed()) : QString();
}

QString ShownFingerprint(const QString &fingerprint)
{
    return fingerprint.isEmpty() ? QStringLiteral("none") : GroupedFingerprint(fingerprint);
}

QString CheckSigner(TSyncForm &form, IRDOMail &mail, const QString &sender)
{
    const QString signer = mail.SignerFingerprint();
    const QString boundTo = mail.SignerAddress();
    if (!signer.isEmpty() && boundTo.compare(sender, Qt::CaseInsensitive) != 0)
        throw SignatureRefused(
            QStringLiteral("An update e-mail from \"%1\" is refused: it is signed by the key %2 "
                           "of \"%3\"")
                .arg(sender, ShownFingerprint(signer), boundTo));
    const QString pinned = form.RSession->PinnedKey(sender);
    if (!pinned.isEmpty()) {
        if (signer == pinned)
            return signer;
        if (signer.isEmpty())
            throw SignatureRefused(
                QStringLiteral("An update e-mail from \"%1\" is refused: it is not signed, and "
                               "\"%1\" signs with the key %2 (signed by: %3)")
                    .arg(sender, ShownFingerprint(pinned), ShownFingerprint(signer)));
        throw SignatureRefused(
            QStringLiteral("An update e-mail from \"%1\" is refused: it is signed by the key %2, "
                           "not by the key %3 pinned to \"%1\" (a new key counts once its key "
                           "receipt returns the share's token, or a person pins it)")
                .arg(sender, ShownFingerprint(signer), ShownFingerprint(pinned)));
    }
    if (signer.isEmpty()) {
        if (form.aFormStorage.readString(u"AcceptUnsignedPackages") == u"True")
            return {};
        throw SignatureRefused(
            QStringLiteral("An update e-mail from \"%1\" is refused: it is not signed (signed "
                           "by: none; pinned key: none), and AcceptUnsignedPackages is off")
                .arg(sender));
    }
    return signer;
}

bool TrustSigner(TSyncForm &form, const QString &dir, const QString &sender, const QString &signer)
{
    if (signer.isEmpty())
        return true;
    const QString pinned = form.RSession->PinnedKey(sender);
    if (!pinned.isEmpty()) {
        if (pinned != signer) {
            NoteInLog(QStringLiteral("Package %1 from \"%2\" is dropped: it is signed by the key "
                                     "%3, not by the key %4 pinned to \"%2\"")
                          .arg(dir, sender, ShownFingerprint(signer), ShownFingerprint(pinned)));
            return false;
        }
        if (form.RSession->PinSource(sender) != PinnedEarlier)
            return true;
        // Pinned before anyone could tell a receipt's pin from mail's: the person decides once.
        if (!askTrust(form, sender, signer, dir, trustItQuestion(form, sender, signer, dir)))
            return false;
        form.RSession->PinKey(sender, signer, PinnedByPerson);
        return true;
    }
    const QString folderId = form.exportMap.folderOf(dir).folderId;
    if (folderId.isEmpty() || !sharedWith(form, folderId, sender))
        return true; // a new share's acceptance decides; an unlisted sender gets no rights
    if (!TrustBook(TrustBookPath(form)).sentToken(sender, dir).isEmpty()) {
        NoteInLog(QStringLiteral("Package %1 from \"%2\" is dropped: no key is pinned to \"%2\" "
                                 "yet, and its key receipt has not returned the token it was sent "
                                 "(signed by: %3)")
                      .arg(dir, sender, ShownFingerprint(signer)));
        return false;
    }
    // A share made before tokens were sent: the person decides once.
    if (!askTrust(form, sender, signer, dir, trustItQuestion(form, sender, signer, dir)))
        return false;
    form.RSession->PinKey(sender, signer, PinnedByPerson);
    NoteInLog(QStringLiteral("The key %1 is now pinned to \"%2\": the person trusted it for "
                             "package %3")
                  .arg(ShownFingerprint(signer), sender, dir));
    return true;
}

void SendKeyReceipt(TSyncForm &form, const QString &sharer, const QString &dir)
{
    try {
        const QString pinned = form.RSession->PinnedKey(sharer);
        const QString token = pinned.isEmpty()
                                  ? QString()
                                  : TrustBook(TrustBookPath(form)).tokenFrom(sharer, dir, pinned);
        if (token.isEmpty())
            return; // the token's e-mail sends it
        MailNote(form, sharer, KeyReceiptSubject,
                 QStringLiteral("Package: %1\r\nKey: %2\r\nToken: %3\r\n")
                     .arg(dir, form.RSession->OwnKeyFingerprint(), token));
        StartSendReceive();
    } catch (const Exception &) {
        LoggedWhenRaised();
        // The sharer keeps refusing this computer's packages until a receipt arrives; the next
        // token it sends brings another try.
    }
}

namespace {

// A key receipt or a share token as it arrived: who sent it, which key signed it, its package.
struct Note {
    QString sender;
    QString signer;
    QString signerAddress;
    QString body;
    QString dir;

    explicit Note(IRDOMail &mail)
        : sender(mail.SenderEmailAddress()), signer(mail.SignerFingerprint()),
          signerAddress(mail.SignerAddress()), body(mail.Body()),
          dir(BodyLine(body, QStringLiteral("Package")))
    {
    }
    // Signed by a key bound to its From address.
    [[nodiscard]] bool signedBySender() const
    {
        return !signer.isEmpty() && signerAddress.compare(sender, Qt::CaseInsensitive) == 0;
    }
};

// Whether `mail` has `subject`. One that a transport delivered as a short text e-mail (no
// attachments) is read and handed to `act`, then deleted; when `act` throws Exception (the session
// or the trust book failed) it stays for the next poll. Anything else of that subject (written
// into the inbox by something else) is left alone.
bool takeNote(IRDOMail &mail, const QString &subject, const std::function<void(const Note &)> &act)
{
    if (mail.Subject() != subject)
        return false;
    if (mail.NamedProperty(DeliveredProperty) != u"True" || mail.Attachments()->Count() != 0)
        return true;
    try {
        act(Note(mail));
    } catch (const Exception &) {
        LoggedWhenRaised();
        return true;
    }
    mail.Delete(dfHardDelete);
    return true;
}

// The key of a receipt of `reader` for `dir` that returned the right token: pinned when it is the
// first, asked about when the reader is pinned to another, or when another key came with the same
// token before.
void trustReceiptKey(TSyncForm &form, const QString &reader, const QString &dir, const QString &key)
{
    const QStringList keys = TrustBook(TrustBookPath(form)).addReceiptKey(reader, dir, key);
    const QString pinned = form.RSession->PinnedKey(reader);
    if (keys.size() > 1) {
        // The token reached two keys: at most one of them is the reader's. Neither stays pinned
        // on a receipt's word.
        if (!pinned.isEmpty() && keys.contains(pinned) &&
            form.RSession->PinSource(reader) == PinnedByReceipt)
            form.RSession->UnpinKey(reader);
        QStringList shown;
        for (const QString &k : keys)
            shown << ShownFingerprint(k);
        NoteInLog(QStringLiteral("Key receipts of \"%1\" for package %2 returned its token with "
                                 "different keys (%3): none of them is pinned on their word")
                      .arg(reader, dir, shown.join(QStringLiteral(", "))));
        if (form.RSession->PinnedKey(reader).isEmpty() &&
            askTrust(form, reader, key, dir,
                     QStringLiteral("Two key receipts of %1 for \"%2\" returned its token with "
                                    "different keys: %3. Trust the key %4?")
                         .arg(ShownText(reader), ShownText(folderNameOf(form, dir)),
                              shown.join(QStringLiteral(" and ")), ShownFingerprint(key))))
            form.RSession->PinKey(reader, key, PinnedByPerson);
        return;
    }
    if (pinned == key)
        return;
    if (pinned.isEmpty()) {
        form.RSession->PinKey(reader, key, PinnedByReceipt);
        NoteInLog(QStringLiteral("The key %1 is now pinned to \"%2\": its key receipt for package "
                                 "%3 returned the token sent to it alone")
                      .arg(ShownFingerprint(key), reader, dir));
        return;
    }
    if (askTrust(form, reader, key, dir,
                 QStringLiteral("%1 now signs with a different key (%2 → %3). Trust the new key?")
                     .arg(ShownText(reader), ShownFingerprint(pinned), ShownFingerprint(key))))
        form.RSession->PinKey(reader, key, PinnedByPerson);
}

} // namespace

bool TakeKeyReceipt(TSyncForm &form, IRDOMail &mail)
{
    return takeNote(mail, KeyReceiptSubject, [&form](const Note &note) {
        const QString key = BodyLine(note.body, QStringLiteral("Key")).toUpper();
        const QString token = BodyLine(note.body, QStringLiteral("Token")).toUpper();
        QString refusal;
        if (note.signer.isEmpty())
            refusal = QStringLiteral("it is not signed");
        else if (!note.signedBySender())
            refusal = QStringLiteral("it is signed by a key of \"%1\"").arg(note.signerAddress);
        else if (key != note.signer)
            refusal = QStringLiteral("it names the key %1 and is signed by %2")
                          .arg(ShownFingerprint(key), ShownFingerprint(note.signer));
        else if (!IsTravelName(note.dir))
            refusal = QStringLiteral("it names no package");
        else if (const QString sent =
                     TrustBook(TrustBookPath(form)).sentToken(note.sender, note.dir);
                 sent.isEmpty() || !IsShareToken(token) || token != sent)
            refusal = QStringLiteral("it does not return the token sent to \"%1\" for package %2")
                          .arg(note.sender, note.dir);
        if (refusal.isEmpty())
            trustReceiptKey(form, note.sender, note.dir, note.signer);
        else
            NoteInLog(QStringLiteral("A key receipt from \"%1\" is refused: %2 (signed by: %3)")
                          .arg(note.sender, refusal, ShownFingerprint(note.signer)));
    });
}

bool TakeShareToken(TSyncForm &form, IRDOMail &mail)
{
    return takeNote(mail, ShareTokenSubject, [&form](const Note &note) {
        const QString token = BodyLine(note.body, QStringLiteral("Token"));
        if (!note.signedBySender() || !IsTravelName(note.dir) || !IsShareToken(token)) {
            NoteInLog(QStringLiteral("A share token from \"%1\" is refused: it is not a token of a "
                                     "package signed by a key of its sender (signed by: %2)")
                          .arg(note.sender, ShownFingerprint(note.signer)));
            return;
        }
        TrustBook(TrustBookPath(form)).keepToken(note.sender, note.dir, token, note.signer);
        if (!form.exportMap.folderOf(note.dir).folderId.isEmpty() &&
            form.RSession->PinnedKey(note.sender) == note.signer)
            SendKeyReceipt(form, note.sender, note.dir);
    });
}
