#pragma once

// Carries update e-mails between two computers of one test: what one sent (its profile is
// offline, so they wait in its Outbox) is filed into the other's Inbox as the transport files
// received mail, with the sender's address.

#include "incoming/Reception.h"
#include "mailstore/core/Store.h"
#include "outgoing/Export.h"
#include "platform/com/Runtime.h"
#include "settings/CommaText.h"
#include "support/PackageInfoReader.h"
#include "support/SyncFixture.h"

#include <QCryptographicHash>
#include <QTest>

#include <optional>

// True once `form` has handled every change of its home store that the store events brought.
inline bool handledEveryChange(TSyncForm &form)
{
    const ComPtr<IRDOStore> home = form.RSession->Stores()->Item(1);
    return form.changePositions.position(home->EntryID()).value_or(-1) ==
           DispatchGet(home.get(), QStringLiteral("LastChangeSeq")).toInt64();
}

// Whether a message comes as the transport files received mail, or is written into the Inbox
// by anything else (an import, a person).
enum class Delivered { ByTransport, Not };

// How the transport found an e-mail signed: by the key `fingerprint`, bound to `address`.
struct SignedBy {
    QString fingerprint;
    QString address;
};
// No signature.
inline const SignedBy Unsigned{};

// Files a received e-mail into `to`'s Inbox with `attachments` (file name, bytes) and returns
// its entry id. The file names are kept as given, whatever they hold. Signed as `signer` says;
// by default by testKeyOf(from), bound to `from`.
inline QString receive(TestSyncForm &to, const QString &from, const QString &subject,
                       const QList<std::pair<QString, QByteArray>> &attachments,
                       Delivered delivered = Delivered::ByTransport,
                       std::optional<SignedBy> signer = std::nullopt,
                       const QString &body = QStringLiteral("received"))
{
    if (!signer)
        signer = SignedBy{testKeyOf(from), from};
    const ComPtr<IRDOFolder> inbox = to.folder(olFolderInbox);
    const auto store = mailstore::Store::open(to.profile().storePaths().first());
    mailstore::MessageData message;
    message.folderId = store->folderNumber(inbox->EntryID());
    message.subject = subject;
    message.body = body;
    message.properties.insert(QStringLiteral("SenderEmailAddress"), from);
    for (const auto &[name, bytes] : attachments)
        message.attachments.append({name, name, bytes});
    if (!signer->fingerprint.isEmpty()) {
        message.properties.insert(SignerFingerprintProperty, signer->fingerprint);
        message.properties.insert(SignerAddressProperty, signer->address);
    }
    if (delivered == Delivered::ByTransport)
        store->saveArrived(message);
    else
        store->save(message);
    return store->messageEntryId(message.id);
}

// Moves every e-mail of `from`'s Outbox into `to`'s Inbox, in the order they were sent, signed as
// `signer` says (by default by testKeyOf(from)); returns their entry ids there.
inline QStringList deliver(TestSyncForm &from, TestSyncForm &to,
                           const std::optional<SignedBy> &signer = std::nullopt)
{
    QTemporaryDir scratch;
    QStringList delivered;
    const ComPtr<IRDOItems> items = from.folder(olFolderOutbox)->Items();
    QList<ComPtr<IRDOMail>> mails;
    for (int i = 1; i <= items->Count(); ++i)
        mails << items->Item(i);
    for (const ComPtr<IRDOMail> &mail : mails) {
        QList<std::pair<QString, QByteArray>> files;
        const ComPtr<IRDOAttachments> attachments = mail->Attachments();
        for (int a = 1; a <= attachments->Count(); ++a) {
            const QString name = attachments->Item(a)->FileName();
            const QString path = scratch.filePath(name);
            attachments->Item(a)->SaveAsFile(path);
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                qFatal("cannot read %s", qPrintable(path));
            files.append({name, file.readAll()});
        }
        delivered << receive(to, from.address(), mail->Subject(), files, Delivered::ByTransport,
                             signer, mail->Body());
        mail->Delete(dfHardDelete);
    }
    return delivered;
}

// Anna shares her calendar with ben, and ben accepted it into his calendar before: the two
// computers of most reception and import tests.
struct TwoComputers {
    std::unique_ptr<TestSyncForm> anna;
    std::unique_ptr<TestSyncForm> ben;
    QString dirName;     // anna's calendar travels under this name
    QString benCalendar; // where it lands on ben's computer

    explicit TwoComputers(const QTemporaryDir &dir)
    {
        anna = makeSyncForm(dir, QStringLiteral("anna"), QStringLiteral("anna-home"));
        ben = makeSyncForm(dir, QStringLiteral("ben"), QStringLiteral("ben-home"));
        const QString annaCalendar = anna->folder(olFolderCalendar)->EntryID();
        anna->share(annaCalendar, {reader(QStringLiteral("ben@example.test"))});
        dirName = GetMD5(annaCalendar);
        benCalendar = ben->folder(olFolderCalendar)->EntryID();
        ben->exportMap.mapFolder(dirName, benCalendar, ben->folder(olFolderCalendar)->StoreID());
        ben->share(benCalendar, {reader(QStringLiteral("anna@example.test"))});
        // Each knows the other's key from before.
        anna->RSession->PinKey(ben->address(), testKeyOf(ben->address()), PinnedByPerson);
        ben->RSession->PinKey(anna->address(), testKeyOf(anna->address()), PinnedByPerson);
    }
};

// The members of a test class that works on the two computers, and their set-up.
class TwoComputersTest {
protected:
    QTemporaryDir m_dir;
    std::unique_ptr<TwoComputers> m_computers;
    TestSyncForm *m_anna = nullptr;
    TestSyncForm *m_ben = nullptr;
    QString m_dirName; // anna's calendar travels under this name
    QString m_benCalendar;

    void setUpComputers()
    {
        m_computers = std::make_unique<TwoComputers>(m_dir);
        m_anna = m_computers->anna.get();
        m_ben = m_computers->ben.get();
        m_dirName = m_computers->dirName;
        m_benCalendar = m_computers->benCalendar;
    }

    // Gives ben's calendar this sharing list.
    void setRights(const QList<TSharedUser> &users)
    {
        SharingSettings(m_ben->aFormStorage)
            .save(m_benCalendar, QStringLiteral("Folder Settings - Calendar"), users);
    }
    // Anna's entry on a sharing list, with these rights ("Allow" or "Deny").
    static TSharedUser anna(const QString &modify, const QString &write, bool enabled = true,
                            const QString &email = QStringLiteral("anna@example.test"))
    {
        return {enabled, email, modify, QStringLiteral("Allow"), write};
    }
    // Moves what `from` has waiting in its package directory of the shared calendar to
    // `to`'s inbox directory, as the reception leaves an unpacked package; returns that path.
    QString handOver(TestSyncForm &from, TestSyncForm &to)
    {
        const QString source = from.OutboxDir + m_dirName + u'/';
        const QString target = to.InboxDir + m_dirName;
        QDir().mkpath(target);
        for (const QString &file : QDir(source).entryList(QDir::Files))
            QFile::copy(source + file, target + u'/' + file);
        QDir(source).removeRecursively();
        return target;
    }

    // Exports `item` on anna's computer and hands the package to ben's inbox directory, with
    // `deleted` as its deleted items (no versions, as an older peer sends them).
    QString packageOf(IRDOMail &item, const QStringList &deleted = {})
    {
        const QString source = m_anna->OutboxDir + m_dirName + u'/';
        QDir(source).removeRecursively();
        if (!ExportItem(*m_anna, item))
            QTest::qFail("the export failed", __FILE__, __LINE__);
        if (!deleted.isEmpty())
            writePackageInfo(source, u"DeletedItems", CommaText::join(deleted));
        return handOver(*m_anna, *m_ben);
    }
    // B's reception of the update e-mail `entryId` in its inbox.
    void process(const QString &entryId)
    {
        ProcessUpdateEmail(*m_ben, *m_ben->RSession->GetMessageFromID(entryId));
    }
    // What lies in B's InboxDir, hidden entries aside.
    QStringList inboxDirFiles() const
    {
        return QDir(m_ben->InboxDir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    }
};
