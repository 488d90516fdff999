/*
 * Checks and parses the part list an incoming package brings and the names in it. ReadPartList
 * loads at most PartListLimit bytes without following a link and hands them to ParsePartList,
 * which splits them into lines. FinalPart then requires each line to be either a canonical
 * numbered part or the single final part of the same package. Failures are PackageError, so the
 * caller rejects the package as a whole.
 */
#include "package/PartList.h"

#include "package/PackageError.h"
#include "platform/NoFollow.h"

#include <QFile>
#include <QRegularExpression>

bool IsTravelName(QStringView name)
{
    // Lower-case digits are refused, so a 32-character name such as "abcd..." fails.
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
           });
}

bool IsNumberedPart(const QString &name, const QString &dir)
{
    // At least ".z" and two characters must follow `dir`, so "<dir>.z1" fails here.
    if (name.size() < dir.size() + 4 || !name.startsWith(dir) || name.mid(dir.size(), 2) != u".z")
        return false;
    const QStringView number = QStringView(name).mid(dir.size() + 2);
    for (const QChar c : number)
        if (c < u'0' || c > u'9')
            return false;
    const int n = number.toInt();
    const QString canonical = n < 10 ? QStringLiteral("0%1").arg(n) : QString::number(n);
    // Only the canonical spelling passes: ".z01" becomes 1 and then "01", which matches; ".z001"
    // also becomes "01", which does not; ".z00" fails n >= 1; ".z100" matches "100".
    return n >= 1 && number == canonical;
}

QString FinalPart(const QStringList &parts, const QString &dir)
{
    static const QRegularExpression extension(QStringLiteral("^\\.[A-Za-z0-9]{1,16}$"));
    if (parts.isEmpty())
        throw PackageError(QStringLiteral("The part list of %1 is empty").arg(dir));
    QString final;
    for (const QString &part : parts) {
        if (IsNumberedPart(part, dir))
            continue;
        // Catches ".Z01", ".z1" or ".z001", which IsNumberedPart refused, so a malformed numbered
        // part is never taken for the final part.
        static const QRegularExpression oddNumber(QStringLiteral("^\\.[zZ][0-9]+$"));
        // The startsWith test comes first in the same condition, so a name from another package
        // fails before its extension is judged.
        const QStringView ext = QStringView(part).mid(dir.size());
        // ".txt" is the part list's own name.
        if (!part.startsWith(dir) || !extension.match(ext).hasMatch() ||
            oddNumber.match(ext).hasMatch() ||
            ext.compare(PartListExtension, Qt::CaseInsensitive) == 0)
            throw PackageError(
                QStringLiteral("The part list of %1 names \"%2\", which is not one of its parts")
                    .arg(dir, part));
        if (!final.isEmpty())
            throw PackageError(
                QStringLiteral("The part list of %1 names two final parts").arg(dir));
        final = part;
    }
    if (final.isEmpty())
        throw PackageError(QStringLiteral("The part list of %1 names no final part").arg(dir));
    return final;
}

QStringList ReadPartList(const QString &path)
{
    const std::optional<QByteArray> bytes = readRegularFile(path, PartListLimit);
    if (!bytes)
        throw PackageError(
            QStringLiteral("Cannot read the part list %1: it is missing, too long or not a file")
                .arg(path));
    try {
        // A parse failure is rethrown with the path in front of its reason.
        return ParsePartList(*bytes);
    } catch (const PackageError &e) {
        throw PackageError(QStringLiteral("The part list %1: %2").arg(path, e.message()));
    }
}

QStringList ParsePartList(const QByteArray &bytes)
{
    // Checked again here because callers can pass bytes directly without going through
    // ReadPartList.
    if (bytes.size() > PartListLimit)
        throw PackageError(QStringLiteral("it is too long"));
    QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    // A trailing line end leaves one empty string after the split. Dropping it lets "A\r\nB\r\n"
    // yield two names, while an empty line in the middle throws. Empty input yields an empty list,
    // which FinalPart refuses.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString &line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.isEmpty())
            throw PackageError(QStringLiteral("it holds an empty line"));
    }
    return lines;
}
