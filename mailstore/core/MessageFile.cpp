#include "mailstore/core/MessageFile.h"

#include "mailstore/msg/MsgFile.h"
#include "messaging/Codes.h"
#include "platform/AtomicFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace mailstore {

namespace {

constexpr quint16 DeleteAfterSubmit = 0x0E01;
constexpr quint16 ChangeKey = 0x65E2;              // PidTagChangeKey
constexpr quint16 PredecessorChangeList = 0x65E3;  // PidTagPredecessorChangeList
constexpr quint16 AttachmentContactPhoto = 0x7FFF; // PidTagAttachmentContactPhoto

const QUuid LogSet = msg::mapiGuid(0x0006200A);
const QUuid NoteSet = msg::mapiGuid(0x0006200E);

// The common properties of each kind of item, as the Outlook properties that other programs
// read. A property applies to the message classes that start with `classPrefix`.
struct KnownProperty {
    const char *classPrefix;
    const char *name;
    quint16 tag; // a tagged property, or 0 for a named one
    QUuid set;   // named: the property set
    quint32 lid; // named: the number
    msg::PropType type;
    const char *stringName = nullptr; // named by a string (in `set`) instead of a number
};

const QList<KnownProperty> &knownProperties()
{
    using msg::PropType;
    namespace ps = msg::propset;
    static const QList<KnownProperty> list{
        {"IPM.Appointment", "Start", 0, ps::Appointment, 0x820D, PropType::SysTime},
        {"IPM.Appointment", "End", 0, ps::Appointment, 0x820E, PropType::SysTime},
        {"IPM.Appointment", "Location", 0, ps::Appointment, 0x8208, PropType::Unicode},
        {"IPM.Appointment", "AllDayEvent", 0, ps::Appointment, 0x8215, PropType::Boolean},
        {"IPM.Appointment", "BusyStatus", 0, ps::Appointment, 0x8205, PropType::Int32},
        // The TZID of the zone Start and End were given in (iCalendar's name of it).
        {"IPM.Appointment", "TimeZoneDescription", 0, ps::Appointment, 0x8234, PropType::Unicode},
        // Whether the appointment recurs. Outlook's own pattern (PidLidAppointmentRecur, a
        // binary structure) is not made; the rule travels as the named texts "RecurrenceRule",
        // "RecurrenceExceptionDates" and "RecurrenceDates" (iCalendar's RRULE, EXDATE, RDATE).
        {"IPM.Appointment", "IsRecurring", 0, ps::Appointment, 0x8223, PropType::Boolean},
        {"IPM.Contact", "FullName", 0x3001, {}, 0, PropType::Unicode},
        {"IPM.Contact", "FirstName", 0x3A06, {}, 0, PropType::Unicode},
        {"IPM.Contact", "LastName", 0x3A11, {}, 0, PropType::Unicode},
        {"IPM.Contact", "MiddleName", 0x3A44, {}, 0, PropType::Unicode},
        {"IPM.Contact", "Title", 0x3A45, {}, 0, PropType::Unicode}, // "Dr.": the name's prefix
        {"IPM.Contact", "Suffix", 0x3A05, {}, 0, PropType::Unicode},
        {"IPM.Contact", "CompanyName", 0x3A16, {}, 0, PropType::Unicode},
        {"IPM.Contact", "Department", 0x3A18, {}, 0, PropType::Unicode},
        {"IPM.Contact", "JobTitle", 0x3A17, {}, 0, PropType::Unicode},
        {"IPM.Contact", "Birthday", 0x3A42, {}, 0, PropType::SysTime},
        {"IPM.Contact", "BusinessTelephoneNumber", 0x3A08, {}, 0, PropType::Unicode},
        {"IPM.Contact", "Business2TelephoneNumber", 0x3A1B, {}, 0, PropType::Unicode},
        {"IPM.Contact", "HomeTelephoneNumber", 0x3A09, {}, 0, PropType::Unicode},
        {"IPM.Contact", "Home2TelephoneNumber", 0x3A2F, {}, 0, PropType::Unicode},
        {"IPM.Contact", "MobileTelephoneNumber", 0x3A1C, {}, 0, PropType::Unicode},
        {"IPM.Contact", "OtherTelephoneNumber", 0x3A1F, {}, 0, PropType::Unicode},
        {"IPM.Contact", "BusinessFaxNumber", 0x3A24, {}, 0, PropType::Unicode},
        {"IPM.Contact", "HomeFaxNumber", 0x3A25, {}, 0, PropType::Unicode},
        {"IPM.Contact", "OtherFaxNumber", 0x3A23, {}, 0, PropType::Unicode},
        {"IPM.Contact", "PagerNumber", 0x3A21, {}, 0, PropType::Unicode},
        {"IPM.Contact", "CarTelephoneNumber", 0x3A1E, {}, 0, PropType::Unicode},
        {"IPM.Contact", "HomeAddressStreet", 0x3A5D, {}, 0, PropType::Unicode},
        {"IPM.Contact", "HomeAddressCity", 0x3A59, {}, 0, PropType::Unicode},
        {"IPM.Contact", "HomeAddressState", 0x3A5C, {}, 0, PropType::Unicode},
        {"IPM.Contact", "HomeAddressPostalCode", 0x3A5B, {}, 0, PropType::Unicode},
        {"IPM.Contact", "HomeAddressCountry", 0x3A5A, {}, 0, PropType::Unicode},
        {"IPM.Contact", "HomeAddressPostOfficeBox", 0x3A5E, {}, 0, PropType::Unicode},
        {"IPM.Contact", "BusinessAddressStreet", 0, ps::Address, 0x8045, PropType::Unicode},
        {"IPM.Contact", "BusinessAddressCity", 0, ps::Address, 0x8046, PropType::Unicode},
        {"IPM.Contact", "BusinessAddressState", 0, ps::Address, 0x8047, PropType::Unicode},
        {"IPM.Contact", "BusinessAddressPostalCode", 0, ps::Address, 0x8048, PropType::Unicode},
        {"IPM.Contact", "BusinessAddressCountry", 0, ps::Address, 0x8049, PropType::Unicode},
        {"IPM.Contact", "BusinessAddressPostOfficeBox", 0, ps::Address, 0x804A, PropType::Unicode},
        {"IPM.Contact", "Email1Address", 0, ps::Address, 0x8083, PropType::Unicode},
        {"IPM.Contact", "Email1DisplayName", 0, ps::Address, 0x8080, PropType::Unicode},
        {"IPM.Contact", "Email2Address", 0, ps::Address, 0x8093, PropType::Unicode},
        {"IPM.Contact", "Email3Address", 0, ps::Address, 0x80A3, PropType::Unicode},
        // The photo itself is the attachment "ContactPicture.jpg" (see encode).
        {"IPM.Contact", "HasPicture", 0, ps::Address, 0x8015, PropType::Boolean},
        {"IPM.Task", "StartDate", 0, ps::Task, 0x8104, PropType::SysTime},
        {"IPM.Task", "DueDate", 0, ps::Task, 0x8105, PropType::SysTime},
        {"IPM.Task", "Status", 0, ps::Task, 0x8101, PropType::Int32},
        {"IPM.Task", "PercentComplete", 0, ps::Task, 0x8102, PropType::Double},
        {"IPM.Task", "Complete", 0, ps::Task, 0x811C, PropType::Boolean},
        {"IPM.Task", "DateCompleted", 0, ps::Task, 0x810F, PropType::SysTime},
        {"IPM.Activity", "Type", 0, LogSet, 0x8700, PropType::Unicode},
        {"IPM.Activity", "Start", 0, LogSet, 0x8706, PropType::SysTime},
        {"IPM.Activity", "End", 0, LogSet, 0x8708, PropType::SysTime},
        {"IPM.StickyNote", "Color", 0, NoteSet, 0x8B00, PropType::Int32},
        {"", "SenderName", 0x0C1A, {}, 0, PropType::Unicode},
        {"", "SentTime", 0x0039, {}, 0, PropType::SysTime},
        {"", "ReceivedTime", 0x0E06, {}, 0, PropType::SysTime},
        {"", "SenderEmailAddress", 0x0C1F, {}, 0, PropType::Unicode},
        {"", "Sensitivity", 0x0036, {}, 0, PropType::Int32}, // 0 normal … 3 confidential
        {"", "Importance", 0x0017, {}, 0, PropType::Int32},  // 0 low, 1 normal, 2 high
        {"", "ReminderSet", 0, ps::Common, 0x8503, PropType::Boolean},
        {"", "ReminderMinutesBeforeStart", 0, ps::Common, 0x8501, PropType::Int32},
        // When the person last dismissed the reminder (iCalendar's ACKNOWLEDGED, a time): Outlook
        // has no such property, so it travels as a time named "AlarmAcknowledged", which other
        // programs keep as it is.
        {"", "ReminderAcknowledged", 0, ps::PublicStrings, 0, PropType::SysTime,
         "AlarmAcknowledged"},
        // The names joined with ", " (see typed()); Outlook's keywords, a list of strings.
        {"", "Categories", 0, ps::PublicStrings, 0, PropType::MultiUnicode, "Keywords"},
    };
    return list;
}

bool appliesTo(const KnownProperty &p, const QString &messageClass)
{
    return messageClass.startsWith(QLatin1String(p.classPrefix), Qt::CaseInsensitive);
}

const KnownProperty *known(const QString &name, const QString &messageClass)
{
    for (const KnownProperty &p : knownProperties())
        if (appliesTo(p, messageClass) && name == QLatin1String(p.name))
            return &p;
    return nullptr;
}

// The typed value of a property's text; nothing when the text does not fit the type (the
// property then travels as a named string, so nothing is lost).
std::optional<msg::PropValue> typed(msg::PropType type, const QString &text)
{
    using msg::PropType;
    switch (type) {
    case PropType::Unicode:
        return msg::PropValue{type, text};
    case PropType::SysTime: {
        QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!t.isValid())
            return std::nullopt;
        return msg::PropValue{type, t.toUTC()};
    }
    case PropType::Int32: {
        bool ok = false;
        const int v = text.toInt(&ok);
        return ok ? std::optional(msg::PropValue{type, v}) : std::nullopt;
    }
    case PropType::Double: {
        bool ok = false;
        const double v = text.toDouble(&ok);
        return ok ? std::optional(msg::PropValue{type, v}) : std::nullopt;
    }
    case PropType::MultiUnicode: {
        // A list kept as text with ", " between the items (a category holds no comma).
        QStringList items;
        for (const QString &item : text.split(u','))
            if (!item.trimmed().isEmpty())
                items.append(item.trimmed());
        if (items.isEmpty())
            return std::nullopt;
        return msg::PropValue{type, items};
    }
    case PropType::Boolean:
        if (text == u"True" || text == u"1")
            return msg::PropValue{type, true};
        if (text == u"False" || text == u"0")
            return msg::PropValue{type, false};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

QString textOf(const msg::PropValue &v)
{
    switch (v.type) {
    case msg::PropType::SysTime:
        return v.value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    case msg::PropType::Boolean:
        return v.value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case msg::PropType::MultiUnicode:
    case msg::PropType::MultiString8:
        return v.value.toStringList().join(QStringLiteral(", "));
    default:
        return v.value.toString();
    }
}

msg::NamedKey publicString(const QString &name)
{
    return {msg::propset::PublicStrings, name};
}

msg::NamedKey namedKey(const KnownProperty &p)
{
    if (p.stringName)
        return {p.set, QString::fromLatin1(p.stringName)};
    return {p.set, p.lid};
}

} // namespace

QByteArray MessageFile::encode(const MessageData &m)
{
    msg::Message out;
    out.setMessageClass(m.messageClass);
    out.setSubject(m.subject);
    out.setBody(m.body);
    if (m.created.isValid())
        out.props.set(msg::tag::CreationTime, {msg::PropType::SysTime, m.created.toUTC()});
    if (m.modified.isValid())
        out.props.set(msg::tag::LastModificationTime, {msg::PropType::SysTime, m.modified.toUTC()});
    if (m.deleteAfterSubmit)
        out.props.set(DeleteAfterSubmit, {msg::PropType::Boolean, true});
    if (!m.changeKey.isEmpty())
        out.props.set(ChangeKey, {msg::PropType::Binary, m.changeKey});
    if (!m.predecessors.isEmpty())
        out.props.set(PredecessorChangeList, {msg::PropType::Binary, m.predecessors});
    for (auto it = m.properties.cbegin(); it != m.properties.cend(); ++it) {
        if (isTransportProperty(it.key()))
            continue; // the marks of this store's transport, meaningless anywhere else
        const KnownProperty *p = known(it.key(), m.messageClass);
        const auto value = p ? typed(p->type, it.value()) : std::nullopt;
        if (p && value && p->tag)
            out.props.set(p->tag, *value);
        else if (p && value)
            out.props.setNamed(namedKey(*p), *value);
        else
            out.props.setNamed(publicString(it.key()), {msg::PropType::Unicode, it.value()});
    }
    for (const Recipient &r : m.recipients)
        out.recipients.append(
            msg::Recipient::smtp(r.address, r.name, msg::Recipient::Type(r.type)));
    for (const Attachment &a : m.attachments) {
        msg::Attachment attachment;
        attachment.setFileName(a.fileName);
        attachment.props.setString(msg::tag::DisplayName, a.displayName);
        attachment.data = a.data;
        // A contact's photo is the attachment Outlook shows as the contact's picture.
        if (m.messageClass.startsWith(QLatin1String("IPM.Contact"), Qt::CaseInsensitive) &&
            a.fileName.startsWith(QLatin1String("ContactPicture"), Qt::CaseInsensitive))
            attachment.props.set(AttachmentContactPhoto, {msg::PropType::Boolean, true});
        out.attachments.append(std::move(attachment));
    }
    try {
        return msg::write(out);
    } catch (const msg::MsgFormatError &e) {
        throw StoreError(
            QStringLiteral("The message cannot be written as a message file: %1").arg(e.message()));
    }
}

void MessageFile::decode(const QByteArray &file, MessageData &m)
{
    msg::Message in;
    try {
        in = msg::read(file);
    } catch (const msg::MsgFormatError &e) {
        throw StoreError(QStringLiteral("Not a readable message file: %1").arg(e.message()));
    }
    m.messageClass = in.messageClass().isEmpty() ? NoteMessageClass : in.messageClass();
    m.subject = in.subject();
    m.body = in.body();
    const msg::PropValue *das = in.props.value(DeleteAfterSubmit);
    m.deleteAfterSubmit = das && das->type == msg::PropType::Boolean && das->value.toBool();
    auto binary = [&](quint16 tag) {
        const msg::PropValue *v = in.props.value(tag);
        return v && v->type == msg::PropType::Binary ? v->value.toByteArray() : QByteArray();
    };
    m.changeKey = binary(ChangeKey);
    m.predecessors = binary(PredecessorChangeList);
    // The time of the version's change, which decides between two versions in conflict.
    const msg::PropValue *modified = in.props.value(msg::tag::LastModificationTime);
    m.modified = modified && modified->type == msg::PropType::SysTime
                     ? modified->value.toDateTime().toUTC()
                     : QDateTime();
    m.properties.clear();
    for (const KnownProperty &p : knownProperties()) {
        if (!appliesTo(p, m.messageClass))
            continue;
        const msg::PropValue *v = p.tag ? in.props.value(p.tag) : in.props.namedValue(namedKey(p));
        if (v)
            m.properties.insert(QLatin1String(p.name), textOf(*v));
    }
    for (const auto &[key, value] : in.props.named) {
        const QString *name = std::get_if<QString>(&key.id);
        if (name && key.propertySet == msg::propset::PublicStrings &&
            (value.type == msg::PropType::Unicode || value.type == msg::PropType::String8))
            m.properties.insert(*name, value.value.toString());
    }
    // Whatever a file says, the message it fills did not come from the transport.
    m.properties.removeIf([](const auto &p) { return isTransportProperty(p.key()); });
    m.recipients.clear();
    for (const msg::Recipient &r : in.recipients) {
        QString address = r.props.string(msg::tag::SmtpAddress);
        if (address.isEmpty())
            address = r.props.string(msg::tag::EmailAddress);
        const int type = r.props.integer(msg::tag::RecipientType, 1);
        m.recipients.append({r.props.string(msg::tag::DisplayName), address,
                             type >= 1 && type <= 3 ? type : 1, false});
    }
    m.attachments.clear();
    for (const msg::Attachment &a : in.attachments) {
        Attachment attachment{a.displayName(), a.fileName(), a.data};
        if (a.embedded) {
            // An attached message stays a message: it is kept as a file of its own.
            attachment.data = msg::write(*a.embedded);
            if (attachment.fileName.isEmpty())
                attachment.fileName = a.embedded->subject() + QStringLiteral(".msg");
        }
        if (attachment.displayName.isEmpty())
            attachment.displayName = attachment.fileName;
        m.attachments.append(std::move(attachment));
    }
}

void MessageFile::save(const MessageData &message, const QString &path)
{
    // Message files are exports: made again from the store whenever needed, so a flush per file
    // (which would cap saving at a few hundred files a second) buys nothing.
    if (!writeFileAtomically(path, encode(message), Durability::Unsynced))
        throw StoreError(QStringLiteral("Cannot write the message file %1").arg(path));
}

void MessageFile::load(const QString &path, MessageData &message)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StoreError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    try {
        decode(file.readAll(), message);
    } catch (const StoreError &e) {
        throw StoreError(QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), e.message()));
    }
}

QByteArray MessageFile::contentDigest(const MessageData &message)
{
    MessageData travelled;
    decode(encode(message), travelled);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Each field with its length first: no two different contents give the same bytes.
    auto add = [&](const QByteArray &bytes) {
        hash.addData(QByteArray::number(bytes.size()) + ':');
        hash.addData(bytes);
    };
    add(travelled.subject.toUtf8());
    add(travelled.body.toUtf8());
    add(QByteArray::number(travelled.recipients.size()));
    for (const Recipient &r : travelled.recipients) {
        add(r.name.toUtf8());
        add(r.address.toUtf8());
        add(QByteArray::number(r.type));
    }
    add(QByteArray::number(travelled.attachments.size()));
    for (const Attachment &a : travelled.attachments) {
        add(a.displayName.toUtf8());
        add(a.fileName.toUtf8());
        add(a.data);
    }
    for (auto it = travelled.properties.cbegin(); it != travelled.properties.cend(); ++it) {
        // Not what the item says but how a store or the program keeps it: the program's
        // bookkeeping ("Drumel…") and a vdir store's copy of its file's text ("Vdir…", whose
        // meaning is in the other properties), which one store has and another lacks.
        if (it.key().startsWith(QLatin1String("Drumel"), Qt::CaseInsensitive) ||
            it.key().startsWith(QLatin1String("Vdir"), Qt::CaseInsensitive))
            continue;
        add(it.key().toUtf8());
        add(it.value().toUtf8());
    }
    return hash.result();
}

} // namespace mailstore
