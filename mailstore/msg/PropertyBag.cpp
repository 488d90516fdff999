/*
 * Looks up and sets properties in a PropertyBag. Tagged ones go through a QMap by id and named
 * ones through a linear scan of the named list. The typed getters return an empty or fallback
 * value whenever the property is missing or of the wrong type.
 */
#include "mailstore/msg/PropertyBag.h"

#include <QHash>

namespace msg {

namespace {

const PropValue *findNamed(const QList<std::pair<NamedKey, PropValue>> &named, const NamedKey &key)
{
    // Scans the whole list and returns the first match; setNamed keeps one entry per key.
    for (const auto &[k, v] : named)
        if (k == key)
            return &v;
    return nullptr;
}

QString textOf(const PropValue *v)
{
    if (!v || (v->type != PropType::Unicode && v->type != PropType::String8))
        return {};
    return v->value.toString();
}

} // namespace

size_t qHash(const NamedKey &key, size_t seed)
{
    // The 0 or 1 tag keeps the kind in the hash, matching operator==, which tells a LID from a
    // string name.
    if (const auto *lid = std::get_if<quint32>(&key.id))
        return qHashMulti(seed, key.propertySet, 0, *lid);
    return qHashMulti(seed, key.propertySet, 1, std::get<QString>(key.id));
}

const PropValue *PropertyBag::value(quint16 id) const
{
    const auto it = tagged.constFind(id);
    return it == tagged.constEnd() ? nullptr : &*it;
}

QString PropertyBag::string(quint16 id) const
{
    return textOf(value(id));
}

int PropertyBag::integer(quint16 id, int fallback) const
{
    const PropValue *v = value(id);
    if (!v || (v->type != PropType::Int32 && v->type != PropType::Int16))
        return fallback;
    // Int16 values are held as int too, so toInt covers both.
    return v->value.toInt();
}

void PropertyBag::set(quint16 id, PropValue v)
{
    tagged.insert(id, std::move(v));
}

void PropertyBag::setString(quint16 id, const QString &text)
{
    set(id, PropValue{PropType::Unicode, text});
}

void PropertyBag::setInteger(quint16 id, int number)
{
    set(id, PropValue{PropType::Int32, number});
}

bool PropertyBag::remove(quint16 id)
{
    return tagged.remove(id) > 0;
}

const PropValue *PropertyBag::namedValue(const NamedKey &key) const
{
    return findNamed(named, key);
}

QString PropertyBag::namedString(const NamedKey &key) const
{
    return textOf(namedValue(key));
}

void PropertyBag::setNamed(const NamedKey &key, PropValue v)
{
    for (auto &entry : named) {
        if (entry.first == key) {
            entry.second = std::move(v);
            return;
        }
    }
    named.append({key, std::move(v)});
}

} // namespace msg
