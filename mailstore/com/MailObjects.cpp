/*
 * Implements the automation objects for one message and for a folder's item collection. Mail wraps
 * a shared MessageState, which holds the message data and either a store handle or a file path.
 * Its setters change only that in-memory data until Save, Send, SaveAs, Import or Delete writes to
 * the store or a file. Items lists the message ids of one folder, optionally filtered by a
 * Restriction, and caches them against the store's change count. It builds a fresh Mail for each
 * Item or Add. makeItems and makeMail are the entry points that the other automation objects use.
 */
#include "mailstore/com/SessionObjects.h"
#include "mailstore/core/MessageFile.h"
#include "messaging/ChangeKey.h"
#include "platform/com/DispatchTable.h"

namespace mailstore {

namespace {

// The attachment and recipient collections are handed the same MessagePtr, so they work on the
// same state as the Mail object.
class Mail final : public DispatchObject<Mail, IRDOMail> {
public:
    explicit Mail(MessagePtr state) : m_state(std::move(state)) {}
    static const DispatchTable<Mail> &dispatchTable()
    {
        // Maps the automation names onto the virtual methods below. ChangeKey and
        // PredecessorChangeList are handed out as hex text, not as bytes.
        static const auto t =
            DispatchTable<Mail>(IRDOMail::IID_, "RDOMail")
                .get("EntryID", [](Mail &m) { return Variant(m.EntryID()); })
                .get("Subject", [](Mail &m) { return Variant(m.Subject()); })
                .put("Subject", [](Mail &m, const Variant &v) { m.SetSubject(v.toString()); })
                .get("Body", [](Mail &m) { return Variant(m.Body()); })
                .put("Body", [](Mail &m, const Variant &v) { m.SetBody(v.toString()); })
                .get("MessageClass", [](Mail &m) { return Variant(m.MessageClass()); })
                .get("SenderEmailAddress", [](Mail &m) { return Variant(m.SenderEmailAddress()); })
                .get("SignerFingerprint", [](Mail &m) { return Variant(m.SignerFingerprint()); })
                .get("SignerAddress", [](Mail &m) { return Variant(m.SignerAddress()); })
                .get("ChangeKey",
                     [](Mail &m) { return Variant(QString::fromLatin1(m.ChangeKey().toHex())); })
                .get("PredecessorChangeList",
                     [](Mail &m) {
                         return Variant(QString::fromLatin1(m.PredecessorChangeList().toHex()));
                     })
                .get("LastModificationTime",
                     [](Mail &m) { return Variant(m.LastModificationTime()); })
                .get("DeleteAfterSubmit", [](Mail &m) { return Variant(m.DeleteAfterSubmit()); })
                .put("DeleteAfterSubmit",
                     [](Mail &m, const Variant &v) { m.SetDeleteAfterSubmit(v.toBool()); })
                .method("Save", NoArguments,
                        [](Mail &m, const QList<Variant> &) {
                            m.Save();
                            return Variant();
                        })
                .method("Send", NoArguments,
                        [](Mail &m, const QList<Variant> &) {
                            m.Send();
                            return Variant();
                        })
                .method("SaveAs", ArgCount{.total = 2, .optional = 1},
                        [](Mail &m, const QList<Variant> &a) {
                            // An omitted format defaults to olMSG, which is the only format SaveAs
                            // accepts.
                            m.SaveAs(a[0].toString(), a[1].isNothing() ? olMSG : a[1].toInt());
                            return Variant();
                        })
                .method("Import", ArgCount{.total = 2, .optional = 1},
                        [](Mail &m, const QList<Variant> &a) {
                            m.Import(a[0].toString(), a[1].isNothing() ? olMSG : a[1].toInt());
                            return Variant();
                        })
                .method("Delete", ArgCount{.total = 1, .optional = 1},
                        [](Mail &m, const QList<Variant> &a) {
                            // An omitted mode defaults to dfSoftDelete. Any other value is passed
                            // on as a DeleteMode.
                            m.Delete(a[0].isNothing() ? dfSoftDelete : a[0].toInt());
                            return Variant();
                        })
                .get("Attachments", [](Mail &m) { return Variant(m.Attachments()); })
                .get("Recipients", [](Mail &m) { return Variant(m.Recipients()); })
                .get("Store", [](Mail &m) { return Variant(m.Store()); })
                .get("Parent", [](Mail &m) { return Variant(m.Parent()); });
        return t;
    }

    QString EntryID() override
    {
        const MessageState &s = *m_state;
        // Empty for a message from a file and for a stored message that was never saved (id 0). A
        // new item therefore has no entry id until its first Save or Send.
        return s.store && s.data.id ? s.store->store().messageEntryId(s.data.id) : QString();
    }
    QString Subject() override { return m_state->data.subject; }
    void SetSubject(const QString &subject) override { m_state->data.subject = subject; }
    QString Body() override { return m_state->data.body; }
    void SetBody(const QString &body) override { m_state->data.body = body; }
    QString MessageClass() override { return m_state->data.messageClass; }
    QString SenderEmailAddress() override
    {
        return m_state->data.properties.value(SenderEmailAddressProperty);
    }
    QString SignerFingerprint() override { return delivered(SignerFingerprintProperty); }
    QString SignerAddress() override { return delivered(SignerAddressProperty); }
    QString NamedProperty(const QString &name) override
    {
        return m_state->data.properties.value(name);
    }
    void SetNamedProperty(const QString &name, const QString &value) override
    {
        // Empty names and transport-owned names are refused, so a script cannot fake the
        // properties that delivered() reads.
        if (name.isEmpty())
            throw ComError(MAPI_E_INVALID_PARAMETER, QStringLiteral("A property needs a name"));
        if (isTransportProperty(name))
            throw ComError(MAPI_E_NO_ACCESS,
                           QStringLiteral("Only the transport sets the property \"%1\"").arg(name));
        m_state->data.properties.insert(name, value);
    }
    QByteArray ChangeKey() override { return m_state->data.changeKey; }
    QByteArray PredecessorChangeList() override { return m_state->data.predecessors; }
    void AddPredecessors(const QByteArray &pcl) override
    {
        // The predecessor list only grows by merging. If the current change key parses, the next
        // store save is told Version::Given instead of New.
        m_state->data.predecessors = ChangeKeys::merge(m_state->data.predecessors, pcl);
        if (ChangeKeys::parse(m_state->data.changeKey))
            m_state->version = Version::Given;
    }
    QDateTime LastModificationTime() override { return m_state->data.modified; }
    void SetLastModificationTime(const QDateTime &changed) override
    {
        // Stored in UTC whatever time zone the caller passes in.
        m_state->data.modified = changed.toUTC();
    }
    QByteArray ContentDigest() override
    {
        return guarded([&] { return MessageFile::contentDigest(m_state->data); });
    }
    bool ChangedHere() override
    {
        // True only when the change key parses and its replica equals the store's replica. A
        // message from a file, or one with a key that does not parse, gives false.
        const auto xid = ChangeKeys::parse(m_state->data.changeKey);
        return xid && m_state->store && xid->replica == m_state->store->store().replica();
    }
    bool DeleteAfterSubmit() override { return m_state->data.deleteAfterSubmit; }
    void SetDeleteAfterSubmit(bool value) override { m_state->data.deleteAfterSubmit = value; }

    void Save() override
    {
        guarded([&] {
            if (m_state->store) {
                // The version goes to the store's save and then falls back to New, so a Given from
                // Import or AddPredecessors applies to one save only.
                m_state->store->save(m_state->data, m_state->version);
                m_state->version = Version::New;
            } else {
                // A message with no store is written back to the file it came from.
                MessageFile::save(m_state->data, m_state->file);
            }
        });
    }
    void Send() override
    {
        // Refused before guarded runs, so nothing changes in the store or the data.
        if (!m_state->store)
            throw ComError(E_FAIL, QStringLiteral("A message file cannot be sent"));
        guarded([&] {
            mailstore::Store &target = m_state->store->store();
            const auto outbox = target.defaultFolder(olFolderOutbox);
            if (!outbox)
                throw StoreError(
                    QStringLiteral("The store \"%1\" has no Outbox").arg(target.displayName()));
            // Checked before anything is saved, so a message without a recipient stays where it
            // was.
            if (m_state->data.recipients.isEmpty())
                throw StoreError(QStringLiteral("The message has no recipient"));
            const qint64 from = m_state->data.folderId;
            const bool saved = m_state->data.id != 0;
            // A saved message in another folder is first saved in place, so the edits reach the
            // store, and is then moved. folderId is updated afterwards so the state matches the
            // store.
            if (saved && from != outbox->id) {
                m_state->store->save(m_state->data);
                m_state->store->move(m_state->data.id, outbox->id);
                m_state->data.folderId = outbox->id;
            } else {
                // Covers a new message and a message already in the Outbox. A new message is
                // created directly in the Outbox.
                m_state->data.folderId = outbox->id;
                m_state->store->save(m_state->data);
            }
        });
    }
    void SaveAs(const QString &path, int format) override
    {
        // Checked before any file is touched. An omitted argument has already become olMSG in the
        // dispatch table.
        if (format != olMSG)
            throw ComError(
                MAPI_E_INVALID_PARAMETER,
                QStringLiteral("Unknown file format %1 (3 is a message file)").arg(format));
        guarded([&] { MessageFile::save(m_state->data, path); });
    }
    void Import(const QString &path, int format) override
    {
        if (format != olMSG)
            throw ComError(
                MAPI_E_INVALID_PARAMETER,
                QStringLiteral("Unknown file format %1 (3 is a message file)").arg(format));
        guarded([&] {
            // A stored item keeps the class it was created with; a file takes the file's.
            const QString messageClass = m_state->data.messageClass;
            MessageFile::load(path, m_state->data);
            if (m_state->store && !messageClass.isEmpty())
                m_state->data.messageClass = messageClass;
            // The loaded change key is kept for the next save.
            m_state->version = Version::Given;
        });
    }
    void Delete(int mode) override
    {
        // Also covers file messages. Deleting one does nothing and throws nothing.
        if (!m_state->store || m_state->data.id == 0)
            return; // never saved: nothing to delete
        guarded([&] { m_state->store->remove(m_state->data.id, DeleteMode(mode)); });
        // Reset only after remove succeeds, so a failed delete can be tried again. Afterwards
        // EntryID is empty and another Delete does nothing.
        m_state->data.id = 0;
    }
    ComPtr<IRDOAttachments> Attachments() override { return makeAttachments(m_state); }
    ComPtr<IRDORecipients> Recipients() override { return makeRecipients(m_state); }
    ComPtr<IRDOStore> Store() override
    {
        if (!m_state->store)
            throw ComError(MAPI_E_NOT_FOUND, QStringLiteral("A message file belongs to no store"));
        return makeStore(m_state->session, m_state->store);
    }
    ComPtr<IDispatch> Parent() override
    {
        // Unlike Store, Parent gives an empty pointer for a file message instead of throwing.
        if (!m_state->store)
            return {};
        return ComPtr<IDispatch>(
            makeFolder(m_state->session, m_state->store, m_state->data.folderId));
    }

private:
    // A property that only the transport sets, as it set it: nothing on a message it did not
    // deliver counts.
    [[nodiscard]] QString delivered(const QString &name) const
    {
        const auto &p = m_state->data.properties;
        // The delivered mark must be exactly "True". Any other value, or no mark at all, makes
        // both signer properties empty.
        return p.value(DeliveredProperty) == u"True" ? p.value(name) : QString();
    }
    MessagePtr m_state;
};

// Each Items object reads its ids lazily and keeps them only as long as the store's change count
// stays the same.
class Items final : public DispatchObject<Items, IRDOItems> {
public:
    Items(SessionPtr session, std::shared_ptr<StoreHandle> store, qint64 folderId,
          std::optional<Restriction> restriction)
        : m_session(std::move(session)), m_store(std::move(store)), m_folderId(folderId),
          m_restriction(std::move(restriction))
    {
    }
    static const DispatchTable<Items> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Items>(IRDOItems::IID_, "RDOItems")
                .get("Count", [](Items &i) { return Variant(i.Count()); })
                .method(
                    "Item", ArgCount{.total = 1},
                    [](Items &i, const QList<Variant> &a) { return Variant(i.Item(a[0].toInt())); })
                .method("Add", ArgCount{.total = 1, .optional = 1},
                        [](Items &i, const QList<Variant> &a) {
                            // An omitted class defaults to NoteMessageClass.
                            return Variant(
                                i.Add(a[0].isNothing() ? NoteMessageClass : a[0].toString()));
                        })
                .method("Restrict", ArgCount{.total = 1}, [](Items &i, const QList<Variant> &a) {
                    return Variant(i.Restrict(a[0].toString()));
                });
        return t;
    }
    int Count() override { return int(ids().size()); }
    ComPtr<IRDOMail> Item(int position) override
    {
        const QList<qint64> &list = ids();
        // positionArgument turns the caller's position into an index into the current list.
        const qint64 id = list.at(positionArgument(position, int(list.size()), "Item"));
        auto state = std::make_shared<MessageState>();
        state->session = m_session;
        state->store = m_store;
        // The message is read from the store on every call. Two calls for the same position give
        // two Mail objects with separate states.
        state->data = guarded([&] { return m_store->store().message(id); });
        return makeMail(std::move(state));
    }
    ComPtr<IRDOMail> Add(const QString &messageClass) override
    {
        auto state = std::make_shared<MessageState>();
        state->session = m_session;
        state->store = m_store;
        // Nothing reaches the store here. The folder and class are preset for a later Save or
        // Send.
        state->data.folderId = m_folderId;
        state->data.messageClass = messageClass;
        return makeMail(std::move(state));
    }
    ComPtr<IRDOItems> Restrict(const QString &filter) override
    {
        Restriction r = guarded([&] { return Restriction::parse(filter); });
        // Conditions already on this collection come first, followed by the new ones. The result
        // is a new Items with an empty cache, and this collection keeps its own filter.
        if (m_restriction)
            r.conditions = m_restriction->conditions + r.conditions;
        return makeCom<Items>(m_session, m_store, m_folderId, std::move(r));
    }

private:
    // Positions hold while nothing in the store changes; after a change they are read again.
    const QList<qint64> &ids()
    {
        const quint64 mark = m_store->changeCount();
        // An empty cache forces a read even when the change count is still 0. For example, after
        // the count goes from 5 to 6 the next call reads the ids again, and earlier positions may
        // then point elsewhere.
        if (!m_ids || mark != m_mark) {
            m_ids = guarded([&] {
                return m_restriction ? m_store->store().restrict(m_folderId, *m_restriction)
                                     : m_store->store().messageIds(m_folderId);
            });
            m_mark = mark;
        }
        return *m_ids;
    }

    SessionPtr m_session;
    std::shared_ptr<StoreHandle> m_store;
    qint64 m_folderId;
    std::optional<Restriction> m_restriction;
    std::optional<QList<qint64>> m_ids;
    quint64 m_mark = 0;
};

} // namespace

ComPtr<IRDOItems> makeItems(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store,
                            qint64 folderId)
{
    // A folder's collection starts without a restriction, so it lists every message id in the
    // folder.
    return makeCom<Items>(session, store, folderId, std::nullopt);
}

ComPtr<IRDOMail> makeMail(MessagePtr state)
{
    return makeCom<Mail>(std::move(state));
}

} // namespace mailstore
