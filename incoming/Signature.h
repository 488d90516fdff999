#pragma once

#include "package/SyncForm.h"

// Who may send update e-mails: the OpenPGP keys pinned to addresses, and the receipt that
// carries a receiving computer's key back to the sharer.

// The subject of the key receipt (see incoming/README.md).
inline const QString KeyReceiptSubject = QStringLiteral("Quorvel Key Receipt");

// Thrown when an update e-mail's signature does not let it in; the message names the address
// and both fingerprints. Nothing of the e-mail may be kept.
class SignatureRefused : public Exception {
public:
    using Exception::Exception;
};

// Decides whether the delivered update e-mail `mail` from `sender`, of package `dir`, may be
// taken, and returns the fingerprint it was signed with (empty: unsigned and let in because
// config.xml "AcceptUnsignedPackages" is exactly "True" and no key is pinned to `sender`):
// - signed by a key bound to another address than `sender`: refused;
// - `sender` has a pinned key: only a signature by it passes; a new key is asked about once
//   ("… now signs with a different key …"), Yes pins it, No refuses it for the rest of the run;
// - no pin, signed: passes; when `dir` is a folder shared already with `sender` (accepted before
//   keys were pinned, or this computer's own folder coming back), the key is pinned now and the
//   log says so; a new share pins at its acceptance;
// - unsigned: passes only as said above.
// Throws SignatureRefused; Exception when the session fails.
[[nodiscard]] QString CheckSigner(TSyncForm &form, IRDOMail &mail, const QString &sender,
                                  const QString &dir);

// Where the fingerprint that signed package `dir` is kept from its unpacking until its next
// e-mail: "InboxDir/.senders/{dir}.signer" (empty: unsigned).
[[nodiscard]] QString SignerRecord(const TSyncForm &form, const QString &dir);
// The fingerprint kept there; empty when none is (a link there is not followed).
[[nodiscard]] QString PackageSigner(const TSyncForm &form, const QString &dir);

// "ABCD 1234 …", or "none" for an empty fingerprint.
[[nodiscard]] QString ShownFingerprint(const QString &fingerprint);

// Mails the key receipt to `sharer` after the share of package `dir` was accepted: signed, with
// this computer's key in its Autocrypt header, so that the sharer's next packages are encrypted.
// A failure is logged; the share stands.
void SendKeyReceipt(TSyncForm &form, const QString &sharer, const QString &dir);

// Whether `mail` is a key receipt; one that the transport delivered is deleted unread (its key
// was recorded by the transport), any other is left alone. Returns true for every receipt.
bool TakeKeyReceipt(IRDOMail &mail);
