#pragma once

// The codes and names of the messaging interfaces that the mail store also keeps in its own files
// and checks itself: default folders, delete modes, store kinds, the message file format and the
// delivered mark. Free of the COM layer, so that the store's core can name them too; a value
// never changes, because store files and the interfaces' callers hold them as numbers.

#include <QString>

// Default folders by kind code (GetDefaultFolder).
enum DefaultFolder : int {
    olFolderDeletedItems = 3,
    olFolderOutbox = 4,
    olFolderSentMail = 5,
    olFolderInbox = 6,
    olFolderCalendar = 9,
    olFolderContacts = 10,
    olFolderJournal = 11,
    olFolderNotes = 12,
    olFolderTasks = 13,
    olFolderDrafts = 16,
};

// Delete modes.
enum DeleteMode : int {
    dfSoftDelete = 0,         // the message is gone
    dfMoveToDeletedItems = 1, // moved to Deleted Items; gone when it was there already
    dfHardDelete = 2,         // the message is gone
};

// Store kinds (StoreKind). The kinds 1 and 2 are personal stores, whose folders are shown at
// once; 3 and 4 are mailboxes on a server, which report their owner's address and are loaded
// when expanded.
enum StoreKind : int {
    skPersonalOld = 1,
    skPersonal = 2, // every store the mail store makes for a profile
    skMailbox = 3,
    skDelegateMailbox = 4,
};

// A personal store's folders are shown at once.
[[nodiscard]] constexpr bool isPersonalStore(int kind)
{
    return kind == skPersonalOld || kind == skPersonal;
}

// A mailbox on a server reports its owner's address and is loaded when expanded.
[[nodiscard]] constexpr bool isServerMailbox(int kind)
{
    return kind == skMailbox || kind == skDelegateMailbox;
}

// Attachment types: only copies of files (by value) are made here.
enum AttachmentType : int {
    olByValue = 1,
};

// The message file format of SaveAs and Import: an Outlook message file (.msg).
inline constexpr int olMSG = 3;

// The message class of an e-mail: what Items.Add makes when it is given none, and what the store
// gives a message that names none.
inline const QString NoteMessageClass = QStringLiteral("IPM.Note");

// The programmatic identifier under which the mail client registers its application object, and
// by which the program finds it running (send and receive).
inline const QString MailClientProgId = QStringLiteral("Outlook.Application");

// The named property that marks a message the transport delivered from outside, with the value
// "True". Only the transport sets it: SetNamedProperty refuses it, a message file never carries
// it in or out, and a copy does not keep it. Only such a message can be an update e-mail.
inline const QString DeliveredProperty = QStringLiteral("DrumelDelivered");

// Set by the transport with DeliveredProperty, on the same terms: the primary-key fingerprint of
// the OpenPGP key whose good signature covered the whole message, and the address that key is
// bound to (absent when the message was not signed, or not well), and "True" when it arrived
// encrypted.
// Where a key pinned to an address came from, weakest first (IRDOSession::PinKey): pinned before
// the source was kept; returned by the reader's key receipt with the token sent to it alone; a
// person's Yes to a question that showed the fingerprint; imported by a person from a file after
// checking it another way.
inline const QString PinnedEarlier = QStringLiteral("earlier");
inline const QString PinnedByReceipt = QStringLiteral("receipt");
inline const QString PinnedByPerson = QStringLiteral("person");
inline const QString PinnedVerified = QStringLiteral("verified");

inline const QString SignerFingerprintProperty = QStringLiteral("DrumelSignerFingerprint");
inline const QString SignerAddressProperty = QStringLiteral("DrumelSignerAddress");
inline const QString EncryptedProperty = QStringLiteral("DrumelEncrypted");

// Whether `name` is a property that only the transport sets (see above).
[[nodiscard]] inline bool isTransportProperty(const QString &name)
{
    return name == DeliveredProperty || name == SignerFingerprintProperty ||
           name == SignerAddressProperty || name == EncryptedProperty;
}
