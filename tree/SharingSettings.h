#pragma once

#include <QList>
#include <QString>

class FormStorage;

// The values of a person's rights ("Modify", "Read", "Write"), as config.xml keeps them and the
// sharing list offers them. Any other value is no right.
inline const QString AllowRight = QStringLiteral("Allow");
inline const QString DenyRight = QStringLiteral("Deny");

// One person a folder is shared with, as config.xml keeps it below
// "SharedFolders\<folder id>\User<i>".
struct TSharedUser {
    bool Enabled = true;
    QString Email;
    QString Modify = AllowRight;
    QString Read = AllowRight;
    QString Write = AllowRight;
    friend bool operator==(const TSharedUser &, const TSharedUser &) = default;
};

// What a person without a stored "Enabled" value counts as: the list shown to the user reads
// them as not enabled, the import of a package as enabled.
enum class MissingEnabled { Disabled, Enabled };

// What a person may do with the packages of a folder they send.
struct TSharedRights {
    bool Modify = false;
    bool Write = false;
};

// The sharing settings of the folders in config.xml ("SharedFolders\<folder id>\..."): who a
// folder is shared with and with which rights. Only this class spells these keys. Two rules
// for "enabled" live here side by side, each where it is used: the sender mails only people
// whose value is exactly "True" (readers), the import takes any truth value and a missing one
// as enabled (rightsOf).
class SharingSettings {
public:
    // `storage` must outlive this object.
    explicit SharingSettings(FormStorage &storage) : m_storage(storage) {}

    // The sharing list of a folder as saved: "UserCount" people (default 0), each with its
    // enabled flag ("True"/"False" in any case, or a number: non-zero is enabled), address and
    // rights. Throws Exception when the count is not a number or an enabled flag is neither,
    // with the people read up to that point lost: a list that cannot be read whole is not shown
    // in part.
    [[nodiscard]] QList<TSharedUser> read(const QString &folderId,
                                          MissingEnabled missing = MissingEnabled::Disabled) const;

    // Writes the list under the folder id: "FolderPath" (the panel heading as shown),
    // "UserCount" and every person in order from 0. People at positions at or above the count
    // stay in the file. Throws Exception when config.xml cannot be written.
    void save(const QString &folderId, const QString &heading, const QList<TSharedUser> &users);

    // The addresses that receive the folder's packages, in list order: every person whose
    // "Enabled" is exactly "True" and whose "Read" is "Allow". Throws Exception when the user
    // count is not a whole number.
    [[nodiscard]] QStringList readers(const QString &folderId) const;

    // The rights of `user` on the folder: those of its first enabled entry (any truth value, a
    // missing one counts as enabled) whose address is exactly `user` (letter case counts); none
    // without such an entry. Throws Exception when the list cannot be read.
    [[nodiscard]] TSharedRights rightsOf(const QString &folderId, const QString &user) const;

private:
    FormStorage &m_storage;
};
