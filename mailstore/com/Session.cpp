#include "mailstore/com/Session.h"

#include "mailstore/com/MailClient.h"
#include "mailstore/com/StoreHandle.h"
#include "mailstore/core/MessageFile.h"
#include "mailstore/core/ProfileStores.h"
#include "mailstore/picker/FolderPicker.h"
#include "platform/AtomicFile.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/DispatchTable.h"
#include "platform/com/TypeInfo.h"
#include "quorvel_version.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace mailstore {

namespace {

constexpr HRESULT MAPI_E_NOT_FOUND = hresult(0x8004010F);
constexpr HRESULT MAPI_E_LOGON_FAILED = hresult(0x80040111);
constexpr HRESULT MAPI_E_INVALID_PARAMETER = hresult(0x80070057);
constexpr HRESULT MAPI_E_NO_ACCESS = hresult(0x80070005);

constexpr CLSID CLSID_RDOStore{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B, 0x60, 0x7D, 0x10, 0x02, 0x00};
constexpr GUID LIBID_MailStore{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B, 0x60, 0x7D, 0x10, 0x03, 0x00};
constexpr IID IID_StoreAccount{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B, 0x60, 0x7D, 0x10, 0x04, 0x00};

FolderPickerHook &pickerHook()
{
    static FolderPickerHook hook;
    return hook;
}

[[noreturn]] void notFound(const QString &what)
{
    throw ComError(MAPI_E_NOT_FOUND, what);
}

// Converts a store failure into the error a COM caller sees.
template<class F> auto guarded(F &&f) -> decltype(f())
{
    try {
        return f();
    } catch (const StoreError &e) {
        throw ComError(E_FAIL, e.message());
    }
}

int positionArgument(int position, int count, const char *what)
{
    if (position < 1 || position > count)
        throw ComError(DISP_E_BADINDEX, QStringLiteral("%1 %2 is not between 1 and %3")
                                            .arg(QLatin1String(what))
                                            .arg(position)
                                            .arg(count));
    return position - 1;
}

QString optionalText(const Variant &v)
{
    return v.isNothing() ? QString() : v.toString();
}

// What every object of a session may reach: the profile and the open stores.
struct SessionState {
    ProfileStores profileStores;
    // One per store of `profileStores`, in the profile's order.
    std::vector<std::shared_ptr<StoreHandle>> stores;
    bool loggedOn = false;
    // The transport runs in this process while the session is logged on, and the mail-client
    // object is registered for as long.
    std::unique_ptr<TransportRunner> transport;
    std::unique_ptr<MailClientRegistration> mailClient;

    [[nodiscard]] const Profile &profile() const { return profileStores.profile(); }
    // The handle of one of the profile's stores; null for another store.
    [[nodiscard]] std::shared_ptr<StoreHandle> handleOf(const Store *store) const
    {
        for (const auto &s : stores)
            if (&s->store() == store)
                return s;
        return {};
    }
    // The handle of the profile's default store; throws MAPI_E_LOGON_FAILED when none is open.
    [[nodiscard]] std::shared_ptr<StoreHandle> defaultStore() const
    {
        const auto handle = handleOf(profileStores.defaultStore().get());
        if (!handle)
            throw ComError(MAPI_E_LOGON_FAILED, QStringLiteral("The session is not logged on"));
        return handle;
    }
};
using SessionPtr = std::shared_ptr<SessionState>;

// The content of one message while objects work on it: the saved state plus unsaved changes.
// Shared by the message and its attachment and recipient collections.
struct MessageState {
    SessionPtr session;
    std::shared_ptr<StoreHandle> store; // null for a stand-alone message over a file
    QString file;                       // stand-alone: the file it came from
    MessageData data;
};
using MessagePtr = std::shared_ptr<MessageState>;

ComPtr<IRDOStore> makeStore(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store);
ComPtr<IRDOFolder> makeFolder(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store,
                              qint64 folderId);
ComPtr<IRDOMail> makeMail(MessagePtr state);

// ------------------------------------------------------------------------------------------
class AddressEntry final : public DispatchObject<AddressEntry, IRDOAddressEntry> {
public:
    AddressEntry(QString name, QString address) : m_name(std::move(name)), m_address(std::move(address)) {}
    static const DispatchTable<AddressEntry> &dispatchTable()
    {
        static const auto t = DispatchTable<AddressEntry>(IRDOAddressEntry::IID_, "RDOAddressEntry")
                                  .get("Name", [](AddressEntry &e) { return Variant(e.Name()); })
                                  .get("Address", [](AddressEntry &e) { return Variant(e.Address()); })
                                  .get("SMTPAddress", [](AddressEntry &e) { return Variant(e.SMTPAddress()); });
        return t;
    }
    QString Name() override { return m_name; }
    QString Address() override { return m_address; }
    QString SMTPAddress() override { return m_address; }

private:
    QString m_name;
    QString m_address;
};

// The account behind a store, read by name only ("AccountType", "SMTPAddress").
class StoreAccount final : public DispatchObject<StoreAccount, IDispatch> {
public:
    explicit StoreAccount(QString address) : m_address(std::move(address)) {}
    static const DispatchTable<StoreAccount> &dispatchTable()
    {
        // Account type 1: an account that sends and receives as its own SMTP address.
        static const auto t = DispatchTable<StoreAccount>(IID_StoreAccount, "RDOAccount")
                                  .get("AccountType", [](StoreAccount &) { return Variant(1); })
                                  .get("SMTPAddress", [](StoreAccount &a) { return Variant(a.m_address); });
        return t;
    }

private:
    QString m_address;
};

// ------------------------------------------------------------------------------------------
class Recipient final : public DispatchObject<Recipient, IRDORecipient> {
public:
    Recipient(MessagePtr m, int index) : m_message(std::move(m)), m_index(index) {}
    static const DispatchTable<Recipient> &dispatchTable()
    {
        static const auto t = DispatchTable<Recipient>(IRDORecipient::IID_, "RDORecipient")
                                  .get("Name", [](Recipient &r) { return Variant(r.Name()); })
                                  .get("Address", [](Recipient &r) { return Variant(r.Address()); })
                                  .get("Type", [](Recipient &r) { return Variant(r.Type()); });
        return t;
    }
    QString Name() override { return entry().name; }
    QString Address() override { return entry().address; }
    int Type() override { return entry().type; }

private:
    const mailstore::Recipient &entry() const
    {
        const auto &list = m_message->data.recipients;
        if (m_index >= list.size())
            throw ComError(MAPI_E_NOT_FOUND, QStringLiteral("The recipient was removed"));
        return list.at(m_index);
    }
    MessagePtr m_message;
    int m_index;
};

class Recipients final : public DispatchObject<Recipients, IRDORecipients> {
public:
    explicit Recipients(MessagePtr m) : m_message(std::move(m)) {}
    static const DispatchTable<Recipients> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Recipients>(IRDORecipients::IID_, "RDORecipients")
                .get("Count", [](Recipients &r) { return Variant(r.Count()); })
                .method("Item", ArgCount{.total = 1}, [](Recipients &r, const QList<Variant> &a) {
                    return Variant(r.Item(a[0].toInt()));
                })
                .method("Add", ArgCount{.total = 1}, [](Recipients &r, const QList<Variant> &a) {
                    return Variant(r.Add(a[0].toString()));
                })
                .method("ResolveAll", ArgCount{.total = 2, .optional = 2}, [](Recipients &r, const QList<Variant> &a) {
                    return Variant(r.ResolveAll(a[0], a[1]));
                });
        return t;
    }
    int Count() override { return int(m_message->data.recipients.size()); }
    ComPtr<IRDORecipient> Item(int position) override
    {
        return makeCom<Recipient>(m_message, positionArgument(position, Count(), "Recipient"));
    }
    ComPtr<IRDORecipient> Add(const QString &address) override
    {
        m_message->data.recipients.append({address.trimmed(), address.trimmed(), 1, false});
        return makeCom<Recipient>(m_message, Count() - 1);
    }
    bool ResolveAll(const Variant &, const Variant &) override
    {
        // An address of the form local@domain resolves to itself; anything else stays unresolved.
        bool all = true;
        for (mailstore::Recipient &r : m_message->data.recipients) {
            const qsizetype at = r.address.indexOf(u'@');
            r.resolved = at > 0 && at < r.address.size() - 1 && !r.address.contains(u' ');
            all = all && r.resolved;
        }
        return all;
    }

private:
    MessagePtr m_message;
};

// ------------------------------------------------------------------------------------------
class Attachment final : public DispatchObject<Attachment, IRDOAttachment> {
public:
    Attachment(MessagePtr m, int index) : m_message(std::move(m)), m_index(index) {}
    static const DispatchTable<Attachment> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Attachment>(IRDOAttachment::IID_, "RDOAttachment")
                .get("FileName", [](Attachment &a) { return Variant(a.FileName()); })
                .get("DisplayName", [](Attachment &a) { return Variant(a.DisplayName()); })
                .method("SaveAsFile", ArgCount{.total = 1}, [](Attachment &a, const QList<Variant> &args) {
                    a.SaveAsFile(args[0].toString());
                    return Variant();
                });
        return t;
    }
    QString FileName() override { return entry().fileName; }
    QString DisplayName() override { return entry().displayName; }
    void SaveAsFile(const QString &path) override
    {
        if (!writeFileAtomically(path, entry().data))
            throw ComError(E_FAIL, QStringLiteral("Cannot write the attachment to %1").arg(path));
    }

private:
    const mailstore::Attachment &entry() const
    {
        const auto &list = m_message->data.attachments;
        if (m_index >= list.size())
            throw ComError(MAPI_E_NOT_FOUND, QStringLiteral("The attachment was removed"));
        return list.at(m_index);
    }
    MessagePtr m_message;
    int m_index;
};

class Attachments final : public DispatchObject<Attachments, IRDOAttachments> {
public:
    explicit Attachments(MessagePtr m) : m_message(std::move(m)) {}
    static const DispatchTable<Attachments> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Attachments>(IRDOAttachments::IID_, "RDOAttachments")
                .get("Count", [](Attachments &a) { return Variant(a.Count()); })
                .method("Item", ArgCount{.total = 1}, [](Attachments &a, const QList<Variant> &args) {
                    return Variant(a.Item(args[0].toInt()));
                })
                .method("Add", ArgCount{.total = 4, .optional = 3}, [](Attachments &a, const QList<Variant> &args) {
                    return Variant(a.Add(args[0].toString(),
                                         args[1].isNothing() ? 1 : args[1].toInt(), args[2],
                                         optionalText(args[3])));
                });
        return t;
    }
    int Count() override { return int(m_message->data.attachments.size()); }
    ComPtr<IRDOAttachment> Item(int position) override
    {
        return makeCom<Attachment>(m_message, positionArgument(position, Count(), "Attachment"));
    }
    ComPtr<IRDOAttachment> Add(const QString &source, int type, const Variant &,
                               const QString &displayName) override
    {
        if (type != 1)
            throw ComError(MAPI_E_INVALID_PARAMETER,
                           QStringLiteral("Only attachments by value (type 1) are supported"));
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly))
            throw ComError(E_FAIL, QStringLiteral("Cannot read %1: %2").arg(source, file.errorString()));
        const QString name = QFileInfo(source).fileName();
        m_message->data.attachments.append(
            {displayName.isEmpty() ? name : displayName, name, file.readAll()});
        return makeCom<Attachment>(m_message, Count() - 1);
    }

private:
    MessagePtr m_message;
};

// ------------------------------------------------------------------------------------------
class Mail final : public DispatchObject<Mail, IRDOMail> {
public:
    explicit Mail(MessagePtr state) : m_state(std::move(state)) {}
    static const DispatchTable<Mail> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Mail>(IRDOMail::IID_, "RDOMail")
                .get("EntryID", [](Mail &m) { return Variant(m.EntryID()); })
                .get("Subject", [](Mail &m) { return Variant(m.Subject()); })
                .put("Subject", [](Mail &m, const Variant &v) { m.SetSubject(v.toString()); })
                .get("Body", [](Mail &m) { return Variant(m.Body()); })
                .put("Body", [](Mail &m, const Variant &v) { m.SetBody(v.toString()); })
                .get("MessageClass", [](Mail &m) { return Variant(m.MessageClass()); })
                .get("SenderEmailAddress", [](Mail &m) { return Variant(m.SenderEmailAddress()); })
                .get("DeleteAfterSubmit", [](Mail &m) { return Variant(m.DeleteAfterSubmit()); })
                .put("DeleteAfterSubmit", [](Mail &m, const Variant &v) { m.SetDeleteAfterSubmit(v.toBool()); })
                .method("Save", NoArguments, [](Mail &m, const QList<Variant> &) { m.Save(); return Variant(); })
                .method("Send", NoArguments, [](Mail &m, const QList<Variant> &) { m.Send(); return Variant(); })
                .method("SaveAs", ArgCount{.total = 2, .optional = 1}, [](Mail &m, const QList<Variant> &a) {
                    m.SaveAs(a[0].toString(), a[1].isNothing() ? olMSG : a[1].toInt());
                    return Variant();
                })
                .method("Import", ArgCount{.total = 2, .optional = 1}, [](Mail &m, const QList<Variant> &a) {
                    m.Import(a[0].toString(), a[1].isNothing() ? olMSG : a[1].toInt());
                    return Variant();
                })
                .method("Delete", ArgCount{.total = 1, .optional = 1}, [](Mail &m, const QList<Variant> &a) {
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
        return s.store && s.data.id ? s.store->store().messageEntryId(s.data.id) : QString();
    }
    QString Subject() override { return m_state->data.subject; }
    void SetSubject(const QString &subject) override { m_state->data.subject = subject; }
    QString Body() override { return m_state->data.body; }
    void SetBody(const QString &body) override { m_state->data.body = body; }
    QString MessageClass() override { return m_state->data.messageClass; }
    QString SenderEmailAddress() override
    {
        return m_state->data.properties.value(QStringLiteral("SenderEmailAddress"));
    }
    QString NamedProperty(const QString &name) override
    {
        return m_state->data.properties.value(name);
    }
    void SetNamedProperty(const QString &name, const QString &value) override
    {
        if (name.isEmpty())
            throw ComError(MAPI_E_INVALID_PARAMETER, QStringLiteral("A property needs a name"));
        if (name == DeliveredProperty)
            throw ComError(MAPI_E_NO_ACCESS,
                           QStringLiteral("Only the transport sets the property \"%1\"").arg(name));
        m_state->data.properties.insert(name, value);
    }
    bool DeleteAfterSubmit() override { return m_state->data.deleteAfterSubmit; }
    void SetDeleteAfterSubmit(bool value) override { m_state->data.deleteAfterSubmit = value; }

    void Save() override
    {
        guarded([&] {
            if (m_state->store)
                m_state->store->save(m_state->data);
            else
                MessageFile::save(m_state->data, m_state->file);
        });
    }
    void Send() override
    {
        if (!m_state->store)
            throw ComError(E_FAIL, QStringLiteral("A message file cannot be sent"));
        guarded([&] {
            mailstore::Store &target = m_state->store->store();
            const auto outbox = target.defaultFolder(olFolderOutbox);
            if (!outbox)
                throw StoreError(QStringLiteral("The store \"%1\" has no Outbox").arg(target.displayName()));
            if (m_state->data.recipients.isEmpty())
                throw StoreError(QStringLiteral("The message has no recipient"));
            const qint64 from = m_state->data.folderId;
            const bool saved = m_state->data.id != 0;
            if (saved && from != outbox->id) {
                m_state->store->save(m_state->data);
                m_state->store->move(m_state->data.id, outbox->id);
                m_state->data.folderId = outbox->id;
            } else {
                m_state->data.folderId = outbox->id;
                m_state->store->save(m_state->data);
            }
        });
    }
    void SaveAs(const QString &path, int format) override
    {
        if (format != olMSG)
            throw ComError(MAPI_E_INVALID_PARAMETER,
                           QStringLiteral("Unknown file format %1 (3 is a message file)").arg(format));
        guarded([&] { MessageFile::save(m_state->data, path); });
    }
    void Import(const QString &path, int format) override
    {
        if (format != olMSG)
            throw ComError(MAPI_E_INVALID_PARAMETER,
                           QStringLiteral("Unknown file format %1 (3 is a message file)").arg(format));
        guarded([&] {
            // A stored item keeps the class it was created with; a file takes the file's.
            const QString messageClass = m_state->data.messageClass;
            MessageFile::load(path, m_state->data);
            if (m_state->store && !messageClass.isEmpty())
                m_state->data.messageClass = messageClass;
        });
    }
    void Delete(int mode) override
    {
        if (!m_state->store || m_state->data.id == 0)
            return; // never saved: nothing to delete
        guarded([&] { m_state->store->remove(m_state->data.id, DeleteMode(mode)); });
        m_state->data.id = 0;
    }
    ComPtr<IRDOAttachments> Attachments() override { return makeCom<mailstore::Attachments>(m_state); }
    ComPtr<IRDORecipients> Recipients() override { return makeCom<mailstore::Recipients>(m_state); }
    ComPtr<IRDOStore> Store() override
    {
        if (!m_state->store)
            throw ComError(MAPI_E_NOT_FOUND, QStringLiteral("A message file belongs to no store"));
        return makeStore(m_state->session, m_state->store);
    }
    ComPtr<IDispatch> Parent() override
    {
        if (!m_state->store)
            return {};
        return ComPtr<IDispatch>(makeFolder(m_state->session, m_state->store, m_state->data.folderId));
    }

private:
    MessagePtr m_state;
};

// ------------------------------------------------------------------------------------------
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
                .method("Item", ArgCount{.total = 1}, [](Items &i, const QList<Variant> &a) {
                    return Variant(i.Item(a[0].toInt()));
                })
                .method("Add", ArgCount{.total = 1, .optional = 1}, [](Items &i, const QList<Variant> &a) {
                    return Variant(i.Add(a[0].isNothing() ? QStringLiteral("IPM.Note") : a[0].toString()));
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
        const qint64 id = list.at(positionArgument(position, int(list.size()), "Item"));
        auto state = std::make_shared<MessageState>();
        state->session = m_session;
        state->store = m_store;
        state->data = guarded([&] { return m_store->store().message(id); });
        return makeMail(std::move(state));
    }
    ComPtr<IRDOMail> Add(const QString &messageClass) override
    {
        auto state = std::make_shared<MessageState>();
        state->session = m_session;
        state->store = m_store;
        state->data.folderId = m_folderId;
        state->data.messageClass = messageClass;
        return makeMail(std::move(state));
    }
    ComPtr<IRDOItems> Restrict(const QString &filter) override
    {
        Restriction r = guarded([&] { return Restriction::parse(filter); });
        if (m_restriction)
            r.conditions = m_restriction->conditions + r.conditions;
        return makeCom<Items>(m_session, m_store, m_folderId, std::move(r));
    }

private:
    // Positions hold while nothing in the store changes; after a change they are read again.
    const QList<qint64> &ids()
    {
        const quint64 mark = m_store->changeCount();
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

class Folders final : public DispatchObject<Folders, IRDOFolders> {
public:
    Folders(SessionPtr session, std::shared_ptr<StoreHandle> store, qint64 parentId)
        : m_session(std::move(session)), m_store(std::move(store)), m_parentId(parentId)
    {
    }
    static const DispatchTable<Folders> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Folders>(IRDOFolders::IID_, "RDOFolders")
                .method("GetFirst", NoArguments, [](Folders &f, const QList<Variant> &) { return Variant(f.GetFirst()); })
                .method("GetNext", NoArguments, [](Folders &f, const QList<Variant> &) { return Variant(f.GetNext()); })
                .get("Count", [](Folders &f) {
                    return Variant(int(f.m_store->store().subfolders(f.m_parentId).size()));
                });
        return t;
    }
    ComPtr<IRDOFolder> GetFirst() override
    {
        m_children = guarded([&] { return m_store->store().subfolders(m_parentId); });
        m_next = 0;
        return GetNext();
    }
    ComPtr<IRDOFolder> GetNext() override
    {
        if (m_next >= m_children.size())
            return {};
        return makeFolder(m_session, m_store, m_children.at(m_next++).id);
    }

private:
    SessionPtr m_session;
    std::shared_ptr<StoreHandle> m_store;
    qint64 m_parentId;
    QList<FolderData> m_children;
    qsizetype m_next = 0;
};

class Folder final : public DispatchObject<Folder, IRDOFolder> {
public:
    Folder(SessionPtr session, std::shared_ptr<StoreHandle> store, FolderData data)
        : m_session(std::move(session)), m_store(std::move(store)), m_data(std::move(data))
    {
    }
    static const DispatchTable<Folder> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Folder>(IRDOFolder::IID_, "RDOFolder")
                .get("EntryID", [](Folder &f) { return Variant(f.EntryID()); })
                .get("Name", [](Folder &f) { return Variant(f.Name()); })
                .get("StoreID", [](Folder &f) { return Variant(f.StoreID()); })
                .get("Items", [](Folder &f) { return Variant(f.Items()); })
                .get("Folders", [](Folder &f) { return Variant(f.Folders()); })
                .get("DefaultItemType", [](Folder &f) { return Variant(f.DefaultItemType()); })
                .get("FolderPath", [](Folder &f) { return Variant(f.FolderPath()); });
        return t;
    }
    QString EntryID() override { return m_store->store().folderEntryId(m_data.id); }
    QString Name() override { return m_data.name; }
    QString StoreID() override { return m_store->store().entryId(); }
    ComPtr<IRDOItems> Items() override
    {
        return makeCom<mailstore::Items>(m_session, m_store, m_data.id, std::nullopt);
    }
    ComPtr<IRDOFolders> Folders() override
    {
        return makeCom<mailstore::Folders>(m_session, m_store, m_data.id);
    }
    int DefaultItemType() override { return m_data.defaultItemType; }
    QString FolderPath() override
    {
        // "\\Personal Folders\\Calendar", as mail clients show a folder's place.
        const QString path = guarded([&] { return m_store->store().folderPath(m_data.id); });
        return QStringLiteral("\\\\") + QString(path).replace(u'/', u'\\');
    }

private:
    SessionPtr m_session;
    std::shared_ptr<StoreHandle> m_store;
    FolderData m_data;
};

// ------------------------------------------------------------------------------------------
ComPtr<ITypeLib> storeTypeLibrary()
{
    static const ComPtr<ITypeLib> lib =
        TypeLibraryBuilder(LIBID_MailStore, "MailStore")
            .dispatchInterface(IID_RDOStoreEvents, "IRDOStoreEvents")
            .method(OnMessageCreatedEx, "OnMessageCreatedEx", ArgCount{.total = 2})
            .method(OnMessageCopied, "OnMessageCopied", ArgCount{.total = 1})
            .method(OnMessageDeletedEx, "OnMessageDeletedEx", ArgCount{.total = 2})
            .method(OnMessageModifiedEx, "OnMessageModifiedEx", ArgCount{.total = 2})
            .method(OnMessageMoved3, "OnMessageMoved3", ArgCount{.total = 4})
            .coclass(CLSID_RDOStore, "RDOStore")
            .implements(IRDOStore::IID_, IMPLTYPEFLAG_FDEFAULT)
            .implements(IID_RDOStoreEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)
            .build();
    return lib;
}

class StoreObject final
    : public DispatchObject<StoreObject, IRDOStore, IConnectionPointContainer, IProvideClassInfo> {
public:
    StoreObject(SessionPtr session, std::shared_ptr<StoreHandle> store)
        : m_session(std::move(session)), m_store(std::move(store))
    {
    }
    static const DispatchTable<StoreObject> &dispatchTable()
    {
        static const auto t =
            DispatchTable<StoreObject>(IRDOStore::IID_, "RDOStore")
                .get("EntryID", [](StoreObject &s) { return Variant(s.EntryID()); })
                .get("Name", [](StoreObject &s) { return Variant(s.Name()); })
                .get("StoreKind", [](StoreObject &s) { return Variant(s.StoreKind()); })
                .get("IPMRootFolder", [](StoreObject &s) { return Variant(s.IPMRootFolder()); })
                .method("GetDefaultFolder", ArgCount{.total = 1}, [](StoreObject &s, const QList<Variant> &a) {
                    return Variant(s.GetDefaultFolder(a[0].toInt()));
                })
                .get("StoreAccount", [](StoreObject &s) {
                    return Variant(makeCom<StoreAccount>(s.m_session->profile().address));
                })
                .get("Owner", [](StoreObject &s) {
                    const Profile &p = s.m_session->profile();
                    return Variant(makeCom<AddressEntry>(p.displayName, p.address));
                });
        return t;
    }
    QString EntryID() override { return m_store->store().entryId(); }
    QString Name() override { return m_store->store().displayName(); }
    int StoreKind() override { return int(m_store->store().kind()); }
    ComPtr<IRDOFolder> IPMRootFolder() override
    {
        return makeFolder(m_session, m_store, guarded([&] { return m_store->store().rootFolder().id; }));
    }
    ComPtr<IRDOFolder> GetDefaultFolder(int folderType) override
    {
        const auto f =
            guarded([&] { return m_store->store().defaultFolder(DefaultFolder(folderType)); });
        if (!f)
            notFound(QStringLiteral("The store \"%1\" has no default folder of kind %2")
                         .arg(Name())
                         .arg(folderType));
        return makeFolder(m_session, m_store, f->id);
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints **points) override
    {
        return m_store->connectionPoints().enumConnectionPoints(points);
    }
    HRESULT FindConnectionPoint(const IID &iid, IConnectionPoint **point) override
    {
        return m_store->connectionPoints().findConnectionPoint(iid, point);
    }
    HRESULT GetClassInfo(ITypeInfo **info) override
    {
        return storeTypeLibrary()->GetTypeInfoOfGuid(CLSID_RDOStore, info);
    }

private:
    SessionPtr m_session;
    std::shared_ptr<StoreHandle> m_store;
};

class Stores final : public DispatchObject<Stores, IRDOStores> {
public:
    explicit Stores(SessionPtr session) : m_session(std::move(session)) {}
    static const DispatchTable<Stores> &dispatchTable()
    {
        static const auto t = DispatchTable<Stores>(IRDOStores::IID_, "RDOStores")
                                  .get("Count", [](Stores &s) { return Variant(s.Count()); })
                                  .method("Item", ArgCount{.total = 2, .optional = 1}, [](Stores &s, const QList<Variant> &a) {
                                      return Variant(s.Item(a[0].toInt(), a[1]));
                                  });
        return t;
    }
    int Count() override { return int(m_session->stores.size()); }
    ComPtr<IRDOStore> Item(int position, const Variant &) override
    {
        return makeStore(m_session,
                         m_session->stores.at(size_t(positionArgument(position, Count(), "Store"))));
    }

private:
    SessionPtr m_session;
};

class Session final : public DispatchObject<Session, IRDOSession> {
public:
    Session() : m_state(std::make_shared<SessionState>()) {}
    static const DispatchTable<Session> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Session>(IRDOSession::IID_, "RDOSession")
                .method("Logon", ArgCount{.total = 6, .optional = 6}, [](Session &s, const QList<Variant> &a) {
                    s.Logon(a[0], a[1], a[2], a[3], a[4], a[5]);
                    return Variant();
                })
                .method("Logoff", NoArguments, [](Session &s, const QList<Variant> &) { s.Logoff(); return Variant(); })
                .get("Stores", [](Session &s) { return Variant(s.Stores()); })
                .method("GetDefaultFolder", ArgCount{.total = 1}, [](Session &s, const QList<Variant> &a) {
                    return Variant(s.GetDefaultFolder(a[0].toInt()));
                })
                .method("GetMessageFromID", ArgCount{.total = 3, .optional = 2}, [](Session &s, const QList<Variant> &a) {
                    return Variant(s.GetMessageFromID(a[0].toString(), a[1], a[2]));
                })
                .method("GetFolderFromID", ArgCount{.total = 3, .optional = 2}, [](Session &s, const QList<Variant> &a) {
                    return Variant(s.GetFolderFromID(a[0].toString(), a[1], a[2]));
                })
                .method("GetStoreFromID", ArgCount{.total = 2, .optional = 1}, [](Session &s, const QList<Variant> &a) {
                    return Variant(s.GetStoreFromID(a[0].toString(), a[1]));
                })
                .get("CurrentUser", [](Session &s) { return Variant(s.CurrentUser()); })
                .method("GetMessageFromMsgFile", ArgCount{.total = 2, .optional = 1}, [](Session &s, const QList<Variant> &a) {
                    return Variant(s.GetMessageFromMsgFile(a[0].toString(), a[1]));
                })
                .get("OutlookVersion", [](Session &s) { return Variant(s.OutlookVersion()); })
                .method("PickFolder", ArgCount{.total = 5, .optional = 5}, [](Session &s, const QList<Variant> &a) {
                    return Variant(s.PickFolder(a[0], a[1], a[2], a[3], a[4].isNothing() ? 0 : a[4].toInt()));
                });
        return t;
    }

    void Logon(const Variant &, const Variant &, const Variant &, const Variant &, const Variant &,
               const Variant &) override
    {
        if (m_state->loggedOn)
            return;
        guarded([&] {
            ProfileStores opened = ProfileStores::open(Profile::defaultDirectory());
            std::vector<std::shared_ptr<StoreHandle>> stores;
            for (const std::shared_ptr<mailstore::Store> &store : opened.stores())
                stores.push_back(std::make_shared<StoreHandle>(store));
            m_state->profileStores = std::move(opened);
            m_state->stores = std::move(stores);
            m_state->loggedOn = true;
            const auto home = m_state->defaultStore();
            m_state->transport =
                std::make_unique<TransportRunner>(m_state->profile(), home->store().path());
            m_state->mailClient = std::make_unique<MailClientRegistration>(*m_state->transport);
            m_state->transport->requestPass();
        });
    }
    void Logoff() override
    {
        // Objects handed out keep what they need; the session itself lets go, and the
        // transport stops with it.
        m_state->mailClient.reset();
        m_state->transport.reset();
        m_state = std::make_shared<SessionState>();
    }
    ComPtr<IRDOStores> Stores() override
    {
        requireLogon();
        return makeCom<mailstore::Stores>(m_state);
    }
    ComPtr<IRDOFolder> GetDefaultFolder(int folderType) override
    {
        requireLogon();
        const auto store = m_state->defaultStore();
        const auto f =
            guarded([&] { return store->store().defaultFolder(DefaultFolder(folderType)); });
        if (!f)
            notFound(QStringLiteral("No default folder of kind %1").arg(folderType));
        return makeFolder(m_state, store, f->id);
    }
    ComPtr<IRDOMail> GetMessageFromID(const QString &entryId, const Variant &storeId,
                                      const Variant &) override
    {
        const auto [store, number] = locate(entryId, EntryKind::Message, storeId);
        auto state = std::make_shared<MessageState>();
        state->session = m_state;
        state->store = store;
        state->data = guarded([&] { return store->store().message(number); });
        return makeMail(std::move(state));
    }
    ComPtr<IRDOFolder> GetFolderFromID(const QString &entryId, const Variant &storeId,
                                       const Variant &) override
    {
        const auto [store, number] = locate(entryId, EntryKind::Folder, storeId);
        return makeFolder(m_state, store, number);
    }
    ComPtr<IRDOStore> GetStoreFromID(const QString &entryId, const Variant &) override
    {
        const auto [store, number] = locate(entryId, EntryKind::Store, Variant());
        return makeStore(m_state, store);
    }
    ComPtr<IRDOAddressEntry> CurrentUser() override
    {
        requireLogon();
        return makeCom<AddressEntry>(m_state->profile().displayName, m_state->profile().address);
    }
    ComPtr<IRDOMail> GetMessageFromMsgFile(const QString &path, const Variant &createNew) override
    {
        auto state = std::make_shared<MessageState>();
        state->session = m_state;
        state->file = path;
        if (!createNew.isNothing() && createNew.toBool() && !QFileInfo::exists(path))
            return makeMail(std::move(state));
        guarded([&] { MessageFile::load(path, state->data); });
        return makeMail(std::move(state));
    }
    QString OutlookVersion() override
    {
        return QStringLiteral(QUORVEL_VERSION_TEXT " (Quorvel mail store)");
    }
    ComPtr<IRDOFolder> PickFolder(const Variant &, const Variant &, const Variant &, const Variant &,
                                  int defaultItemType) override
    {
        requireLogon();
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            throw ComError(E_FAIL, QStringLiteral("The folder picker needs a window system"));
        QList<mailstore::Store *> stores;
        for (const auto &s : m_state->stores)
            stores.append(&s->store());
        FolderPickerDialog dialog(stores, defaultItemType, QApplication::activeWindow());
        if (const FolderPickerHook &hook = pickerHook())
            QTimer::singleShot(0, &dialog, [&dialog, hook] { hook(dialog); });
        dialog.exec();
        const FolderPickerDialog::Choice choice = dialog.choice();
        if (!choice.store)
            return {};
        const auto handle = m_state->handleOf(choice.store);
        return handle ? makeFolder(m_state, handle, choice.folderId) : ComPtr<IRDOFolder>();
    }

private:
    void requireLogon() const
    {
        if (!m_state->loggedOn)
            throw ComError(MAPI_E_LOGON_FAILED, QStringLiteral("The session is not logged on"));
    }
    std::pair<std::shared_ptr<StoreHandle>, qint64> locate(const QString &entryId, EntryKind kind,
                                                           const Variant &storeId) const
    {
        requireLogon();
        using Outcome = ProfileStores::Lookup::Outcome;
        const ProfileStores::Lookup found =
            guarded([&] { return m_state->profileStores.find(entryId, kind); });
        if (found.outcome == Outcome::NotAnId)
            notFound(QStringLiteral("Unknown entry id %1").arg(entryId));
        if (!storeId.isNothing() && !optionalText(storeId).isEmpty()) {
            const auto store = EntryId::parse(storeId.toString());
            if (!store || store->kind != EntryKind::Store || store->store != found.id->store)
                notFound(QStringLiteral("The entry id %1 is not of the store %2")
                             .arg(entryId, storeId.toString()));
        }
        if (found.outcome == Outcome::NoSuchStore)
            notFound(QStringLiteral("Unknown entry id %1 (no such store in the profile)").arg(entryId));
        if (found.outcome == Outcome::Gone)
            notFound(QStringLiteral("Unknown entry id %1 (no longer in the store)").arg(entryId));
        return {m_state->handleOf(found.store.get()), found.id->number};
    }

    SessionPtr m_state;
};

ComPtr<IRDOStore> makeStore(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store)
{
    return makeCom<StoreObject>(session, store);
}

ComPtr<IRDOFolder> makeFolder(const SessionPtr &session, const std::shared_ptr<StoreHandle> &store,
                              qint64 folderId)
{
    return makeCom<Folder>(session, store, guarded([&] { return store->store().folder(folderId); }));
}

ComPtr<IRDOMail> makeMail(MessagePtr state)
{
    return makeCom<Mail>(std::move(state));
}

} // namespace

ComPtr<IRDOSession> createSession()
{
    return makeCom<Session>();
}

void setFolderPickerHook(FolderPickerHook hook)
{
    pickerHook() = std::move(hook);
}

} // namespace mailstore

// The module's entry points.
extern "C" __attribute__((visibility("default"))) HRESULT
DllGetClassObject(const CLSID &clsid, const IID &iid, void **object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_RDOSession)
        return CLASS_E_CLASSNOTAVAILABLE;
    const auto factory = makeCom<ClassFactory>([] { return ComPtr<IUnknown>(mailstore::createSession()); });
    return factory->QueryInterface(iid, object);
}

// Answers the folder picker in place of a person (tests, the demo); null restores the person.
extern "C" __attribute__((visibility("default"))) void
MailStoreSetFolderPickerHook(const mailstore::FolderPickerHook *hook)
{
    mailstore::setFolderPickerHook(hook ? *hook : mailstore::FolderPickerHook());
}
