/*
 * Implements Variant over a std::variant whose alternative index gives the kind; an object is kept
 * as an IUnknown pointer together with a flag marking dispatch objects. Each to* conversion
 * accepts the kinds that can be read as the target and otherwise calls mismatch, which throws
 * ComError with DISP_E_TYPEMISMATCH. Empty reads as zero, false, an empty string or a null
 * pointer, while Null is accepted only by toString and the object conversions.
 */
#include "platform/com/Variant.h"

#include "platform/com/Dispatch.h"

#include <cmath>

Variant::Variant(IDispatch *v)
{
    // A null pointer leaves the Variant Empty.
    if (v)
        m_value = Object{ComPtr<IUnknown>(static_cast<IUnknown *>(v)), true};
}

Variant Variant::unknown(IUnknown *v)
{
    Variant r;
    // Marked as not a dispatch object even if it supports IDispatch; toDispatch queries for it
    // later.
    if (v)
        r.m_value = Object{ComPtr<IUnknown>(v), false};
    return r;
}

Variant Variant::null()
{
    Variant r;
    r.m_value = NullTag{};
    return r;
}

Variant Variant::missing()
{
    Variant r;
    r.m_value = MissingTag{};
    return r;
}

Variant::Type Variant::type() const
{
    // This switch depends on the order of the alternatives in m_value, so reordering them means
    // changing it as well. Any index past Missing counts as Array.
    switch (m_value.index()) {
    case 0:
        return Type::Empty;
    case 1:
        return Type::Null;
    case 2:
        return Type::Bool;
    case 3:
        return Type::Int32;
    case 4:
        return Type::Int64;
    case 5:
        return Type::Double;
    case 6:
        return Type::DateTime;
    case 7:
        return Type::String;
    case 8:
        return std::get<Object>(m_value).isDispatch ? Type::Dispatch : Type::Unknown;
    case 9:
        return Type::Missing;
    default:
        return Type::Array;
    }
}

void Variant::mismatch(const char *wanted) const
{
    // Always throws. The kind appears in the message as the numeric value of Type.
    throw ComError(DISP_E_TYPEMISMATCH, QStringLiteral("A value of kind %1 cannot be read as %2")
                                            .arg(int(type()))
                                            .arg(QLatin1String(wanted)));
}

QString Variant::toString() const
{
    switch (type()) {
    case Type::Empty:
    case Type::Null:
        return {};
    case Type::Bool:
        return std::get<bool>(m_value) ? QStringLiteral("True") : QStringLiteral("False");
    case Type::Int32:
        return QString::number(std::get<std::int32_t>(m_value));
    case Type::Int64:
        return QString::number(std::get<std::int64_t>(m_value));
    case Type::Double:
        // Seventeen significant digits let the text read back as the same double; for example, 0.1
        // becomes "0.10000000000000001".
        return QString::number(std::get<double>(m_value), 'g', 17);
    case Type::DateTime:
        return std::get<QDateTime>(m_value).toString(Qt::ISODateWithMs);
    case Type::String:
        return std::get<QString>(m_value);
    default:
        mismatch("text");
    }
}

std::int64_t Variant::toInt64() const
{
    switch (type()) {
    case Type::Empty:
        return 0;
    case Type::Bool:
        // True maps to -1, with every bit set.
        return std::get<bool>(m_value) ? -1 : 0;
    case Type::Int32:
        return std::get<std::int32_t>(m_value);
    case Type::Int64:
        return std::get<std::int64_t>(m_value);
    case Type::Double: {
        const double d = std::get<double>(m_value);
        // The 9.2e18 bound stays below the int64 limit. llround rounds halves away from zero, so
        // 2.5 becomes 3 and -2.5 becomes -3.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
            mismatch("an integer");
        return std::llround(d);
    }
    case Type::String: {
        bool ok = false;
        // Surrounding spaces are ignored, so " 42 " reads as 42, while "4.2" fails.
        const qint64 v = std::get<QString>(m_value).trimmed().toLongLong(&ok);
        if (!ok)
            mismatch("an integer");
        return v;
    }
    default:
        mismatch("an integer");
    }
}

int Variant::toInt() const
{
    const std::int64_t v = toInt64();
    // For example, 3000000000 fits in int64 but throws here.
    if (v < INT32_MIN || v > INT32_MAX)
        mismatch("a 32-bit integer");
    return int(v);
}

double Variant::toDouble() const
{
    switch (type()) {
    case Type::Double:
        return std::get<double>(m_value);
    case Type::String: {
        bool ok = false;
        const double v = std::get<QString>(m_value).trimmed().toDouble(&ok);
        if (!ok)
            mismatch("a number");
        return v;
    }
    default:
        // Other kinds go through toInt64, so true becomes -1.0, Empty becomes 0.0, and Null
        // throws.
        return double(toInt64());
    }
}

bool Variant::toBool() const
{
    switch (type()) {
    case Type::Empty:
        return false;
    case Type::Bool:
        return std::get<bool>(m_value);
    case Type::String: {
        const QString s = std::get<QString>(m_value).trimmed();
        // "TRUE" and "false" match in any case; any other text must parse as an integer, so " 0 "
        // is false and "yes" throws.
        if (s.compare(u"True", Qt::CaseInsensitive) == 0)
            return true;
        if (s.compare(u"False", Qt::CaseInsensitive) == 0)
            return false;
        return toInt64() != 0;
    }
    case Type::Int32:
    case Type::Int64:
    case Type::Double:
        return toDouble() != 0;
    default:
        mismatch("a boolean");
    }
}

QDateTime Variant::toDateTime() const
{
    switch (type()) {
    case Type::Empty:
        // Empty yields an invalid QDateTime, not a throw.
        return {};
    case Type::DateTime:
        return std::get<QDateTime>(m_value);
    case Type::String: {
        const QDateTime d = QDateTime::fromString(std::get<QString>(m_value), Qt::ISODateWithMs);
        if (!d.isValid())
            mismatch("a date and time");
        return d;
    }
    default:
        mismatch("a date and time");
    }
}

QList<Variant> Variant::toList() const
{
    // Empty reads as an empty list; every other non-array kind throws.
    if (type() == Type::Empty)
        return {};
    if (type() != Type::Array)
        mismatch("an array");
    return std::get<QList<Variant>>(m_value);
}

ComPtr<IDispatch> Variant::toDispatch() const
{
    const Type t = type();
    if (t == Type::Empty || t == Type::Null)
        return {};
    if (t != Type::Dispatch && t != Type::Unknown)
        mismatch("an object");
    // A stored IUnknown is queried for IDispatch, and one without it throws
    // DISP_E_UNKNOWNINTERFACE.
    ComPtr<IDispatch> d = std::get<Object>(m_value).pointer.query<IDispatch>();
    if (!d)
        throw ComError(DISP_E_UNKNOWNINTERFACE,
                       QStringLiteral("The object has no dispatch interface"));
    return d;
}

ComPtr<IUnknown> Variant::toUnknown() const
{
    const Type t = type();
    if (t == Type::Empty || t == Type::Null)
        return {};
    if (t != Type::Dispatch && t != Type::Unknown)
        mismatch("an object");
    // Returns the stored pointer without any query.
    return std::get<Object>(m_value).pointer;
}

bool operator==(const Variant &a, const Variant &b)
{
    // Compares the alternatives as well as the values, so Int32 1, Int64 1 and Double 1.0 are all
    // unequal to each other.
    return a.m_value == b.m_value;
}
