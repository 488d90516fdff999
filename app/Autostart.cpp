#include "app/Autostart.h"

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "quorvel_version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace Autostart {

namespace {

// A value of the Exec key: quoted when it needs to be, with the characters that freedesktop.org
// desktop files reserve inside quotes escaped, and "%" doubled (a field code otherwise).
QString execArgument(const QString &argument)
{
    QString escaped = argument;
    escaped.replace(u'%', QStringLiteral("%%"));
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    if (std::none_of(escaped.cbegin(), escaped.cend(),
                     [](QChar c) { return reserved.contains(c); }))
        return escaped;
    QString quoted;
    for (const QChar c : escaped) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    // The string value's own escapes come on top: a backslash is doubled, and the control
    // characters that would end or bend the line are written as \n, \t and \r.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'\n', QStringLiteral("\\n"));
    quoted.replace(u'\t', QStringLiteral("\\t"));
    quoted.replace(u'\r', QStringLiteral("\\r"));
    return u'"' + quoted + u'"';
}

// The value of `key` in the [Desktop Entry] group of a desktop file's text ("" when absent).
// Spaces around "=" are allowed; other groups (actions) do not count.
QByteArray entryValue(const QByteArray &text, const QByteArray &key)
{
    bool inEntry = false;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (inEntry && equals > 0 && line.left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return {};
}

} // namespace

QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + QStringLiteral(QUORVEL_APP_ID) +
           QStringLiteral(".desktop");
}

bool enabled()
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Turned off by the desktop's settings: "Hidden" (the freedesktop.org autostart key) or
    // GNOME's own switch, which its settings write instead of removing the file.
    const QByteArray text = file.read(64 * 1024);
    return entryValue(text, "Hidden") != "true" &&
           entryValue(text, "X-GNOME-Autostart-enabled") != "false";
}

QByteArray entryText(const QString &program)
{
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Quorvel for Outlook\n"
                             "Comment=Shares folders between computers through e-mail\n"
                             "Icon=" QUORVEL_APP_ID "\n"
                             "Exec=") +
           execArgument(program).toUtf8() +
           QByteArrayLiteral("\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n");
}

void set(StartAtLogin start, const QString &program)
{
    const QString path = entryPath();
    if (start == StartAtLogin::No) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw Exception(QStringLiteral("The autostart entry %1 cannot be removed").arg(path));
        return;
    }
    if (!QDir().mkpath(QFileInfo(path).path()))
        throw Exception(
            QStringLiteral("The autostart folder %1 cannot be made").arg(QFileInfo(path).path()));
    if (!writeFileAtomically(path, entryText(program)))
        throw Exception(QStringLiteral("The autostart entry %1 cannot be written").arg(path));
}

} // namespace Autostart
