// Contacts as vCard text (3.0 and 4.0): read through EVCard, written line by line here.
//
// Each content line that has a mapping is read by EVCard on its own. So a line EVCard cannot read
// costs only its own mapping (it is kept as it is, without one), and each mapped value stays tied
// to the line it came from, which a changed value replaces. Lines without a mapping never go
// through EVCard: they are kept exactly as written, folding included, like the lines whose value
// the message did not change. EVCard writes only vCard 2.1 and 3.0 and refolds what it writes, so
// a changed line is built here, in the card's own version (VCardLines.h).

#include "mailstore/vdir/EVCard.h"
#include "mailstore/vdir/ItemText.h"
#include "mailstore/vdir/ItemTextPrivate.h"
#include "mailstore/vdir/VCardLines.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

namespace mailstore::vdir {

using namespace detail;

namespace {

const QString Crlf = QStringLiteral("\r\n");

// --- Mapped lines through EVCard -----------------------------------------------------------

// The properties that have a mapping: only these lines go through EVCard.
const QSet<QString> &mappedNames()
{
    static const QSet<QString> names{
        QStringLiteral("FN"),    QStringLiteral("N"),          QStringLiteral("EMAIL"),
        QStringLiteral("TEL"),   QStringLiteral("ADR"),        QStringLiteral("ORG"),
        QStringLiteral("TITLE"), QStringLiteral("BDAY"),       QStringLiteral("NOTE"),
        QStringLiteral("PHOTO"), QStringLiteral("CATEGORIES"), QStringLiteral("UID")};
    return names;
}

// One mapped line as EVCard reads it.
struct Attribute {
    QList<std::pair<QString, QStringList>> params; // upper-case name, its values unquoted
    // The values, unescaped. EVCard splits at every unescaped ";" (a compound value's
    // components) and, in CATEGORIES, at every unescaped ",".
    QStringList values;

    // The value of a property that holds one text (FN, TITLE, NOTE, …): a plain ";" in it is
    // text, as vCard 4.0 writes it, so what EVCard split there is joined again.
    [[nodiscard]] QString text() const { return values.join(u';'); }

    // The values of the parameter `name` (upper case), of all its occurrences; a list that one
    // value holds ("home,voice" quoted) is split too.
    [[nodiscard]] QStringList param(QLatin1String name) const
    {
        QStringList out;
        for (const auto &[pname, pvalues] : params)
            if (pname == name)
                for (const QString &v : pvalues)
                    for (const QString &item : unquoted(v).split(u','))
                        if (!item.trimmed().isEmpty())
                            out.append(item.trimmed());
        return out;
    }
};

struct VCardUnref {
    void operator()(EVCard *card) const { g_object_unref(card); }
};

// EVCard warns on standard error about the text it reads (an escape it does not know, which it
// keeps as written; a character it does not expect in a parameter; a card cut short). Each line
// here is read on its own and what does not read is kept without a mapping or refused with a
// StoreError, so those warnings say nothing a caller needs and are dropped. Its checks of its
// own calls (criticals) still reach GLib's handler.
void dropTextWarnings(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// A value or parameter value EVCard read. A backslash at the end of a line makes EVCard take the
// line end after it into the value; a carriage return is never part of a value otherwise (EVCard
// ends the line at one), so none is kept.
QString utf8(const void *text)
{
    return QString::fromUtf8(static_cast<const char *>(text)).remove(u'\r');
}

// The unfolded line `text` read by EVCard on its own; nothing when EVCard does not read it as
// one property, or when a carriage return stands inside it (EVCard would end the line there and
// leaks what it reads of the rest when that holds no colon).
std::optional<Attribute> readLine(const QString &text)
{
    if (text.contains(u'\r'))
        return std::nullopt;
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        g_log_set_handler("libebook-contacts", G_LOG_LEVEL_WARNING, dropTextWarnings, nullptr);
    });
    const QByteArray card = "BEGIN:VCARD\r\n" + text.toUtf8() + "\r\nEND:VCARD\r\n";
    const std::unique_ptr<EVCard, VCardUnref> parsed(e_vcard_new_from_string(card.constData()));
    GList *attributes = e_vcard_get_attributes(parsed.get());
    if (g_list_length(attributes) != 1)
        return std::nullopt;
    auto *attribute = static_cast<EVCardAttribute *>(attributes->data);
    Attribute read;
    for (GList *p = e_vcard_attribute_get_params(attribute); p; p = p->next) {
        auto *param = static_cast<EVCardAttributeParam *>(p->data);
        QStringList values;
        for (GList *v = e_vcard_attribute_param_get_values(param); v; v = v->next)
            values.append(utf8(v->data));
        read.params.append({utf8(e_vcard_attribute_param_get_name(param)).toUpper(), values});
    }
    for (GList *v = e_vcard_attribute_get_values(attribute); v; v = v->next)
        read.values.append(utf8(v->data));
    return read;
}

// The type list of a line, in lower case (a bare type, TEL;CELL, is one: EVCard reads it so).
QStringList typesOf(const Attribute &a)
{
    QStringList types = a.param(QLatin1String("TYPE"));
    for (QString &t : types)
        t = t.toLower();
    return types;
}

// A mapped line as written and as read.
struct MappedLine {
    Parts parts;
    Attribute read;
};

// --- Slots ---------------------------------------------------------------------------------

// What a mapped line stands for. Each slot is one line of the card (CATEGORIES: all of them).
enum Slot {
    FullName,
    Name,
    Email1,
    Email2,
    Email3,
    Business,
    Business2,
    Home,
    Home2,
    Mobile,
    OtherPhone,
    BusinessFax,
    HomeFax,
    OtherFax,
    Pager,
    Car,
    HomeAddress,
    BusinessAddress,
    Company,
    JobTitle,
    Birthday,
    Note,
    Photo,
    Categories,
    Uid,
    SlotCount,
    NoSlot = SlotCount
};

struct PhoneSlot {
    Slot slot;
    const char *property;
    const char *types; // of a new line
};
const std::array<PhoneSlot, 11> PhoneSlots{{
    {Business, "BusinessTelephoneNumber", "work,voice"},
    {Business2, "Business2TelephoneNumber", "work,voice"},
    {Home, "HomeTelephoneNumber", "home,voice"},
    {Home2, "Home2TelephoneNumber", "home,voice"},
    {Mobile, "MobileTelephoneNumber", "cell"},
    {OtherPhone, "OtherTelephoneNumber", "voice"},
    {BusinessFax, "BusinessFaxNumber", "work,fax"},
    {HomeFax, "HomeFaxNumber", "home,fax"},
    {OtherFax, "OtherFaxNumber", "fax"},
    {Pager, "PagerNumber", "pager"},
    {Car, "CarTelephoneNumber", "car"},
}};

const PhoneSlot *phoneSlot(int slot)
{
    for (const PhoneSlot &p : PhoneSlots)
        if (p.slot == slot)
            return &p;
    return nullptr;
}

// The slots a phone of those types may fill, in order; the other number takes what is left.
QList<Slot> phoneSlotsFor(const QStringList &types)
{
    const auto has = [&](const char *t) { return types.contains(QLatin1String(t)); };
    QList<Slot> fill;
    if (has("fax"))
        fill = {has("work") ? BusinessFax : has("home") ? HomeFax : OtherFax};
    else if (has("cell"))
        fill = {Mobile};
    else if (has("pager"))
        fill = {Pager};
    else if (has("car"))
        fill = {Car};
    else if (has("work"))
        fill = {Business, Business2};
    else if (has("home"))
        fill = {Home, Home2};
    fill.append(OtherPhone);
    return fill;
}

const QStringList &nameFields()
{
    static const QStringList f{QStringLiteral("LastName"), QStringLiteral("FirstName"),
                               QStringLiteral("MiddleName"), QStringLiteral("Title"),
                               QStringLiteral("Suffix")};
    return f;
}

// Post office box, street, city, region, postal code, country: the ADR components 0, 2 … 6.
QStringList addressFields(Slot slot)
{
    const QString prefix =
        slot == HomeAddress ? QStringLiteral("HomeAddress") : QStringLiteral("BusinessAddress");
    QStringList f;
    for (const char *part : {"PostOfficeBox", "Street", "City", "State", "PostalCode", "Country"})
        f.append(prefix + QLatin1String(part));
    return f;
}

const QString FullNameProperty = QStringLiteral("FullName");
const QString CompanyProperty = QStringLiteral("CompanyName");
const QString DepartmentProperty = QStringLiteral("Department");
const QString JobTitleProperty = QStringLiteral("JobTitle");
const QString BirthdayProperty = QStringLiteral("Birthday");
const QString HasPictureProperty = QStringLiteral("HasPicture");

QString emailField(int slot)
{
    return QStringLiteral("Email%1Address").arg(slot - Email1 + 1);
}

// The message properties of a slot.
QStringList fieldsOf(Slot slot)
{
    if (const PhoneSlot *p = phoneSlot(slot))
        return {QLatin1String(p->property)};
    switch (slot) {
    case Name:
        return nameFields();
    case Email1:
    case Email2:
    case Email3:
        return {emailField(slot)};
    case HomeAddress:
    case BusinessAddress:
        return addressFields(slot);
    case Company:
        return {CompanyProperty, DepartmentProperty};
    case JobTitle:
        return {JobTitleProperty};
    case Birthday:
        return {BirthdayProperty};
    case Categories:
        return {CategoriesProperty};
    default:
        return {};
    }
}

// The attachment that is the contact's photo: Outlook's "ContactPicture.jpg" (or .png, …).
const Attachment *photoOf(const MessageData &m)
{
    for (const Attachment &a : m.attachments)
        if (a.fileName.startsWith(QLatin1String("ContactPicture"), Qt::CaseInsensitive))
            return &a;
    return nullptr;
}

QString photoMediaType(const Attachment &a)
{
    const QString suffix = a.fileName.section(u'.', -1).toLower();
    if (suffix == u"png" || suffix == u"gif")
        return QStringLiteral("image/") + suffix;
    return QStringLiteral("image/jpeg");
}

// The name a contact goes by: its full name, else its subject, its name, its address.
QString displayNameOf(const MessageData &m)
{
    for (const QString &candidate :
         {m.properties.value(FullNameProperty), m.subject,
          (m.properties.value(QStringLiteral("FirstName")) + u' ' +
           m.properties.value(QStringLiteral("LastName")))
              .trimmed(),
          m.properties.value(QStringLiteral("Email1Address")), m.properties.value(CompanyProperty)})
        if (!candidate.isEmpty())
            return candidate;
    return {};
}

// What a slot holds in a message, to tell whether it changed.
QStringList slotValue(const MessageData &m, Slot slot)
{
    switch (slot) {
    case FullName:
        return {displayNameOf(m)};
    case Note:
        return {plainLineBreaks(m.body)};
    case Photo: {
        const Attachment *a = photoOf(m);
        return a ? QStringList{photoMediaType(*a), QString::fromLatin1(a->data.toBase64())}
                 : QStringList{};
    }
    default: {
        QStringList values;
        for (const QString &field : fieldsOf(slot))
            values.append(m.properties.value(field));
        return values;
    }
    }
}

bool slotFilled(const MessageData &m, Slot slot)
{
    if (slot == Name || slot == FullName)
        return true;
    const QStringList values = slotValue(m, slot);
    return std::any_of(values.cbegin(), values.cend(),
                       [](const QString &v) { return !v.isEmpty(); });
}

// --- Reading -------------------------------------------------------------------------------

struct Card {
    VCardVersion version = VCardVersion::V3;
    QList<Line> lines;                       // BEGIN:VCARD … END:VCARD
    QList<Slot> slotOfLine;                  // per line
    QList<std::optional<MappedLine>> mapped; // per line: a mapped line EVCard read, else nothing
    MessageData message;
    QString uid;
};

bool isLine(const Line &line, const char *text)
{
    return line.text.trimmed().compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
}

// The date of a BDAY value: 19800102 or 1980-01-02, a time after it or not. A date without a
// year (--0102) or a text (VALUE=text) has none.
QDate birthdayOf(const QString &value)
{
    static const QRegularExpression date(QStringLiteral(
        "^(\\d{4})(?:(\\d{2})(\\d{2})|-(\\d{2})-(\\d{2}))(?:T[0-9:.]+(?:Z|[+-][0-9:]+)?)?$"));
    const auto m = date.match(value.trimmed());
    if (!m.hasMatch())
        return {};
    const bool basic = m.capturedLength(2) > 0;
    return QDate(m.captured(1).toInt(), m.captured(basic ? 2 : 4).toInt(),
                 m.captured(basic ? 3 : 5).toInt());
}

// The photo of a PHOTO line: vCard 3.0's inline form (ENCODING=b;TYPE=JPEG: and the base64
// text) or 4.0's data: URI. Its media type and bytes; nothing for a link or what does not decode.
std::optional<std::pair<QString, QByteArray>> inlinePhoto(const Attribute &a)
{
    QString mediaType;
    QString base64;
    const QStringList encoding = a.param(QLatin1String("ENCODING"));
    if (!encoding.isEmpty() &&
        (encoding.first().compare(QLatin1String("b"), Qt::CaseInsensitive) == 0 ||
         encoding.first().compare(QLatin1String("BASE64"), Qt::CaseInsensitive) == 0)) {
        const QStringList types = a.param(QLatin1String("TYPE"));
        const QString format = types.isEmpty() ? QStringLiteral("JPEG") : types.first();
        mediaType =
            format.contains(u'/') ? format.toLower() : QStringLiteral("image/") + format.toLower();
        base64 = a.text().remove(u' ');
    } else {
        static const QRegularExpression dataUri(
            QStringLiteral("^data:([^;,]*)(;[^,]*)?;base64,(.*)$"),
            QRegularExpression::CaseInsensitiveOption);
        const auto match = dataUri.match(a.text());
        if (!match.hasMatch())
            return std::nullopt;
        mediaType = match.captured(1).toLower();
        base64 = match.captured(3);
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return std::nullopt;
    return std::pair{mediaType, decoded.decoded};
}

void mapLine(Card &card, qsizetype index, const Attribute &a, const QString &propertyName,
             QList<bool> &taken)
{
    MessageData &m = card.message;
    auto &props = m.properties;
    const QString value = a.text();
    auto take = [&](Slot slot) {
        if (taken[slot])
            return false;
        taken[slot] = true;
        card.slotOfLine[index] = slot;
        return true;
    };
    // The components of a compound value (N, ADR, ORG) into message properties, the empty left
    // out; `at` says which component each field takes.
    auto components = [&](const QStringList &fields, const QList<int> &at) {
        for (qsizetype i = 0; i < fields.size(); ++i)
            if (const QString c = a.values.value(at[i]); !c.isEmpty())
                props.insert(fields[i], c);
    };
    if (propertyName == u"FN") {
        if (take(FullName))
            props.insert(FullNameProperty, value);
    } else if (propertyName == u"N") {
        if (take(Name))
            components(nameFields(), {0, 1, 2, 3, 4});
    } else if (propertyName == u"EMAIL") {
        QString address = value.trimmed();
        if (address.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
            address = address.mid(7);
        if (address.isEmpty())
            return;
        for (Slot slot : {Email1, Email2, Email3})
            if (take(slot)) {
                props.insert(emailField(slot), address);
                return;
            }
    } else if (propertyName == u"TEL") {
        QString number = value.trimmed();
        if (number.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive))
            number = number.mid(4);
        if (number.isEmpty())
            return;
        for (Slot slot : phoneSlotsFor(typesOf(a)))
            if (take(slot)) {
                props.insert(QLatin1String(phoneSlot(slot)->property), number);
                return;
            }
    } else if (propertyName == u"ADR") {
        const QStringList types = typesOf(a);
        const Slot slot = types.contains(QLatin1String("home"))   ? HomeAddress
                          : types.contains(QLatin1String("work")) ? BusinessAddress
                                                                  : NoSlot;
        if (slot != NoSlot && take(slot))
            components(addressFields(slot), {0, 2, 3, 4, 5, 6});
    } else if (propertyName == u"ORG") {
        if (take(Company))
            components({CompanyProperty, DepartmentProperty}, {0, 1});
    } else if (propertyName == u"TITLE") {
        if (take(JobTitle))
            props.insert(JobTitleProperty, value);
    } else if (propertyName == u"BDAY") {
        const QDate date = birthdayOf(value);
        if (date.isValid() && take(Birthday))
            props.insert(BirthdayProperty, utcText(midnightUtc(date)));
    } else if (propertyName == u"NOTE") {
        if (take(Note))
            m.body = value;
    } else if (propertyName == u"PHOTO") {
        const auto photo = inlinePhoto(a);
        if (!photo || !take(Photo))
            return;
        const QString suffix = photo->first == u"image/png"   ? QStringLiteral("png")
                               : photo->first == u"image/gif" ? QStringLiteral("gif")
                                                              : QStringLiteral("jpg");
        const QString file = QStringLiteral("ContactPicture.") + suffix;
        m.attachments.append({file, file, photo->second});
        props.insert(HasPictureProperty, QStringLiteral("True"));
    } else if (propertyName == u"CATEGORIES") {
        card.slotOfLine[index] = Categories;
        props.insert(CategoriesProperty,
                     joinCategories(splitCategories(props.value(CategoriesProperty)) + a.values));
    } else if (propertyName == u"UID") {
        card.slotOfLine[index] = Uid;
        card.uid = value;
    }
}

Card parseCard(const QByteArray &text, const ItemLimits &limits, const Budget &budget)
{
    checkText(text, TextFormat::VCard, limits);
    Card card;
    card.lines = splitLines(QString::fromUtf8(text));
    if (card.lines.isEmpty() || !isLine(card.lines.first(), "BEGIN:VCARD"))
        throw StoreError(QStringLiteral("Not a vCard: it does not start with BEGIN:VCARD"));
    qsizetype end = -1;
    for (qsizetype i = 1; i < card.lines.size(); ++i) {
        if (isLine(card.lines[i], "BEGIN:VCARD"))
            throw StoreError(QStringLiteral("The vCard text holds more than one item (more than "
                                            "one vCard)"));
        if (end >= 0)
            throw StoreError(QStringLiteral("The vCard text goes on after END:VCARD: \"%1\"")
                                 .arg(card.lines[i].text.left(60)));
        if (isLine(card.lines[i], "END:VCARD"))
            end = i;
    }
    if (end < 0)
        throw StoreError(QStringLiteral("The vCard is cut short: it has no END:VCARD"));

    const qsizetype count = card.lines.size();
    card.slotOfLine = QList<Slot>(count, NoSlot);
    card.mapped = QList<std::optional<MappedLine>>(count);
    QList<bool> taken(SlotCount, false);
    QString version;
    int uids = 0;
    bool hasFullName = false;
    for (qsizetype i = 1; i + 1 < count; ++i) {
        const std::optional<Parts> parts = partsOf(card.lines[i].text);
        if (!parts)
            throw StoreError(QStringLiteral("Line %1 of the vCard is not a property: \"%2\"")
                                 .arg(i + 1)
                                 .arg(card.lines[i].text.left(60)));
        if (parts->name == u"VERSION") {
            version = parts->value.trimmed();
            continue;
        }
        if (!mappedNames().contains(parts->name))
            continue;
        if (parts->name == u"UID")
            ++uids;
        budget.check("its properties");
        std::optional<Attribute> p = readLine(card.lines[i].text);
        // A UID is one value: one that EVCard splits (an unescaped ";", which vCard 3.0 does not
        // allow there) would not be written back as the same identity.
        if (parts->name == u"UID" && p && p->values.size() != 1)
            p.reset();
        if (parts->name == u"FN") {
            if (!p && !hasFullName)
                throw StoreError(QStringLiteral("The vCard's FN (its name) cannot be read: \"%1\"")
                                     .arg(card.lines[i].text.left(60)));
            hasFullName = true;
        }
        if (parts->name == u"UID" && !p)
            throw StoreError(QStringLiteral("The vCard's UID cannot be read: \"%1\"")
                                 .arg(card.lines[i].text.left(60)));
        if (!p)
            continue; // kept as it is, without a mapping
        mapLine(card, i, *p, parts->name, taken);
        card.mapped[i] = MappedLine{*parts, std::move(*p)};
    }
    if (version == u"3.0")
        card.version = VCardVersion::V3;
    else if (version == u"4.0")
        card.version = VCardVersion::V4;
    else if (version.isEmpty())
        throw StoreError(QStringLiteral("The vCard has no VERSION"));
    else
        throw StoreError(
            QStringLiteral("vCard version %1 is not read (3.0 and 4.0 are)").arg(version));
    if (uids > 1)
        throw StoreError(QStringLiteral("The vCard holds more than one item (%1 UIDs)").arg(uids));
    if (!hasFullName)
        throw StoreError(QStringLiteral("The vCard has no FN (the name it is shown by)"));
    MessageData &m = card.message;
    m.messageClass = QStringLiteral("IPM.Contact");
    m.subject = m.properties.value(FullNameProperty);
    return card;
}

// --- Writing -------------------------------------------------------------------------------

// A line being written: its name, group and parameters, and its value escaped already.
struct NewLine {
    QString group;
    QString name;
    QStringList params; // "NAME=value", as written
    QString value;

    [[nodiscard]] QString text() const
    {
        QString line = group.isEmpty() ? name : group + u'.' + name;
        for (const QString &param : params)
            line += u';' + param;
        return writtenLine(line + u':' + value);
    }
};

// A line `name` that takes the place of `old` (nothing for a new line): the old line's group and
// parameters, its type list written plainly as one TYPE first. CHARSET and ENCODING go (the new
// value is plain UTF-8 text), and so do the parameters `skip` names, which do not fit the new
// value.
NewLine replacing(const char *name, const MappedLine *old, const QStringList &skip = {})
{
    NewLine line{{}, QLatin1String(name), {}, {}};
    if (!old)
        return line;
    line.group = old->parts.group;
    QStringList types; // as written, not lowered as typesOf() does
    QStringList others;
    for (const auto &[pname, pvalue] : old->parts.params) {
        if (pname.isEmpty() || pname == u"TYPE")
            types += unquoted(pvalue).split(u',', Qt::SkipEmptyParts);
        else if (pname != u"CHARSET" && pname != u"ENCODING" && !skip.contains(pname))
            others.append(pname + u'=' + pvalue);
    }
    if (!types.isEmpty())
        line.params.append(QStringLiteral("TYPE=") + types.join(u','));
    line.params += others;
    return line;
}

QString typeList(const char *types, VCardVersion version)
{
    const QString t = QLatin1String(types);
    return version == VCardVersion::V3 ? t.toUpper() : t;
}

QString joinedComponents(const QStringList &texts)
{
    QStringList escaped;
    for (const QString &t : texts)
        escaped.append(escapeComponent(t));
    return escaped.join(u';');
}

struct CardWriter {
    const MessageData &now;
    VCardVersion version;
    QString uid;

    QString v(const QString &property) const { return now.properties.value(property); }

    // The text of the line of `slot` for the message, replacing `old` (null for a new line);
    // empty when the slot has nothing to write.
    QString line(Slot slot, const MappedLine *old) const
    {
        const QStringList noValue{QStringLiteral("VALUE")};
        NewLine l;
        if (const PhoneSlot *phone = phoneSlot(slot)) {
            l = replacing("TEL", old, noValue);
            if (!old)
                l.params.append(QStringLiteral("TYPE=") + typeList(phone->types, version));
            l.value = escapeText(v(QLatin1String(phone->property)), version);
            return l.text();
        }
        switch (slot) {
        case FullName:
            l = replacing("FN", old);
            l.value = escapeText(displayNameOf(now), version);
            break;
        case Name: {
            l = replacing("N", old);
            QStringList parts;
            for (const QString &field : nameFields())
                parts.append(v(field));
            l.value = joinedComponents(parts);
            break;
        }
        case Email1:
        case Email2:
        case Email3:
            l = replacing("EMAIL", old, noValue);
            if (!old && version == VCardVersion::V3)
                l.params.append(QStringLiteral("TYPE=INTERNET"));
            l.value = escapeText(v(emailField(slot)), version);
            break;
        case HomeAddress:
        case BusinessAddress: {
            l = replacing("ADR", old);
            if (!old)
                l.params.append(QStringLiteral("TYPE=") +
                                typeList(slot == HomeAddress ? "home" : "work", version));
            const QStringList f = addressFields(slot);
            // The extended address has no field of its own: the old line's stays.
            const QString extended = old ? old->read.values.value(1) : QString();
            l.value =
                joinedComponents({v(f[0]), extended, v(f[1]), v(f[2]), v(f[3]), v(f[4]), v(f[5])});
            break;
        }
        case Company: {
            l = replacing("ORG", old);
            // Units below the department have no field: the old line's stay.
            QStringList parts = old ? old->read.values : QStringList();
            parts.resize(std::max<qsizetype>(parts.size(), 2));
            parts[0] = v(CompanyProperty);
            parts[1] = v(DepartmentProperty);
            while (parts.size() > 1 && parts.last().isEmpty())
                parts.removeLast();
            l.value = joinedComponents(parts);
            break;
        }
        case JobTitle:
            l = replacing("TITLE", old);
            l.value = escapeText(v(JobTitleProperty), version);
            break;
        case Birthday: {
            l = replacing("BDAY", old);
            const std::optional<QDateTime> time = utcTime(v(BirthdayProperty));
            if (!time)
                return {}; // not a date: left out
            l.value =
                dateOf(*time).toString(version == VCardVersion::V3 ? QStringLiteral("yyyy-MM-dd")
                                                                   : QStringLiteral("yyyyMMdd"));
            break;
        }
        case Note:
            l = replacing("NOTE", old);
            l.value = escapeText(now.body, version);
            break;
        case Photo: {
            const Attachment *a = photoOf(now);
            l = replacing("PHOTO", nullptr);
            const QString base64 = QString::fromLatin1(a->data.toBase64());
            const QString type = photoMediaType(*a);
            if (version == VCardVersion::V3) {
                l.params = {QStringLiteral("ENCODING=b"),
                            QStringLiteral("TYPE=") + type.section(u'/', 1).toUpper()};
                l.value = base64;
            } else {
                l.value = QStringLiteral("data:") + type + QStringLiteral(";base64,") + base64;
            }
            break;
        }
        case Categories: {
            l = replacing("CATEGORIES", old);
            QStringList names;
            for (const QString &c : splitCategories(v(CategoriesProperty)))
                names.append(escapeComponent(c));
            l.value = names.join(u',');
            break;
        }
        case Uid:
            // ";" escaped in both versions: a UID is one value, and reads back only as one.
            l = replacing("UID", nullptr);
            l.value = escapeComponent(uid);
            break;
        default:
            return {};
        }
        return l.text();
    }
};

} // namespace

ParsedItem readVCard(const QByteArray &text, const ItemLimits &limits)
{
    QMutexLocker lock(&libraryLock());
    Card card = parseCard(text, limits, Budget(limits, "vCard"));
    card.message.properties.insert(VCardTextProperty, QString::fromUtf8(text));
    return {std::move(card.message), card.uid};
}

QByteArray writeVCard(const MessageData &message, const QString &uid)
{
    if (!isVCardClass(message.messageClass))
        throw StoreError(QStringLiteral("A message of the class %1 cannot be written as a vCard")
                             .arg(message.messageClass));
    if (uid.isEmpty())
        throw StoreError(QStringLiteral("A vCard needs a UID"));
    QMutexLocker lock(&libraryLock());
    Card card;
    bool fromKept = false;
    if (const QString kept = message.properties.value(VCardTextProperty); !kept.isEmpty()) {
        // A kept text that no longer reads is replaced by a new card; one over the limits is
        // refused (ItemLimitError goes to the caller).
        const ItemLimits limits;
        try {
            card = parseCard(kept.toUtf8(), limits, Budget(limits, "vCard"));
            fromKept = true;
        } catch (const ItemLimitError &) {
            throw;
        } catch (const StoreError &) {
        }
    }
    if (!fromKept) {
        card = Card{};
        card.version = VCardVersion::V3;
        card.lines = {{QStringLiteral("BEGIN:VCARD"), {}},
                      {QStringLiteral("VERSION:3.0"), {}},
                      {QStringLiteral("PRODID:") + ProductId, {}},
                      {QStringLiteral("END:VCARD"), {}}};
        card.slotOfLine = QList<Slot>(card.lines.size(), NoSlot);
        card.mapped = QList<std::optional<MappedLine>>(card.lines.size());
    }
    const MessageData &before = card.message;
    CardWriter writer{message, card.version, uid};
    QList<bool> changed(SlotCount, false);
    QList<bool> written(SlotCount, false);
    for (int s = 0; s < SlotCount; ++s)
        changed[s] = slotValue(before, Slot(s)) != slotValue(message, Slot(s));
    changed[Uid] = card.uid != uid;
    // vCard 3.0 requires N; a new card gets one even when the contact has no name parts.
    if (!fromKept) {
        changed[Name] = true;
        changed[FullName] = true;
    }

    QStringList out;
    for (qsizetype i = 0; i + 1 < card.lines.size(); ++i) {
        const Slot slot = card.slotOfLine[i];
        if (slot == NoSlot || !changed[slot]) {
            out.append(card.lines[i].raw);
            continue;
        }
        if (written[slot] || !(slot == Uid || slotFilled(message, slot)))
            continue; // gone, or a further line of a slot written already
        if (const QString line = writer.line(slot, card.mapped[i] ? &*card.mapped[i] : nullptr);
            !line.isEmpty())
            out.append(line);
        written[slot] = true;
    }
    for (int s = 0; s < SlotCount; ++s) {
        const Slot slot = Slot(s);
        if (changed[slot] && !written[slot] && (slot == Uid || slotFilled(message, slot)))
            if (const QString line = writer.line(slot, nullptr); !line.isEmpty())
                out.append(line);
    }
    out.append(card.lines.last().raw);
    return (out.join(Crlf) + Crlf).toUtf8();
}

} // namespace mailstore::vdir
