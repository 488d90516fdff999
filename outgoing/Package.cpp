/*
 * Manages package directories in the outbox and their part lists. SendingDir names the staging
 * directory, RemovePackageParts clears leftovers of an earlier packing, and MergePackageDir folds
 * one package directory into another, combining two info.xml files field by field instead of
 * letting one replace the other. WritePartList stores an archive's part names one per line.
 * ReadPartList, IsNumberedPart and FinalPart read such a list back and check that it names
 * numbered parts plus exactly one final part, throwing PackageError otherwise.
 */
#include "outgoing/Package.h"

#include "outgoing/PackageError.h"
#include "platform/AtomicFile.h"
#include "settings/CommaText.h"
#include "settings/XmlStorage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

QString SendingDir(const QString &outboxDir)
{
    // The result ends in "/", so package names can be appended directly.
    return outboxDir + QStringLiteral(".sending/");
}

void RemovePackageParts(const QString &dir, const QString &name)
{
    // Hidden and system files count too; for name "abc" this removes "abc.z01" and "abc.zip" but
    // neither "abc" nor "abcd.zip".
    const QStringList leftovers =
        QDir(dir).entryList({name + QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &file : leftovers)
        QFile::remove(dir + u'/' + file);
}

namespace {

// User, FolderName and DefaultItemType are taken from newer only where newer has them; the two
// DeletedItems lists are united.
void mergeInfo(const QString &newer, const QString &older)
{
    XmlStorage from(XmlStorage::packageInfoOptions());
    from.setFileName(newer);
    XmlStorage into(XmlStorage::packageInfoOptions());
    into.setFileName(older);
    for (const auto key : {u"User", u"FolderName", u"DefaultItemType"})
        if (from.valueExists(key))
            into.writeString(key, from.readString(key));
    QStringList deleted = CommaText::split(into.readString(u"DeletedItems"));
    deleted += CommaText::split(from.readString(u"DeletedItems"));
    deleted.removeAll(QString());
    if (!deleted.isEmpty()) {
        // Sorting without case puts names that differ only in case side by side, so unique can
        // collapse them: older "A,b" and newer "B,c" give three names, with only one of "b" and
        // "B" kept.
        std::sort(deleted.begin(), deleted.end(),
                  [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        deleted.erase(std::unique(deleted.begin(), deleted.end(),
                                  [](const QString &a, const QString &b) {
                                      return a.compare(b, Qt::CaseInsensitive) == 0;
                                  }),
                      deleted.end());
        // Written only when some name remains, so an older file without DeletedItems does not gain
        // an empty one.
        into.writeString(u"DeletedItems", CommaText::join(deleted));
    }
    into.flush();
}

} // namespace

void MergePackageDir(const QString &source, const QString &target)
{
    // A missing source, or one that is not a directory, leaves the target untouched.
    if (!QFileInfo(source).isDir())
        return;
    if (!QFileInfo::exists(target)) {
        if (!QDir().rename(source, target))
            throw Exception(QStringLiteral("Cannot move %1 to %2").arg(source, target));
        return;
    }
    // Only files are carried over; subdirectories go when the source is removed at the end.
    const QStringList files = QDir(source).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &file : files) {
        const QString from = source + u'/' + file;
        const QString to = target + u'/' + file;
        // An existing info.xml is merged rather than replaced, so the target keeps its deleted
        // items and gains the newer values.
        if (file == u"info.xml" && QFileInfo::exists(to)) {
            mergeInfo(from, to);
            QFile::remove(from);
            continue;
        }
        // Removing first lets the rename succeed, since QFile::rename does not overwrite an
        // existing file.
        QFile::remove(to);
        if (!QFile::rename(from, to))
            throw Exception(QStringLiteral("Cannot move %1 to %2").arg(from, to));
    }
    QDir(source).removeRecursively();
}

void WritePartList(const QString &path, const QStringList &parts)
{
    QByteArray text;
    // Every name, the last included, ends in CRLF; ReadPartList drops the final empty line this
    // leaves.
    for (const QString &part : parts)
        text += part.toUtf8() + "\r\n";
    if (!writeFileAtomically(path, text, Durability::Unsynced))
        throw Exception(QStringLiteral("Cannot write the part list %1").arg(path));
}

bool IsNumberedPart(const QString &name, const QString &dir)
{
    // For dir "abc", the name must be at least 4 characters longer and continue with ".z";
    // "abc.z1" is too short.
    if (name.size() < dir.size() + 4 || !name.startsWith(dir) || name.mid(dir.size(), 2) != u".z")
        return false;
    const QStringView number = QStringView(name).mid(dir.size() + 2);
    for (const QChar c : number)
        if (c < u'0' || c > u'9')
            return false;
    // Only canonical numbers pass: "abc.z01" and "abc.z10" are numbered parts, "abc.z001"
    // (canonical "01") and "abc.z00" (n is 0) are not.
    const int n = number.toInt();
    const QString canonical = n < 10 ? QStringLiteral("0%1").arg(n) : QString::number(n);
    return n >= 1 && number == canonical;
}

QString FinalPart(const QStringList &parts, const QString &dir)
{
    // A final part is dir followed by a dot and 1 to 16 letters or digits.
    static const QRegularExpression extension(QStringLiteral("^\\.[A-Za-z0-9]{1,16}$"));
    if (parts.isEmpty())
        throw PackageError(QStringLiteral("The part list of %1 is empty").arg(dir));
    QString final;
    for (const QString &part : parts) {
        if (IsNumberedPart(part, dir))
            continue;
        // A z or Z extension of only digits that IsNumberedPart refused, such as "abc.z1" or
        // "abc.Z01", is rejected rather than taken as the final part.
        static const QRegularExpression oddNumber(QStringLiteral("^\\.[zZ][0-9]+$"));
        const QStringView ext = QStringView(part).mid(dir.size());
        if (!part.startsWith(dir) || !extension.match(ext).hasMatch() || oddNumber.match(ext).hasMatch())
            throw PackageError(QStringLiteral("The part list of %1 names \"%2\", which is not one of its parts")
                                   .arg(dir, part));
        // For ["abc.z01", "abc.z02", "abc.zip"] the result is "abc.zip"; a second name that is not
        // numbered throws.
        if (!final.isEmpty())
            throw PackageError(QStringLiteral("The part list of %1 names two final parts").arg(dir));
        final = part;
    }
    if (final.isEmpty())
        throw PackageError(QStringLiteral("The part list of %1 names no final part").arg(dir));
    return final;
}

QStringList ReadPartList(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PackageError(QStringLiteral("Cannot read the part list %1: %2").arg(path, file.errorString()));
    constexpr qint64 limit = 64 * 1024;
    // Reading one byte past the limit tells an oversized file from one of exactly 64 KiB.
    const QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        throw PackageError(QStringLiteral("The part list %1 is too long").arg(path));
    QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    // The newline after the last name leaves one empty string, removed here; an empty file thus
    // gives an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString &line : lines) {
        // Lines that end in CRLF lose the carriage return; lines that end in LF alone are accepted
        // as they are.
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.isEmpty())
            throw PackageError(QStringLiteral("The part list %1 holds an empty line").arg(path));
    }
    return lines;
}
