/*
 * GUIDs and result codes are turned to and from text, and failed results are turned into ComError
 * exceptions.
 */
#include "platform/com/Com.h"

QString GuidToString(const GUID &guid)
{
    return guid.toString(QUuid::WithBraces).toUpper();
}

GUID StringToGuid(QStringView text)
{
    // Only the braced 38-character form passes; the bare form that QUuid::fromString also reads
    // gives a null GUID.
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}')
        return {};
    return QUuid::fromString(text);
}

QString HResultToString(HRESULT hr)
{
    // The code is read as unsigned and padded to eight digits, so S_FALSE becomes "0x00000001".
    return QStringLiteral("0x") +
           QString::number(std::uint32_t(hr), 16).rightJustified(8, u'0').toUpper();
}

ComError::ComError(HRESULT code, const QString &message) : Exception(message), m_code(code) {}

ComError::~ComError() = default;

HRESULT OleCheck(HRESULT hr, const QString &what)
{
    if (FAILED(hr)) {
        const QString code = HResultToString(hr);
        throw ComError(hr, what.isEmpty() ? QStringLiteral("COM call failed (%1)").arg(code)
                                          : QStringLiteral("%1 failed (%2)").arg(what, code));
    }
    return hr;
}
