// Contacts as vCard text (3.0 and 4.0), through belcard.
//
// belcard reads vCard 4.0 only, and strictly (VCardLines.h says where). So each content line
// that has a mapping is first brought into its 4.0 form (belcardForm()) and then read by belcard
// on its own; a line belcard still refuses is kept as it is, without a mapping. Lines without a
// mapping never go through belcard: they are kept exactly as written, folding included, like the
// lines whose value the message did not change.

#include "mailstore/vdir/ItemText.h"
#include "mailstore/vdir/ItemTextPrivate.h"
#include "mailstore/vdir/VCardLines.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <array>
#include <belcard/belcard.hpp>
#include <belcard/belcard_parser.hpp>

namespace mailstore::vdir {

using namespace detail;

namespace {

const QString Crlf = QStringLiteral("\r\n");

// --- Mapped lines through belcard ----------------------------------------------------------

// The properties that have a mapping: only these lines go through belcard.
const QSet<QString> &mappedNames()
{
    static const QSet<QString> names{
        QStringLiteral("FN"),    QStringLiteral("N"),          QStringLiteral("EMAIL"),
        QStringLiteral("TEL"),   QStringLiteral("ADR"),        QStringLiteral("ORG"),
        QStringLiteral("TITLE"), QStringLiteral("BDAY"),       QStringLiteral("NOTE"),
        QStringLiteral("PHOTO"), QStringLiteral("CATEGORIES"), QStringLiteral("UID")};
    return names;
}

using Property = std::shared_ptr<belcard::BelCardProperty>;

// The line read by belcard on its own; null when belcard refuses it.
Property readLine(const QString &belcardLine)
{
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:4.0\r\n" + belcardLine.toStdString() + "\r\nEND:VCARD\r\n";
    const std::shared_ptr<belcard::BelCard> parsed =
        belcard::BelCardParser::getInstance()->parseOne(card);
    if (!parsed || parsed->getProperties().size() != 1)
        return nullptr;
    return parsed->getProperties().front();
}

QString qs(const std::string &s)
{
    return QString::fromStdString(s);
}

// The type list of a property, in lower case.
QStringList typesOf(const Property &p)
{
    QStringList types;
    for (const auto &param : p->getParams())
        if (qs(param->getName()).compare(QLatin1String("TYPE"), Qt::CaseInsensitive) == 0)
            for (const QString &t : unquoted(qs(param->getValue())).split(u','))
                if (!t.trimmed().isEmpty())
                    types.append(t.trimmed().toLower());
    return types;
}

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
    QList<Line> lines;          // BEGIN:VCARD … END:VCARD
    QList<Slot> slotOfLine;     // per line
    QList<Property> properties; // per line: belcard's reading of a mapped line, else null
    MessageData message;
    QString uid;
};

bool isLine(const Line &line, const char *text)
{
    return line.text.trimmed().compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
}

void mapLine(Card &card, qsizetype index, const Property &p, const QString &propertyName,
             QList<bool> &taken)
{
    MessageData &m = card.message;
    auto &props = m.properties;
    const QString value = qs(p->getValue());
    auto take = [&](Slot slot) {
        if (taken[slot])
            return false;
        taken[slot] = true;
        card.slotOfLine[index] = slot;
        return true;
    };
    if (propertyName == u"FN") {
        if (take(FullName))
            props.insert(FullNameProperty, unescape(value));
    } else if (propertyName == u"N") {
        const auto n = std::dynamic_pointer_cast<belcard::BelCardName>(p);
        if (n && take(Name)) {
            const QStringList parts{qs(n->getFamilyName()), qs(n->getGivenName()),
                                    qs(n->getAdditionalName()), qs(n->getPrefixes()),
                                    qs(n->getSuffixes())};
            for (qsizetype i = 0; i < parts.size(); ++i)
                if (!unescape(parts[i]).isEmpty())
                    props.insert(nameFields()[i], unescape(parts[i]));
        }
    } else if (propertyName == u"EMAIL") {
        QString address = unescape(value).trimmed();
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
        QString number = unescape(value).trimmed();
        if (number.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive))
            number = number.mid(4);
        if (number.isEmpty())
            return;
        for (Slot slot : phoneSlotsFor(typesOf(p)))
            if (take(slot)) {
                props.insert(QLatin1String(phoneSlot(slot)->property), number);
                return;
            }
    } else if (propertyName == u"ADR") {
        const auto a = std::dynamic_pointer_cast<belcard::BelCardAddress>(p);
        const QStringList types = typesOf(p);
        const Slot slot = types.contains(QLatin1String("home"))   ? HomeAddress
                          : types.contains(QLatin1String("work")) ? BusinessAddress
                                                                  : NoSlot;
        if (!a || slot == NoSlot || !take(slot))
            return;
        const QStringList parts{qs(a->getPostOfficeBox()), qs(a->getStreet()),
                                qs(a->getLocality()),      qs(a->getRegion()),
                                qs(a->getPostalCode()),    qs(a->getCountry())};
        const QStringList fields = addressFields(slot);
        for (qsizetype i = 0; i < parts.size(); ++i)
            if (!unescape(parts[i]).isEmpty())
                props.insert(fields[i], unescape(parts[i]));
    } else if (propertyName == u"ORG") {
        if (!take(Company))
            return;
        const QStringList parts = splitUnescaped(value, u';');
        if (!unescape(parts.value(0)).isEmpty())
            props.insert(CompanyProperty, unescape(parts.value(0)));
        if (!unescape(parts.value(1)).isEmpty())
            props.insert(DepartmentProperty, unescape(parts.value(1)));
    } else if (propertyName == u"TITLE") {
        if (take(JobTitle))
            props.insert(JobTitleProperty, unescape(value));
    } else if (propertyName == u"BDAY") {
        const QDate date = QDate::fromString(value.left(8), QStringLiteral("yyyyMMdd"));
        if (date.isValid() && take(Birthday))
            props.insert(BirthdayProperty, utcText(midnightUtc(date)));
    } else if (propertyName == u"NOTE") {
        if (take(Note))
            m.body = unescape(value);
    } else if (propertyName == u"PHOTO") {
        static const QRegularExpression dataUri(
            QStringLiteral("^data:([^;,]*)(;[^,]*)?;base64,(.*)$"),
            QRegularExpression::CaseInsensitiveOption);
        const auto match = dataUri.match(value);
        if (!match.hasMatch())
            return;
        const auto decoded = QByteArray::fromBase64Encoding(
            match.captured(3).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty() || !take(Photo))
            return;
        const QString type = match.captured(1).toLower();
        const QString suffix = type == u"image/png"   ? QStringLiteral("png")
                               : type == u"image/gif" ? QStringLiteral("gif")
                                                      : QStringLiteral("jpg");
        const QString file = QStringLiteral("ContactPicture.") + suffix;
        m.attachments.append({file, file, decoded.decoded});
        props.insert(HasPictureProperty, QStringLiteral("True"));
    } else if (propertyName == u"CATEGORIES") {
        card.slotOfLine[index] = Categories;
        QStringList names = splitCategories(props.value(CategoriesProperty));
        for (const QString &c : splitUnescaped(value, u','))
            names.append(unescape(c));
        props.insert(CategoriesProperty, joinCategories(names));
    } else if (propertyName == u"UID") {
        card.slotOfLine[index] = Uid;
        card.uid = unescape(value);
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
    card.properties = QList<Property>(count);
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
        const Property p = readLine(belcardForm(*parts));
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
        card.properties[i] = p;
        mapLine(card, i, p, parts->name, taken);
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

template<typename T> std::shared_ptr<T> make()
{
    return belcard::BelCardGeneric::create<T>();
}

void addParam(const Property &p, const QString &pname, const QString &value)
{
    auto param = make<belcard::BelCardParam>();
    param->setName(pname.toStdString());
    param->setValue(value.toStdString());
    p->addParam(param);
}

// The group and parameters of the line a new value replaces, with its type list written plainly
// again; `skip` names parameters that do not fit the new value.
void copyParams(const Property &from, const Property &to, const QStringList &skip = {})
{
    if (!from)
        return;
    to->setGroup(from->getGroup());
    QStringList types; // as written, not lowered as typesOf() does
    for (const auto &param : from->getParams())
        if (qs(param->getName()).compare(QLatin1String("TYPE"), Qt::CaseInsensitive) == 0)
            types.append(unquoted(qs(param->getValue())));
    if (!types.isEmpty())
        addParam(to, QStringLiteral("TYPE"), types.join(u','));
    for (const auto &param : from->getParams()) {
        const QString pname = qs(param->getName()).toUpper();
        if (pname != u"TYPE" && !skip.contains(pname))
            addParam(to, pname, qs(param->getValue()));
    }
}

QString typeList(const char *types, VCardVersion version)
{
    const QString t = QLatin1String(types);
    return version == VCardVersion::V3 ? t.toUpper() : t;
}

struct CardWriter {
    const MessageData &now;
    VCardVersion version;
    QString uid;

    QString v(const QString &property) const { return now.properties.value(property); }

    // The line of `slot` for the message, replacing `old` (null for a new line).
    QString line(Slot slot, const Property &old) const
    {
        Property p;
        if (const PhoneSlot *phone = phoneSlot(slot)) {
            p = make<belcard::BelCardPhoneNumber>();
            if (old)
                copyParams(old, p, {QStringLiteral("VALUE")});
            else
                addParam(p, QStringLiteral("TYPE"), typeList(phone->types, version));
            p->setValue(escapeText(v(QLatin1String(phone->property)), version).toStdString());
            return text(p);
        }
        switch (slot) {
        case FullName:
            p = make<belcard::BelCardFullName>();
            copyParams(old, p);
            p->setValue(escapeText(displayNameOf(now), version).toStdString());
            break;
        case Name: {
            const auto n = make<belcard::BelCardName>();
            copyParams(old, n);
            QStringList parts;
            for (const QString &field : nameFields())
                parts.append(escapeComponent(v(field)));
            n->setFamilyName(parts[0].toStdString());
            n->setGivenName(parts[1].toStdString());
            n->setAdditionalName(parts[2].toStdString());
            n->setPrefixes(parts[3].toStdString());
            n->setSuffixes(parts[4].toStdString());
            p = n;
            break;
        }
        case Email1:
        case Email2:
        case Email3:
            p = make<belcard::BelCardEmail>();
            if (old)
                copyParams(old, p, {QStringLiteral("VALUE")});
            else if (version == VCardVersion::V3)
                addParam(p, QStringLiteral("TYPE"), QStringLiteral("INTERNET"));
            p->setValue(escapeText(v(emailField(slot)), version).toStdString());
            break;
        case HomeAddress:
        case BusinessAddress: {
            const auto a = make<belcard::BelCardAddress>();
            if (old)
                copyParams(old, a);
            else
                addParam(a, QStringLiteral("TYPE"),
                         typeList(slot == HomeAddress ? "home" : "work", version));
            const QStringList f = addressFields(slot);
            const auto oldAddress = std::dynamic_pointer_cast<belcard::BelCardAddress>(old);
            a->setPostOfficeBox(escapeComponent(v(f[0])).toStdString());
            a->setExtendedAddress(oldAddress ? oldAddress->getExtendedAddress() : std::string());
            a->setStreet(escapeComponent(v(f[1])).toStdString());
            a->setLocality(escapeComponent(v(f[2])).toStdString());
            a->setRegion(escapeComponent(v(f[3])).toStdString());
            a->setPostalCode(escapeComponent(v(f[4])).toStdString());
            a->setCountry(escapeComponent(v(f[5])).toStdString());
            p = a;
            break;
        }
        case Company: {
            p = make<belcard::BelCardOrganization>();
            copyParams(old, p);
            QStringList parts = old ? splitUnescaped(qs(old->getValue()), u';') : QStringList();
            parts.resize(std::max<qsizetype>(parts.size(), 2));
            parts[0] = escapeComponent(v(CompanyProperty));
            parts[1] = escapeComponent(v(DepartmentProperty));
            while (parts.size() > 1 && parts.last().isEmpty())
                parts.removeLast();
            p->setValue(parts.join(u';').toStdString());
            break;
        }
        case JobTitle:
            p = make<belcard::BelCardTitle>();
            copyParams(old, p);
            p->setValue(escapeText(v(JobTitleProperty), version).toStdString());
            break;
        case Birthday: {
            p = make<belcard::BelCardBirthday>();
            copyParams(old, p);
            const std::optional<QDateTime> time = utcTime(v(BirthdayProperty));
            if (!time)
                return {}; // not a date: left out
            const QDate date = dateOf(*time);
            p->setValue(date.toString(version == VCardVersion::V3 ? QStringLiteral("yyyy-MM-dd")
                                                                  : QStringLiteral("yyyyMMdd"))
                            .toStdString());
            break;
        }
        case Note:
            p = make<belcard::BelCardNote>();
            copyParams(old, p);
            p->setValue(escapeText(now.body, version).toStdString());
            break;
        case Photo: {
            const Attachment *a = photoOf(now);
            p = make<belcard::BelCardPhoto>();
            const QString base64 = QString::fromLatin1(a->data.toBase64());
            const QString type = photoMediaType(*a);
            if (version == VCardVersion::V3) {
                addParam(p, QStringLiteral("ENCODING"), QStringLiteral("b"));
                addParam(p, QStringLiteral("TYPE"), type.section(u'/', 1).toUpper());
                p->setValue(base64.toStdString());
            } else {
                p->setValue((QStringLiteral("data:") + type + QStringLiteral(";base64,") + base64)
                                .toStdString());
            }
            break;
        }
        case Categories: {
            p = make<belcard::BelCardCategories>();
            copyParams(old, p);
            QStringList names;
            for (const QString &c : splitCategories(v(CategoriesProperty)))
                names.append(escapeComponent(c));
            p->setValue(names.join(u',').toStdString());
            break;
        }
        case Uid:
            p = make<belcard::BelCardUniqueId>();
            p->setValue(escapeText(uid, version).toStdString());
            break;
        default:
            return {};
        }
        return text(p);
    }

    static QString text(const Property &p) { return writtenLine(qs(p->toString())); }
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
        card.properties = QList<Property>(card.lines.size());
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
        if (const QString line = writer.line(slot, card.properties[i]); !line.isEmpty())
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
