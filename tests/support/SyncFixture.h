#pragma once

// A computer for the synchronisation tests: a mail-store profile, its session, the work
// directories and settings files in a folder of its own, and a window stand-in that records
// what would be shown and answers questions as every dialog does: from the one-shot queue of
// Dialogs (platform/Seams.h), else No, as a person who is not there.

#include "messaging/Loader.h"
#include "package/SyncForm.h"
#include "platform/Seams.h"
#include "settings/CommaText.h"
#include "support/TestProfile.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"
#include "tree/SharingList.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <memory>

// The fingerprint these tests' transport reports for a signature by `address`'s key (the SHA-1
// of the address, in the form of a real one). The transport's own checks are tested with real
// keys in tests/mailstore.
inline QString testKeyOf(const QString &address)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(address.toLower().toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .toUpper());
}

class TestSyncForm : public TSyncForm {
public:
    // Logs on to `profile` and keeps its settings in `home`.
    TestSyncForm(const mailstore::Profile &profile, const QString &home)
        : m_profile(profile), m_home(home)
    {
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(profile.directory));
        QDir().mkpath(home);
        aXMLStorage.setFileName(home + QStringLiteral("/config.xml"));
        zEXML.setFileName(home + QStringLiteral("/user.uxm"));
        InboxDir = home + QStringLiteral("/Inbox/");
        OutboxDir = home + QStringLiteral("/Outbox/");
        QDir().mkpath(InboxDir);
        QDir().mkpath(OutboxDir);
        RSession = LoadMessagingSession(MessagingLibraryFile());
        RSession->Logon();
        setUpFoldersVST(m_folders);
        setUpItemsVST(m_items);
    }
    ~TestSyncForm() override
    {
        zEXML.setFileName(QString());
        RSession->Logoff();
    }

    QStringList messages;

    QString status;
    bool resyncEnabled = true;
    QString heading;

    void showMessage(const QString &text) override { messages << text; }
    bool askYesNo(const QString &text) override
    {
        messages << text;
        const std::optional<DialogAnswer> answer = Dialogs::answer(DialogKind::Question, text);
        return answer && answer->accepted;
    }
    void setStatusText(const QString &text) override { status = text; }
    QTreeWidget &FoldersVST() const override { return m_folders; }
    QTreeWidget &ItemsVST() const override { return m_items; }
    QString itemsPanelHeading() const override { return heading; }
    QWidget *dialogParent() override { return nullptr; }
    void setResyncEnabled(bool enabled) override { resyncEnabled = enabled; }

    [[nodiscard]] const QString &home() const { return m_home; }
    [[nodiscard]] const mailstore::Profile &profile() const { return m_profile; }
    [[nodiscard]] QString address() const { return m_profile.address; }

    [[nodiscard]] ComPtr<IRDOFolder> folder(int defaultFolder) const
    {
        return RSession->GetDefaultFolder(defaultFolder);
    }
    // A new saved item; returns it.
    ComPtr<IRDOMail> addItem(int defaultFolder, const QString &messageClass, const QString &subject,
                             const QString &attachment = QString()) const
    {
        const ComPtr<IRDOMail> item = folder(defaultFolder)->Items()->Add(messageClass);
        item->SetSubject(subject);
        item->SetBody(QStringLiteral("Body of ") + subject);
        if (!attachment.isEmpty())
            item->Attachments()->Add(attachment);
        item->Save();
        return item;
    }
    // Whether the users a folder is shared with have their keys pinned here already, as
    // computers that met before have; or are new, so that each gets a share token.
    enum class UsersKeys { Pinned, Unknown };
    // Shares folder `folderId` with `users` as the sharing list would.
    void share(const QString &folderId, const QList<TSharedUser> &users,
               UsersKeys keys = UsersKeys::Pinned)
    {
        sharing.save(folderId, QStringLiteral("Folder Settings - shared"), users);
        MonitoredFolders.add(folderId);
        if (keys == UsersKeys::Pinned)
            for (const TSharedUser &user : users)
                if (RSession->PinnedKey(user.Email).isEmpty())
                    RSession->PinKey(user.Email, testKeyOf(user.Email), PinnedByPerson);
    }
    [[nodiscard]] QStringList outboxEntries(const QString &dir) const
    {
        return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                                   QDir::Name);
    }

private:
    mailstore::Profile m_profile;
    QString m_home;
    mutable QTreeWidget m_folders;
    mutable QTreeWidget m_items;
};

// A computer of its own for a test: the offline profile of `name`@example.test in `dir`, logged
// on, its settings and work directories in <dir>/<home>.
inline std::unique_ptr<TestSyncForm> makeSyncForm(const QTemporaryDir &dir, const QString &name,
                                                  const QString &home = QStringLiteral("home"))
{
    return std::make_unique<TestSyncForm>(makeTestProfile(dir, name, Offline::Yes),
                                          dir.filePath(home));
}

// A reader with every right.
inline TSharedUser reader(const QString &address)
{
    return {true, address, QStringLiteral("Allow"), QStringLiteral("Allow"),
            QStringLiteral("Allow")};
}

// `size` bytes that do not compress, the same for the same seed.
inline QByteArray incompressible(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Writes `bytes` to `path` and returns the path.
inline QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}
