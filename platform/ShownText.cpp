/*
 * Display text is built by walking it one code point at a time, dropping what hidden() names and
 * copying the rest until the cap would be passed, then cutting and adding an ellipsis.
 */
#include "platform/ShownText.h"

namespace {

bool hidden(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:       // Cc
    case QChar::Other_Format:        // Cf: bidirectional controls, zero-width characters
    case QChar::Separator_Line:      // Zl
    case QChar::Separator_Paragraph: // Zp
    case QChar::Other_Surrogate:     // a surrogate without its partner
        return true;
    default:
        return false;
    }
}

} // namespace

QString ShownText(QStringView text, qsizetype maxLength)
{
    static const QChar Ellipsis(0x2026);
    // A cap below 1 becomes 1, so the ellipsis always fits.
    maxLength = std::max<qsizetype>(maxLength, 1);
    QString shown;
    shown.reserve(std::min(text.size(), maxLength));
    for (qsizetype i = 0; i < text.size();) {
        char32_t c = text.at(i).unicode();
        qsizetype units = 1;
        // A whole pair is judged as one character; a lone surrogate stays one unit, and hidden()
        // drops it.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        if (!hidden(c)) {
            // Hidden characters never count toward the cap. With cap 5, "abc" plus a pair fills
            // it; a following "x" then chops the whole pair, giving "abc…".
            if (shown.size() + units > maxLength) {
                // Cut: room for the ellipsis, and never half a pair.
                while (shown.size() > maxLength - 1)
                    shown.chop(shown.back().isLowSurrogate() && shown.size() > 1 ? 2 : 1);
                shown += Ellipsis;
                return shown;
            }
            shown += text.mid(i, units);
        }
        i += units;
    }
    return shown;
}
