/*
 * Exposes a message's recipients and attachments, and a plain name and address pair, as scriptable
 * dispatch objects. Each class registers its properties and methods in a static dispatch table,
 * whose lambdas unpack the argument list and call the typed member. Collection and item objects
 * all hold the same shared message pointer. Item objects keep only a zero-based index into the
 * message's list and re-read the entry on each access, so a change made through one object shows
 * in the others. Positions given by scripts are one-based and are converted by positionArgument.
 */
#include "mailstore/com/SessionObjects.h"
#include "platform/AtomicFile.h"
#include "platform/com/DispatchTable.h"

#include <QFile>
#include <QFileInfo>

namespace mailstore {

namespace {

// Holds a fixed name and address that never change after construction.
class AddressEntry final : public DispatchObject<AddressEntry, IRDOAddressEntry> {
public:
    AddressEntry(QString name, QString address)
        : m_name(std::move(name)), m_address(std::move(address))
    {
    }
    static const DispatchTable<AddressEntry> &dispatchTable()
    {
        // Built once, on the first call, as a function-local static; each get entry maps a
        // property name to the matching getter.
        static const auto t =
            DispatchTable<AddressEntry>(IRDOAddressEntry::IID_, "RDOAddressEntry")
                .get("Name", [](AddressEntry &e) { return Variant(e.Name()); })
                .get("Address", [](AddressEntry &e) { return Variant(e.Address()); })
                .get("SMTPAddress", [](AddressEntry &e) { return Variant(e.SMTPAddress()); });
        return t;
    }
    QString Name() override { return m_name; }
    QString Address() override { return m_address; }
    // Returns the same stored string as Address, with no conversion.
    QString SMTPAddress() override { return m_address; }

private:
    QString m_name;
    QString m_address;
};

// A live view of one recipient, by zero-based index into the shared message's recipient list,
// rather than a snapshot of it.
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
    // The index is checked on every access because the list can shrink after this object was made.
    // Only the upper bound is tested: the indexes this file creates come from positionArgument or
    // from Count() - 1 after an append, so they are never negative.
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
        static const auto t = DispatchTable<Recipients>(IRDORecipients::IID_, "RDORecipients")
                                  .get("Count", [](Recipients &r) { return Variant(r.Count()); })
                                  .method("Item", ArgCount{.total = 1},
                                          [](Recipients &r, const QList<Variant> &a) {
                                              // The script passes a one-based position; Item
                                              // converts it.
                                              return Variant(r.Item(a[0].toInt()));
                                          })
                                  .method("Add", ArgCount{.total = 1},
                                          [](Recipients &r, const QList<Variant> &a) {
                                              return Variant(r.Add(a[0].toString()));
                                          })
                                  .method("ResolveAll", ArgCount{.total = 2, .optional = 2},
                                          [](Recipients &r, const QList<Variant> &a) {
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
        // The trimmed text is stored as both the name and the address, with type 1 and not yet
        // resolved.
        m_message->data.recipients.append({address.trimmed(), address.trimmed(), 1, false});
        // The new recipient is the last one, so after the append its index is Count() - 1.
        return makeCom<Recipient>(m_message, Count() - 1);
    }
    bool ResolveAll(const Variant &, const Variant &) override
    {
        // An address of the form local@domain resolves to itself; anything else stays unresolved.
        bool all = true;
        for (mailstore::Recipient &r : m_message->data.recipients) {
            const qsizetype at = r.address.indexOf(u'@');
            // Needs an @ with at least one character on each side and no space anywhere. For
            // "x@y", at is 1 and the size is 3, so 1 > 0 and 1 < 2 and the address resolves. "@y"
            // fails because at is 0, "x@" fails because at equals size - 1, and a string with no @
            // gives -1.
            r.resolved = at > 0 && at < r.address.size() - 1 && !r.address.contains(u' ');
            // Each recipient's flag is still updated after an earlier one fails. An empty list
            // returns true.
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
    // Same index-based live view as Recipient, over the message's attachments.
    Attachment(MessagePtr m, int index) : m_message(std::move(m)), m_index(index) {}
    static const DispatchTable<Attachment> &dispatchTable()
    {
        static const auto t =
            DispatchTable<Attachment>(IRDOAttachment::IID_, "RDOAttachment")
                .get("FileName", [](Attachment &a) { return Variant(a.FileName()); })
                .get("DisplayName", [](Attachment &a) { return Variant(a.DisplayName()); })
                .method("SaveAsFile", ArgCount{.total = 1},
                        [](Attachment &a, const QList<Variant> &args) {
                            a.SaveAsFile(args[0].toString());
                            return Variant();
                        });
        return t;
    }
    QString FileName() override { return entry().fileName; }
    QString DisplayName() override { return entry().displayName; }
    void SaveAsFile(const QString &path) override
    {
        // entry() throws first if the attachment was removed. A false result from the write
        // becomes E_FAIL, with the path in the message.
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
                .method("Item", ArgCount{.total = 1},
                        [](Attachments &a, const QList<Variant> &args) {
                            return Variant(a.Item(args[0].toInt()));
                        })
                .method("Add", ArgCount{.total = 4, .optional = 3},
                        [](Attachments &a, const QList<Variant> &args) {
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
        // Any type other than 1 is rejected before the source file is touched.
        if (type != 1)
            throw ComError(MAPI_E_INVALID_PARAMETER,
                           QStringLiteral("Only attachments by value (type 1) are supported"));
        QFile file(source);
        // A failure to open is reported with Qt's error text for the file.
        if (!file.open(QIODevice::ReadOnly))
            throw ComError(E_FAIL,
                           QStringLiteral("Cannot read %1: %2").arg(source, file.errorString()));
        // The last path component is the file name. It is also used as the display name when none
        // was given. The whole file content is read into the message at once.
        const QString name = QFileInfo(source).fileName();
        m_message->data.attachments.append(
            {displayName.isEmpty() ? name : displayName, name, file.readAll()});
        // The new attachment is appended last, so its index is Count() - 1.
        return makeCom<Attachment>(m_message, Count() - 1);
    }

private:
    MessagePtr m_message;
};

} // namespace

// These factories are the only way other files get these objects; each call wraps the given
// message in a new collection or entry.
ComPtr<IRDOAttachments> makeAttachments(MessagePtr message)
{
    return makeCom<Attachments>(std::move(message));
}

ComPtr<IRDORecipients> makeRecipients(MessagePtr message)
{
    return makeCom<Recipients>(std::move(message));
}

ComPtr<IRDOAddressEntry> makeAddressEntry(QString name, QString address)
{
    return makeCom<AddressEntry>(std::move(name), std::move(address));
}

} // namespace mailstore
