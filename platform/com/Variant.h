#pragma once

#include "platform/com/Com.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <variant>

struct IDispatch;

// COM's VARIANT: one value of the kinds that cross the dispatch boundary.
//
// Conversions (toString, toInt, …) follow the usual automation rules for the kinds that have
// an obvious meaning and throw ComError(DISP_E_TYPEMISMATCH) for the rest, so that a caller that
// expects a text never silently reads an object as "".
class QUORVEL_COM_EXPORT Variant {
public:
    enum class Type {
        Empty,    // VT_EMPTY: no value
        Null,     // VT_NULL
        Bool,     // VT_BOOL
        Int32,    // VT_I4
        Int64,    // VT_I8
        Double,   // VT_R8
        DateTime, // VT_DATE
        String,   // VT_BSTR
        Dispatch, // VT_DISPATCH
        Unknown,  // VT_UNKNOWN
        Missing,  // VT_ERROR DISP_E_PARAMNOTFOUND: an optional argument left out
        Array,    // VT_ARRAY | VT_VARIANT
    };

    Variant() = default;
    Variant(bool v) : m_value(v) {}
    Variant(int v) : m_value(std::int32_t(v)) {}
    Variant(long v) : m_value(std::int64_t(v)) {}
    Variant(long long v) : m_value(std::int64_t(v)) {}
    Variant(double v) : m_value(v) {}
    Variant(const QDateTime &v) : m_value(v) {}
    Variant(const QString &v) : m_value(v) {}
    Variant(const char *v) : m_value(QString::fromUtf8(v)) {}
    Variant(const char16_t *v) : m_value(QString::fromUtf16(v)) {}
    Variant(const QList<Variant> &v) : m_value(v) {}
    // Holds a reference of its own. A null pointer gives an empty variant.
    Variant(IDispatch *v);
    Variant(const ComPtr<IDispatch> &v) : Variant(v.get()) {}
    template<class T, class = std::enable_if_t<std::is_convertible_v<T *, IDispatch *>>>
    Variant(const ComPtr<T> &v) : Variant(static_cast<IDispatch *>(v.get()))
    {
    }
    static Variant unknown(IUnknown *v);
    static Variant null();
    // The marker of an optional argument that the caller leaves out.
    static Variant missing();

    [[nodiscard]] Type type() const;
    [[nodiscard]] bool isEmpty() const { return type() == Type::Empty; }
    [[nodiscard]] bool isMissing() const { return type() == Type::Missing; }
    // Empty, null or missing: no value to read.
    [[nodiscard]] bool isNothing() const
    {
        const Type t = type();
        return t == Type::Empty || t == Type::Null || t == Type::Missing;
    }

    // Text of strings, numbers ("12", "1.5"), booleans ("True"/"False"); "" for empty and null.
    [[nodiscard]] QString toString() const;
    // Numbers as they are (doubles rounded), decimal strings, booleans (-1/0); 0 for empty.
    [[nodiscard]] std::int64_t toInt64() const;
    [[nodiscard]] int toInt() const;
    [[nodiscard]] double toDouble() const;
    // Booleans, numbers (non-zero), "True"/"False" in any case; false for empty.
    [[nodiscard]] bool toBool() const;
    [[nodiscard]] QDateTime toDateTime() const;
    [[nodiscard]] QList<Variant> toList() const;
    // The dispatch interface held (also from an unknown that has one); null for empty/null;
    // throws for other kinds.
    [[nodiscard]] ComPtr<IDispatch> toDispatch() const;
    [[nodiscard]] ComPtr<IUnknown> toUnknown() const;

    friend QUORVEL_COM_EXPORT bool operator==(const Variant &a, const Variant &b);

private:
    struct NullTag {
        bool operator==(const NullTag &) const = default;
    };
    struct MissingTag {
        bool operator==(const MissingTag &) const = default;
    };
    struct Object {
        ComPtr<IUnknown> pointer;
        bool isDispatch = false;
        bool operator==(const Object &o) const { return pointer == o.pointer; }
    };
    [[noreturn]] void mismatch(const char *wanted) const;

    std::variant<std::monostate, NullTag, bool, std::int32_t, std::int64_t, double, QDateTime,
                 QString, Object, MissingTag, QList<Variant>>
        m_value;
};
