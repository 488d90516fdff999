#pragma once

// The messaging library as the system reaches it: a session, its stores, folders, items,
// attachments, recipients and address entries. The library (the mail store module) implements
// these; the system only calls them.
//
// Every interface is also a dispatch interface, so any property can be read by name
// (DispatchGet(store, "StoreAccount")). Positions in collections count from 1. Every failure
// throws (ComError or another Exception) with a message that names what failed. A method that
// returns an interface hands the caller its own reference.

#include "messaging/Codes.h"
#include "platform/com/Dispatch.h"

struct IRDOStore;
struct IRDOFolder;
struct IRDOMail;

// The class of the session object that the module's class factory creates.
inline constexpr CLSID CLSID_RDOSession{0x29AB7A12, 0xB531, 0x450E, 0x8F, 0x7A, 0xEA,
                                        0x94,       0xC2,   0xF3,   0xC0, 0x5F};

struct IRDOAddressEntry : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x01};

    [[nodiscard]] virtual QString Name() = 0;
    [[nodiscard]] virtual QString Address() = 0;
    [[nodiscard]] virtual QString SMTPAddress() = 0;
};

struct IRDORecipient : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x02};

    [[nodiscard]] virtual QString Name() = 0;
    [[nodiscard]] virtual QString Address() = 0;
    // 1 To, 2 Cc, 3 Bcc.
    [[nodiscard]] virtual int Type() = 0;
};

struct IRDORecipients : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x03};

    [[nodiscard]] virtual int Count() = 0;
    [[nodiscard]] virtual ComPtr<IRDORecipient> Item(int position) = 0;
    // Adds a To recipient with this e-mail address.
    virtual ComPtr<IRDORecipient> Add(const QString &address) = 0;
    // Resolves every recipient against the address book; true when all resolved. The two
    // arguments (show a dialog, parent window) are accepted and ignored.
    virtual bool ResolveAll(const Variant &showDialog = Variant::missing(),
                            const Variant &parentWindow = Variant::missing()) = 0;
};

struct IRDOAttachment : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x04};

    [[nodiscard]] virtual QString FileName() = 0;
    [[nodiscard]] virtual QString DisplayName() = 0;
    // Writes the attachment's content to `path`, replacing a file of that name.
    virtual void SaveAsFile(const QString &path) = 0;
};

struct IRDOAttachments : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x05};

    [[nodiscard]] virtual int Count() = 0;
    [[nodiscard]] virtual ComPtr<IRDOAttachment> Item(int position) = 0;
    // Attaches a copy of the file `source` (olByValue) under `displayName`; the file name of the
    // attachment is the source's file name.
    virtual ComPtr<IRDOAttachment> Add(const QString &source, int type = olByValue,
                                       const Variant &position = Variant::missing(),
                                       const QString &displayName = {}) = 0;
};

struct IRDOMail : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x06};

    // Empty until the message is saved for the first time.
    [[nodiscard]] virtual QString EntryID() = 0;
    [[nodiscard]] virtual QString Subject() = 0;
    virtual void SetSubject(const QString &subject) = 0;
    [[nodiscard]] virtual QString Body() = 0;
    virtual void SetBody(const QString &body) = 0;
    [[nodiscard]] virtual QString MessageClass() = 0;
    // The address the message came from, as its transport reported it; empty for a message
    // written here.
    [[nodiscard]] virtual QString SenderEmailAddress() = 0;
    // Who verifiably signed the message, as its transport found when it arrived: the OpenPGP
    // fingerprint of the signing key's primary key (40 hexadecimal digits) and the address that
    // key is bound to (its user id that matched From, else its first). Both are empty for a
    // message that was not signed, whose signature was bad or did not cover it whole, and for
    // every message the transport did not deliver (nothing else can set them).
    [[nodiscard]] virtual QString SignerFingerprint() = 0;
    [[nodiscard]] virtual QString SignerAddress() = 0;
    // The named string property `name` of the message; empty when it has none.
    [[nodiscard]] virtual QString NamedProperty(const QString &name) = 0;
    // Throws for an empty name and for the properties only the transport sets
    // (isTransportProperty).
    virtual void SetNamedProperty(const QString &name, const QString &value) = 0;
    // The message's version (messaging/ChangeKey.h): the change key of its last change and
    // its predecessor change list; both empty for a message from before versions were kept and
    // for a file that carries none. Scripts read them as hexadecimal text.
    [[nodiscard]] virtual QByteArray ChangeKey() = 0;
    [[nodiscard]] virtual QByteArray PredecessorChangeList() = 0;
    // Adds `pcl` to the history of the message's version: the next Save keeps its change key
    // (it records no change of its own) with both lists, so that the winner of a conflict has
    // seen the loser everywhere it travels. A message without a change key just gains the list.
    virtual void AddPredecessors(const QByteArray &pcl) = 0;
    // When the message's version was made (UTC); invalid for a file that does not say.
    [[nodiscard]] virtual QDateTime LastModificationTime() = 0;
    // Sets that time, which the next Save keeps for a version made elsewhere (an imported file
    // whose time lies past its arrival: it counts as made when it arrived).
    virtual void SetLastModificationTime(const QDateTime &changed) = 0;
    // A digest of what the message says (subject, body, recipients, attachments, properties) as
    // it travels in a message file, without its version, times, class, this program's own
    // bookkeeping properties (names beginning with "Drumel") and a store's copy of its file's
    // text (names beginning with "Vdir"): two computers that hold the same
    // version of an item get the same digest, and two contents under one change key differ.
    [[nodiscard]] virtual QByteArray ContentDigest() = 0;
    // Whether its version was made in this store (not brought by an import); false for a
    // stand-alone message and one without a version.
    [[nodiscard]] virtual bool ChangedHere() = 0;
    // Whether the transport discards the sent copy instead of filing it in Sent Items.
    [[nodiscard]] virtual bool DeleteAfterSubmit() = 0;
    virtual void SetDeleteAfterSubmit(bool value) = 0;
    virtual void Save() = 0;
    // Hands the message to the transport (it leaves for the Outbox).
    virtual void Send() = 0;
    // Writes the message to `path` in `format` (olMSG).
    virtual void SaveAs(const QString &path, int format = olMSG) = 0;
    // Replaces the message's content with the content of the file `path` in `format`. A message
    // that lives in a folder keeps its message class.
    virtual void Import(const QString &path, int format = olMSG) = 0;
    virtual void Delete(int mode = dfSoftDelete) = 0;
    [[nodiscard]] virtual ComPtr<IRDOAttachments> Attachments() = 0;
    [[nodiscard]] virtual ComPtr<IRDORecipients> Recipients() = 0;
    [[nodiscard]] virtual ComPtr<IRDOStore> Store() = 0;
    // The folder that holds the message, as a plain dispatch object (a message that is not in a
    // folder has another parent, or none).
    [[nodiscard]] virtual ComPtr<IDispatch> Parent() = 0;
};

struct IRDOItems : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x07};

    // Positions stay stable while nothing in the folder changes.
    [[nodiscard]] virtual int Count() = 0;
    [[nodiscard]] virtual ComPtr<IRDOMail> Item(int position) = 0;
    // A new, unsaved message of `messageClass` in this folder.
    virtual ComPtr<IRDOMail> Add(const QString &messageClass) = 0;
    // The items that match `filter`, such as "Subject = 'Quorvel Update Email'" (comparisons of
    // Subject and MessageClass joined with AND; a quote inside the text is doubled).
    [[nodiscard]] virtual ComPtr<IRDOItems> Restrict(const QString &filter) = 0;
};

struct IRDOFolders : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x08};

    // The first subfolder, or null when there is none; starts the walk of GetNext.
    [[nodiscard]] virtual ComPtr<IRDOFolder> GetFirst() = 0;
    // The next subfolder of the walk, or null at the end.
    [[nodiscard]] virtual ComPtr<IRDOFolder> GetNext() = 0;
};

struct IRDOFolder : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x09};

    [[nodiscard]] virtual QString EntryID() = 0;
    [[nodiscard]] virtual QString Name() = 0;
    // The entry id of the folder's store.
    [[nodiscard]] virtual QString StoreID() = 0;
    [[nodiscard]] virtual ComPtr<IRDOItems> Items() = 0;
    [[nodiscard]] virtual ComPtr<IRDOFolders> Folders() = 0;
    // 0 mail, 1 appointment, 2 contact, 3 task, 4 journal, 5 note.
    [[nodiscard]] virtual int DefaultItemType() = 0;
    // "\\<store display name>\\<folder>\\<subfolder>".
    [[nodiscard]] virtual QString FolderPath() = 0;
};

// The events of a store (connection point of IID_RDOStoreEvents, dispatch ids below). Every event
// ends with two more arguments: the change origin of the session that made the change (see
// IRDOSession, empty for none) and the change's number in the store's journal, which grows with
// every change; a sink that keeps the number of the last event it handled can ask the store for
// what came after it (RaiseEventsAfter).
inline constexpr IID IID_RDOStoreEvents{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                                        0x60,       0x7D,   0x10,   0x01, 0x00};
enum RDOStoreEvent : DISPID {
    OnMessageCreatedEx = 1,  // (entry id, folder entry id)
    OnMessageCopied = 2,     // (entry id)
    OnMessageDeletedEx = 3,  // (entry id, folder entry id)
    OnMessageModifiedEx = 4, // (entry id, folder entry id)
    OnMessageMoved3 = 5,     // (entry id after, folder left, folder entered, entry id before)
};

struct IRDOStore : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x0A};

    [[nodiscard]] virtual QString EntryID() = 0;
    [[nodiscard]] virtual QString Name() = 0;
    // A StoreKind code.
    [[nodiscard]] virtual int StoreKind() = 0;
    // The top of the folder hierarchy (its subfolders are the store's top-level folders).
    [[nodiscard]] virtual ComPtr<IRDOFolder> IPMRootFolder() = 0;
    [[nodiscard]] virtual ComPtr<IRDOFolder> GetDefaultFolder(int folderType) = 0;
    // By name only: "StoreAccount" (with "AccountType", "SMTPAddress") and "Owner" (with
    // "SMTPAddress"). The store is a connection-point container with IID_RDOStoreEvents.
    // Also by name: "LastChangeSeq", the number of the store's latest change (0: none yet),
    // "FirstChangeSeq", the oldest one it still remembers (0: none), and
    // "RaiseEventsAfter"(number), which raises again, later and in order, the events of every
    // change after that number that the store still remembers (a week of changes at least).
    // "DeletedVersion"(entry id): the predecessor change list, in hexadecimal, that a message
    // had when it was deleted (empty when the store no longer remembers the deletion).
    // "RecordConflict"(folder name, subject, address kept, address copied): adds a conflict
    // between two versions to the store's short list of them.
    // "HeldDeletions": the deletions of items that another program removed in numbers from a
    // folder of files, held (not raised as events, so not shared) until the person answers;
    // one line per folder: its entry id, the number of items and its path, tab-separated
    // (empty: none). "ResolveHeldDeletions"(folder entry id, apply): true deletes them (their
    // events follow), false writes their files back; returns how many items it took.
    // "VersionRefusal"(change key, PCL, both in hexadecimal): why a version must not be stored
    // (a replica's counter further past the highest the store has seen from it than
    // ChangeKeys::MaxCounterStep, named with the replica and both counters); empty when it may.
    // "KeepTombstone"(folder entry id, {file}, PCL in hexadecimal, days) keeps the last version
    // of a deleted item file for at least that many days; "Tombstone"(folder entry id, {file})
    // gives it back in hexadecimal (empty: none).
};

struct IRDOStores : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x0B};

    [[nodiscard]] virtual int Count() = 0;
    [[nodiscard]] virtual ComPtr<IRDOStore> Item(int position,
                                                 const Variant &unused = Variant::missing()) = 0;
};

struct IRDOSession : IDispatch {
    using Base = IDispatch;
    static constexpr IID IID_{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                              0x60,       0x7D,   0x10,   0x00, 0x0C};

    // Opens the default profile. The arguments (profile name, password, show dialog, new
    // session, parent window, no mailbox) are accepted and left unspecified by the system.
    virtual void Logon(const Variant &profileName = Variant::missing(),
                       const Variant &password = Variant::missing(),
                       const Variant &showDialog = Variant::missing(),
                       const Variant &newSession = Variant::missing(),
                       const Variant &parentWindow = Variant::missing(),
                       const Variant &noMailbox = Variant::missing()) = 0;
    virtual void Logoff() = 0;
    [[nodiscard]] virtual ComPtr<IRDOStores> Stores() = 0;
    [[nodiscard]] virtual ComPtr<IRDOFolder> GetDefaultFolder(int folderType) = 0;
    [[nodiscard]] virtual ComPtr<IRDOMail>
    GetMessageFromID(const QString &entryId, const Variant &storeId = Variant::missing(),
                     const Variant &flags = Variant::missing()) = 0;
    [[nodiscard]] virtual ComPtr<IRDOFolder>
    GetFolderFromID(const QString &entryId, const Variant &storeId = Variant::missing(),
                    const Variant &flags = Variant::missing()) = 0;
    [[nodiscard]] virtual ComPtr<IRDOStore>
    GetStoreFromID(const QString &entryId, const Variant &flags = Variant::missing()) = 0;
    [[nodiscard]] virtual ComPtr<IRDOAddressEntry> CurrentUser() = 0;
    // A stand-alone message over the file `path` (not in any folder).
    [[nodiscard]] virtual ComPtr<IRDOMail> GetMessageFromMsgFile(const QString &path,
                                                                 const Variant &createNew = 0) = 0;
    // The profile's OpenPGP keys. Fingerprints are 40 hexadecimal digits; addresses are compared
    // without regard to case. Each throws while no profile is logged on.
    // The fingerprint of the profile's own key (made at the first logon when it had none).
    [[nodiscard]] virtual QString OwnKeyFingerprint() = 0;
    // The key `address` last signed an e-mail with that carried it; empty when none is known.
    [[nodiscard]] virtual QString KnownKey(const QString &address) = 0;
    // The key pinned to `address`; empty when none is.
    [[nodiscard]] virtual QString PinnedKey(const QString &address) = 0;
    // Pins `fingerprint` to `address`, replacing an earlier pin, durably, with where the key came
    // from: one of the PinnedBy… names of Codes.h.
    virtual void PinKey(const QString &address, const QString &fingerprint,
                        const QString &source) = 0;
    // Where the key pinned to `address` came from (a PinnedBy… name); empty when none is pinned.
    [[nodiscard]] virtual QString PinSource(const QString &address) = 0;
    // Takes the pin off `address`; nothing when it has none.
    virtual void UnpinKey(const QString &address) = 0;
    // The profile's own public key, armored, for a person to hand over, read out or show as a
    // QR code. Never anything secret.
    [[nodiscard]] virtual QString OwnPublicKey() = 0;
    // Imports the key in the file `path`, which a person checked another way than by mail, and
    // pins it to `address` as PinnedVerified; returns its fingerprint. Throws, with a message
    // for the person, when the file is not exactly one usable public key with a user id of
    // `address` (a secret key is never imported): then nothing is pinned or changed.
    virtual QString PinKeyFromFile(const QString &address, const QString &path) = 0;
    // The version text of the mail client ("16.0.0.0" style).
    [[nodiscard]] virtual QString OutlookVersion() = 0;
    // Lets the user choose a folder of `defaultItemType`, or make one, in a modal dialog; null
    // when the user chooses nothing. The first four arguments are accepted and ignored.
    // By name only: "ChangeOrigin", a text that every change made through this session carries
    // while it is set, in its store event and in the store's journal (empty: none).
    virtual ComPtr<IRDOFolder> PickFolder(const Variant &a1, const Variant &a2, const Variant &a3,
                                          const Variant &a4, int defaultItemType) = 0;
};
