/*
 * Reads and writes settings under paths that start with the form's name, and saves and restores a
 * window's placement under fixed key names. savePlacement writes NormPos both plain and with the
 * desktop size appended. restorePlacement prefers the copy for the current desktop size and
 * applies a placement only if the pixels per inch match and the top-left corner is on a screen.
 */
#include "settings/FormStorage.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {

// Show states as the placement keys have always held them.
constexpr int ShowNormal = 1;
constexpr int ShowMinimized = 2;
constexpr int ShowMaximized = 3;

// Gives the primary screen's virtual desktop size as "(WxH)"; for example, two 1920x1080 screens
// side by side give "(3840x1080)". With no screen, the default QSize yields "(-1x-1)".
QString desktopSuffix()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize size = screen ? screen->virtualSize() : QSize();
    return QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
}

int pixelsPerInch(const QWidget &window)
{
    const QScreen *screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    // Falls back to 96 when there is no screen at all.
    return screen ? qRound(screen->logicalDotsPerInch()) : 96;
}

// Requires exactly `count` comma-separated integers, each of which may carry surrounding spaces,
// so "1, 2,3,4" parses. Any other count or a non-number gives nullopt.
std::optional<QList<int>> parseNumbers(const QString &text, qsizetype count)
{
    const QStringList parts = text.split(u',');
    if (parts.size() != count)
        return std::nullopt;
    QList<int> numbers;
    for (const QString &part : parts) {
        bool ok = false;
        numbers.append(part.trimmed().toInt(&ok));
        if (!ok)
            return std::nullopt;
    }
    return numbers;
}

} // namespace

FormStorage::FormStorage(XmlStorage &store, QString formName)
    : m_store(store), m_formName(std::move(formName))
{
}

QString FormStorage::path(QStringView key) const
{
    // A backslash joins the form name and the key; for example, "NormPos" becomes
    // "MainForm\NormPos".
    return m_formName + u'\\' + key.toString();
}

QString FormStorage::readString(QStringView key, const QString &defaultValue)
{
    return m_store.readString(path(key), defaultValue);
}

void FormStorage::writeString(QStringView key, const QString &value)
{
    m_store.writeString(path(key), value);
}

int FormStorage::readInteger(QStringView key, int defaultValue)
{
    return m_store.readInteger(path(key), defaultValue);
}

void FormStorage::writeInteger(QStringView key, int value)
{
    m_store.writeInteger(path(key), value);
}

void FormStorage::deleteValue(QStringView key)
{
    m_store.deleteValue(path(key));
}

void FormStorage::savePlacement(const QWidget &window)
{
    // When the window is maximised or minimised, normalGeometry is the placement it returns to.
    // The current geometry is used when normalGeometry is not valid.
    const QRect normal =
        window.normalGeometry().isValid() ? window.normalGeometry() : window.geometry();
    int show = ShowNormal;
    if (window.isMaximized())
        show = ShowMaximized;
    else if (window.isMinimized())
        show = ShowMinimized;
    // Stores the right and bottom edges as exclusive: a window at (10,20) of size 800x600 is
    // stored as "10,20,810,620".
    const QString normPos = QStringLiteral("%1,%2,%3,%4")
                                .arg(normal.left())
                                .arg(normal.top())
                                .arg(normal.left() + normal.width())
                                .arg(normal.top() + normal.height());
    // MinMaxPos is always written as -1s, and restorePlacement never reads it.
    const QString minMaxPos = QStringLiteral("-1,-1,-1,-1");
    const QString suffix = desktopSuffix();
    writeInteger(u"FormVersion", 0);
    writeInteger(u"Flags", 0);
    writeInteger(u"ShowCmd", show);
    writeInteger(u"PixelsPerInch", pixelsPerInch(window));
    writeString(u"MinMaxPos", minMaxPos);
    writeString(u"NormPos", normPos);
    writeString(QStringLiteral("MinMaxPos") + suffix, minMaxPos);
    writeString(QStringLiteral("NormPos") + suffix, normPos);
}

bool FormStorage::restorePlacement(QWidget &window)
{
    // Nothing is restored when the placement was saved at another pixels per inch, or when none
    // was saved, which reads as -1.
    if (readInteger(u"PixelsPerInch", -1) != pixelsPerInch(window))
        return false;
    QString normPos = readString(QStringLiteral("NormPos") + desktopSuffix());
    if (normPos.isEmpty())
        normPos = readString(u"NormPos");
    const auto numbers = parseNumbers(normPos, 4);
    if (!numbers)
        return false;
    // Subtracting 1 turns the exclusive edges back into QRect's inclusive corners, so
    // "10,20,810,620" is again 800x600 at (10,20).
    const QRect rect(QPoint(numbers->at(0), numbers->at(1)),
                     QPoint(numbers->at(2) - 1, numbers->at(3) - 1));
    // Only the top-left corner has to lie on a screen; the rest may extend past it.
    if (!rect.isValid() || !QGuiApplication::screenAt(rect.topLeft()))
        return false;
    window.setGeometry(rect);
    // A minimised state is not restored; only a maximised one is.
    if (readInteger(u"ShowCmd", ShowNormal) == ShowMaximized)
        window.setWindowState(window.windowState() | Qt::WindowMaximized);
    return true;
}
