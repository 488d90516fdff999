/*
 * Reads and writes each folder's sharing list in config.xml through FormStorage, under keys built
 * by the two key helpers from the folder id and each person's position. The read path parses the
 * count and every enabled flag strictly and throws on bad text. The save path writes the whole
 * list inside one storage batch. readers compares raw stored strings, while rightsOf goes through
 * read with a missing flag counted as enabled.
 */
#include "tree/SharingSettings.h"

#include "platform/Exception.h"
#include "settings/FormStorage.h"

namespace {

// Example: folder id "F1", position 2 and field "Email" give "SharedFolders\F1\User2\Email".
QString userKey(const QString &folderId, qsizetype i, const char *field)
{
    return QStringLiteral("SharedFolders\\%1\\User%2\\%3")
        .arg(folderId)
        .arg(i)
        .arg(QLatin1String(field));
}

QString folderKey(const QString &folderId, const char *field)
{
    return QStringLiteral("SharedFolders\\%1\\%2").arg(folderId, QLatin1String(field));
}

// Case-insensitive words first, then any whole number: "TRUE" gives true, "0" false, "-3" true,
// and "yes" throws. `key` only names the entry in the message.
bool readEnabled(const QString &text, const QString &key)
{
    if (text.compare(u"True", Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(u"False", Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok)
        throw Exception(QStringLiteral("\"%1\" is not a truth value (%2)").arg(text, key));
    return number != 0;
}

} // namespace

QList<TSharedUser> SharingSettings::read(const QString &folderId, MissingEnabled missing) const
{
    // The default is given as text so that it passes through readEnabled like a stored value.
    const QString enabledDefault =
        missing == MissingEnabled::Enabled ? QStringLiteral("True") : QStringLiteral("False");
    const QString countKey = folderKey(folderId, "UserCount");
    const QString countText = m_storage.readString(countKey, QStringLiteral("0"));
    bool ok = false;
    // Surrounding spaces are dropped, so " 3 " reads as 3. A negative count reads as an empty
    // list, because the loop never runs.
    const int count = countText.trimmed().toInt(&ok);
    if (!ok)
        throw Exception(QStringLiteral("\"%1\" is not a number (%2)").arg(countText, countKey));
    QList<TSharedUser> users;
    for (int i = 0; i < count; ++i) {
        const QString enabledKey = userKey(folderId, i, "Enabled");
        TSharedUser u;
        u.Enabled = readEnabled(m_storage.readString(enabledKey, enabledDefault), enabledKey);
        u.Email = m_storage.readString(userKey(folderId, i, "Email"));
        u.Modify = m_storage.readString(userKey(folderId, i, "Modify"));
        u.Read = m_storage.readString(userKey(folderId, i, "Read"));
        u.Write = m_storage.readString(userKey(folderId, i, "Write"));
        users.append(u);
    }
    return users;
}

void SharingSettings::save(const QString &folderId, const QString &heading,
                           const QList<TSharedUser> &users)
{
    // One replacement of the file: a crash never leaves a count over half-written entries.
    XmlStorage::Batch batch(m_storage.store());
    m_storage.writeString(folderKey(folderId, "FolderPath"), heading);
    m_storage.writeString(folderKey(folderId, "UserCount"), QString::number(users.size()));
    // Positions start at 0, matching the loops in read and readers.
    for (qsizetype i = 0; i < users.size(); ++i) {
        const TSharedUser &u = users.at(i);
        m_storage.writeString(userKey(folderId, i, "Enabled"),
                              u.Enabled ? QStringLiteral("True") : QStringLiteral("False"));
        m_storage.writeString(userKey(folderId, i, "Email"), u.Email);
        m_storage.writeString(userKey(folderId, i, "Modify"), u.Modify);
        m_storage.writeString(userKey(folderId, i, "Read"), u.Read);
        m_storage.writeString(userKey(folderId, i, "Write"), u.Write);
    }
    batch.commit();
}

QStringList SharingSettings::readers(const QString &folderId) const
{
    const QString countText =
        m_storage.readString(folderKey(folderId, "UserCount"), QStringLiteral("0"));
    bool ok = false;
    const int count = countText.trimmed().toInt(&ok);
    if (!ok)
        throw Exception(
            QStringLiteral("The user count of folder %1 is not a number").arg(folderId));
    QStringList readers;
    for (int i = 0; i < count; ++i)
        if (m_storage.readString(userKey(folderId, i, "Enabled")) == u"True" &&
            m_storage.readString(userKey(folderId, i, "Read")) == AllowRight)
            readers << m_storage.readString(userKey(folderId, i, "Email"));
    return readers;
}

TSharedRights SharingSettings::rightsOf(const QString &folderId, const QString &user) const
{
    // Returns at the first enabled match, and that entry's Read value plays no part. A bad flag on
    // any entry throws, even one after the match.
    for (const TSharedUser &entry : read(folderId, MissingEnabled::Enabled))
        if (entry.Enabled && entry.Email == user)
            return {entry.Modify == AllowRight, entry.Write == AllowRight};
    return {};
}
