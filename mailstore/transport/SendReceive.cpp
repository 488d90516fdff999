#include "mailstore/transport/SendReceive.h"

#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/Mime.h"

namespace mailstore {

QString PassReport::summary() const
{
    QString text = QStringLiteral("sent %1, received %2").arg(sent).arg(received);
    if (encrypted)
        text += QStringLiteral(" (%1 encrypted)").arg(encrypted);
    if (duplicates)
        text += QStringLiteral(", %1 already there").arg(duplicates);
    if (offline)
        text += QStringLiteral("; offline, nothing moved");
    for (const QString &e : errors)
        text += u'\n' + e;
    return text;
}

namespace {

void sendAll(const Profile &profile, Store &store, Transport &transport, MailKeys *keys,
             PassReport &report)
{
    const auto outbox = store.defaultFolder(olFolderOutbox);
    const auto sentItems = store.defaultFolder(olFolderSentMail);
    if (!outbox || !sentItems)
        throw StoreError(QStringLiteral("The store \"%1\" has no Outbox or Sent Items")
                             .arg(store.displayName()));
    for (const qint64 id : store.messageIds(outbox->id)) {
        MessageData m = store.message(id);
        try {
            // The Message-ID is fixed before the first attempt, so a repeat after a failure
            // is recognised by the receivers.
            if (m.internetMessageId.isEmpty()) {
                m.internetMessageId = Mime::newMessageId(profile.address);
                store.setInternetMessageId(id, m.internetMessageId);
            }
            QStringList to;
            for (const Recipient &r : m.recipients)
                to.append(r.address);
            QByteArray mime = Mime::compose(m, {profile.displayName, profile.address},
                                            m.internetMessageId, QDateTime::currentDateTimeUtc());
            MailKeys::Outgoing out{std::move(mime), MailKeys::Protected::None};
            if (keys)
                out = keys->protect(out.mime, to);
            transport.send(out.mime, profile.address, to);
            if (m.deleteAfterSubmit)
                store.remove(id, dfHardDelete);
            else
                store.move(id, sentItems->id);
            ++report.sent;
            if (out.how == MailKeys::Protected::Encrypted)
                ++report.encrypted;
        } catch (const Exception &e) {
            report.errors.append(
                QStringLiteral("Not sent: \"%1\": %2").arg(m.subject, e.message()));
        }
    }
}

void receiveAll(Store &store, Transport &transport, MailKeys *keys, PassReport &report)
{
    const auto inbox = store.defaultFolder(olFolderInbox);
    if (!inbox)
        throw StoreError(QStringLiteral("The store \"%1\" has no Inbox").arg(store.displayName()));
    transport.receive(
        [&](const QByteArray &raw) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            crypto::Opened opened;
            if (keys)
                opened = keys->open(raw);
            else
                opened.message = raw;
            Mime::Received in = Mime::parse(opened.message, now);
            QMap<QString, QString> &properties = in.message.properties;
            if (!opened.signerFingerprint.isEmpty()) {
                properties.insert(SignerFingerprintProperty, opened.signerFingerprint);
                properties.insert(SignerAddressProperty, opened.signerAddress);
            }
            if (opened.encrypted)
                properties.insert(EncryptedProperty, QStringLiteral("True"));
            if (keys)
                (void)keys->noteKey(opened, properties.value(QStringLiteral("SenderEmailAddress")),
                                    now);
            in.message.folderId = inbox->id;
            in.message.internetMessageId = in.messageId;
            if (store.saveArrived(in.message))
                ++report.received;
            else
                ++report.duplicates;
            return true;
        },
        [&](const QString &problem) { report.errors.append(problem); });
}

} // namespace

PassReport runSendReceive(const Profile &profile, Store &store, Transport &transport,
                          MailKeys *keys, Direction direction)
{
    PassReport report;
    if (profile.offline) {
        report.offline = true;
        return report;
    }
    if (int(direction) & int(Direction::Send)) {
        try {
            sendAll(profile, store, transport, keys, report);
        } catch (const Exception &e) {
            report.errors.append(QStringLiteral("Sending failed: %1").arg(e.message()));
        }
    }
    if (int(direction) & int(Direction::Receive)) {
        try {
            receiveAll(store, transport, keys, report);
        } catch (const Exception &e) {
            report.errors.append(QStringLiteral("Receiving failed: %1").arg(e.message()));
        }
    }
    return report;
}

} // namespace mailstore
