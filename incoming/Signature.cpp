#include "incoming/Signature.h"

#include "incoming/SenderRecords.h"
#include "messaging/Codes.h"
#include "messaging/SendReceive.h"
#include "package/PackageInfo.h"
#include "platform/NoFollow.h"
#include "tree/SharingList.h"

#include <algorithm>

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
        return false; // a list that cannot be read pins nobody
    }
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

QString CheckSigner(TSyncForm &form, IRDOMail &mail, const QString &sender, const QString &dir)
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
        const QString declined = sender.toLower() + u' ' + signer;
        if (!form.declinedKeys.contains(declined) &&
            form.askYesNo(QStringLiteral("%1 now signs with a different key (%2 → %3). Trust the "
                                         "new key?")
                              .arg(sender, ShownFingerprint(pinned), ShownFingerprint(signer)))) {
            form.RSession->PinKey(sender, signer, PinnedByPerson);
            return signer;
        }
        form.declinedKeys.add(declined);
        throw SignatureRefused(
            QStringLiteral("An update e-mail from \"%1\" is refused: it is signed by the key %2, "
                           "not by the key %3 pinned to \"%1\"")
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
    if (sharedWith(form, form.exportMap.folderOf(dir).folderId, sender)) {
        form.RSession->PinKey(sender, signer, PinnedByPerson);
        NoteInLog(QStringLiteral("The key %1 is now pinned to \"%2\": the first key it signed an "
                                 "update e-mail of the shared package %3 with")
                      .arg(ShownFingerprint(signer), sender, dir));
    }
    return signer;
}

void SendKeyReceipt(TSyncForm &form, const QString &sharer, const QString &dir)
{
    try {
        const ComPtr<IRDOMail> mail =
            form.RSession->GetDefaultFolder(olFolderDrafts)->Items()->Add(NoteMessageClass);
        mail->SetDeleteAfterSubmit(true);
        (void)mail->Recipients()->Add(sharer);
        (void)mail->Recipients()->ResolveAll();
        mail->SetSubject(KeyReceiptSubject);
        mail->SetBody(QStringLiteral("Package: %1\r\nKey: %2\r\n")
                          .arg(dir, form.RSession->OwnKeyFingerprint()));
        mail->Send();
        StartSendReceive();
    } catch (const Exception &) {
        LoggedWhenRaised();
        // The sharer learns the key from the first package this computer sends instead.
    }
}

bool TakeKeyReceipt(IRDOMail &mail)
{
    if (mail.Subject() != KeyReceiptSubject)
        return false;
    if (mail.NamedProperty(DeliveredProperty) == u"True" && mail.Attachments()->Count() == 0)
        mail.Delete(dfHardDelete);
    return true;
}
