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

// Decides whether the delivered update e-mail `mail` from `sender` may be
// taken, before anything of it is saved, and returns the fingerprint it was signed with (empty:
// unsigned and let in because config.xml "AcceptUnsignedPackages" is exactly "True" and no key
// is pinned to `sender`). It asks nothing and pins nothing: mail alone never changes a pin.
// - signed by a key bound to another address than `sender`: refused;
// - `sender` has a pinned key: only a signature by it passes (a new key of a reader counts once
//   its key receipt returned the token, or a person pinned it by hand);
// - no pin, signed: passes here; TrustSigner decides once the package passed its check;
// - unsigned: passes only as said above.
// Throws SignatureRefused; Exception when the session fails.
[[nodiscard]] QString CheckSigner(TSyncForm &form, IRDOMail &mail, const QString &sender);

// Decides, once package `dir` from `sender` passed its check and before any of it is imported,
// whether its signer `signer` (empty: unsigned, let in by CheckSigner) is trusted for it, asking
// the person where only the person can say (at most one question per address a day, never again
// after a No, which the trust book keeps):
// - pinned to `sender` before pin sources were kept: asked once ("{address} signs with the key
//   {fingerprint}. Trust it for "{folder}"?"); Yes makes it the person's pin;
// - no pin, and `dir` is a folder shared with `sender` here: refused while the token sent to
//   `sender` for it waits for its key receipt; a share made before tokens asks as above;
// - no pin and no folder for `dir`: left to the acceptance of the share (AcceptSharedFolder);
// - anything else that CheckSigner let through: trusted.
// Returns false (and logs why) when the package is to be dropped. Throws Exception when the
// session or the trust book fails.
[[nodiscard]] bool TrustSigner(TSyncForm &form, const QString &dir, const QString &sender,
                               const QString &signer);

// Where the fingerprint that signed package `dir` is kept from its unpacking until its next
// e-mail: "InboxDir/.senders/{dir}.signer" (empty: unsigned).
[[nodiscard]] QString SignerRecord(const TSyncForm &form, const QString &dir);
// The fingerprint kept there; empty when none is (a link there is not followed).
[[nodiscard]] QString PackageSigner(const TSyncForm &form, const QString &dir);

// "ABCD 1234 …", or "none" for an empty fingerprint.
[[nodiscard]] QString ShownFingerprint(const QString &fingerprint);

// Mails the key receipt to `sharer` for the accepted share of package `dir`, once the token
// that `sharer` sent for it (in an e-mail signed by its pinned key) is here: signed, with this
// computer's key in its Autocrypt header and its fingerprint and the token in its body (see
// incoming/README.md). Without the token nothing is sent yet: the token's e-mail sends it when it
// arrives (TakeShareToken). A failure is logged; the share stands.
void SendKeyReceipt(TSyncForm &form, const QString &sharer, const QString &dir);

// Whether `mail` is a key receipt. One that a transport delivered is acted on and deleted: its key
// is pinned to its sender when it is signed by the key it names, bound to its From address, and
// returns the token sent to that address alone for its package; anything else of it is refused
// and logged. Two receipts that return the right token with different keys pin neither: the
// person is asked, shown both. A receipt for an address pinned to another key asks the person
// whether to trust the new key. Any other receipt is left alone. Returns true for every receipt.
bool TakeKeyReceipt(TSyncForm &form, IRDOMail &mail);

// Whether `mail` is a share token's e-mail (ShareTokenSubject). One that a transport delivered,
// signed by a key bound to its From address, is kept in the trust book and deleted; when the share
// of its package is accepted already and the signer is pinned to the sharer, the key receipt goes
// now. Anything else of it is logged and deleted. Returns true for every such e-mail.
bool TakeShareToken(TSyncForm &form, IRDOMail &mail);
