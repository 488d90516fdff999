#include "mailstore/transport/SendReceive.h"

#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/Mime.h"

#include <QFile>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <unistd.h>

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
    if (!waiting.isEmpty())
        text += u'\n' + waiting;
    for (const QString &e : errors)
        text += u'\n' + e;
    return text;
}

namespace {

// A message on its way out: composed on the calling thread, protected on another while the
// messages before it are handed to the transport.
struct Leaving {
    qint64 id = 0;
    QString subject;
    bool deleteAfterSubmit = false;
    QStringList to;
    std::future<MailKeys::Outgoing> mime;
};

// Held while one pass goes through a profile's Outbox. The program and a `mailstore send` run
// beside it would otherwise both take the same message: one of them mails it twice, or finds it
// gone once the other has filed it. flock() is let go when its holder dies, so a killed pass
// never holds the next one back. Where the lock file cannot be made (a full disk before the
// first pass), the pass goes on without it: a message mailed twice is recognised by its
// Message-ID, while mail that waits for room would wait for nothing.
class OutboxTurn {
public:
    explicit OutboxTurn(const Profile &profile)
    {
        const QByteArray path =
            QFile::encodeName(profile.directory + QStringLiteral("/sending.lock"));
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0)
            return;
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~OutboxTurn()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OutboxTurn(const OutboxTurn &) = delete;
    OutboxTurn &operator=(const OutboxTurn &) = delete;

private:
    int m_fd = -1;
};

void sendAll(const Profile &profile, Store &store, Transport &transport, MailKeys *keys,
             PassReport &report)
{
    const OutboxTurn turn(profile);
    const auto outbox = store.defaultFolder(olFolderOutbox);
    const auto sentItems = store.defaultFolder(olFolderSentMail);
    if (!outbox || !sentItems)
        throw StoreError(QStringLiteral("The store \"%1\" has no Outbox or Sent Items")
                             .arg(store.displayName()));
    // Signing and encrypting a message of a megabyte costs a gpg run of tens of milliseconds:
    // this many are protected side by side. The transport and the store still take the
    // messages one after another, in the Outbox's order.
    const std::size_t ahead = std::size_t(std::max(2, QThread::idealThreadCount()));
    std::deque<Leaving> leaving;
    bool deferred = false;
    const auto leave = [&](Leaving &l) {
        if (deferred)
            return;
        try {
            const MailKeys::Outgoing out = l.mime.get();
            transport.send(out.mime, profile.address, l.to);
            if (l.deleteAfterSubmit)
                store.remove(l.id, dfHardDelete);
            else
                store.move(l.id, sentItems->id);
            ++report.sent;
            if (out.how == MailKeys::Protected::Encrypted)
                ++report.encrypted;
        } catch (const TransportDeferred &e) {
            // It stays in the Outbox, and so does everything after it, for the next pass.
            deferred = true;
            report.retryAfterSeconds = int(std::max<qint64>(1, e.retryAfter().count()));
            report.waiting = QStringLiteral("Waiting %1 s to send: %2")
                                 .arg(report.retryAfterSeconds)
                                 .arg(e.message());
        } catch (const Exception &e) {
            report.errors.append(
                QStringLiteral("Not sent: \"%1\": %2").arg(l.subject, e.message()));
        }
    };
    // What is under way is waited for also when the store fails below.
    const auto drain = qScopeGuard([&] {
        for (Leaving &l : leaving)
            if (l.mime.valid())
                l.mime.wait();
    });
    for (const qint64 id : store.messageIds(outbox->id)) {
        if (deferred)
            break;
        MessageData m = store.message(id);
        try {
            // The Message-ID is fixed before the first attempt, so a repeat after a failure
            // is recognised by the receivers.
            if (m.internetMessageId.isEmpty()) {
                m.internetMessageId = Mime::newMessageId(profile.address);
                store.setInternetMessageId(id, m.internetMessageId);
            }
            Leaving l{id, m.subject, m.deleteAfterSubmit, {}, {}};
            for (const Recipient &r : m.recipients)
                l.to.append(r.address);
            QByteArray mime = Mime::compose(m, {profile.displayName, profile.address},
                                            m.internetMessageId, QDateTime::currentDateTimeUtc());
            if (keys) {
                l.mime = std::async(std::launch::async,
                                    [keys, mime = std::move(mime), p = keys->protection(l.to)] {
                                        return keys->protect(mime, p);
                                    });
            } else {
                std::promise<MailKeys::Outgoing> plain;
                plain.set_value({std::move(mime), MailKeys::Protected::None});
                l.mime = plain.get_future();
            }
            leaving.push_back(std::move(l));
        } catch (const Exception &e) {
            report.errors.append(
                QStringLiteral("Not sent: \"%1\": %2").arg(m.subject, e.message()));
        }
        if (leaving.size() >= ahead) {
            leave(leaving.front());
            leaving.pop_front();
        }
    }
    while (!leaving.empty()) {
        leave(leaving.front());
        leaving.pop_front();
    }
}

// A message told of ahead, being opened on another thread.
struct Opening {
    QByteArray raw;
    std::future<MailKeys::Prepared> prepared;
};

void receiveAll(Store &store, Transport &transport, MailKeys *keys, PassReport &report)
{
    const auto inbox = store.defaultFolder(olFolderInbox);
    if (!inbox)
        throw StoreError(QStringLiteral("The store \"%1\" has no Inbox").arg(store.displayName()));
    // Decrypting and checking a message costs about as much as filing it: the messages the
    // transport tells of ahead are opened on other threads while the one before them is
    // filed. They are still filed one after another, in the transport's order.
    std::deque<Opening> openings;
    const auto drain = qScopeGuard([&] {
        for (Opening &o : openings)
            if (o.prepared.valid())
                o.prepared.wait();
    });
    Transport::Lookahead ahead;
    if (keys)
        ahead = [&](const QByteArray &raw) {
            openings.push_back(
                {raw, std::async(std::launch::async, [keys, raw] { return keys->prepare(raw); })});
        };
    // `raw` opened: from its opening ahead when there was one, else now.
    const auto open = [&](const QByteArray &raw) {
        while (!openings.empty()) {
            Opening o = std::move(openings.front());
            openings.pop_front();
            if (o.raw.size() != raw.size() || o.raw != raw) {
                o.prepared.wait(); // told of, then not offered: taken by another pickup
                continue;
            }
            try {
                return keys->open(raw, o.prepared.get());
            } catch (const Exception &) {
                break; // opened again below, where a failure counts for this message
            }
        }
        return keys->open(raw);
    };
    transport.receive(
        [&](const QByteArray &raw) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            crypto::Opened opened;
            if (keys)
                opened = open(raw);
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
                (void)keys->noteKey(opened, properties.value(SenderEmailAddressProperty), now);
            in.message.folderId = inbox->id;
            in.message.internetMessageId = in.messageId;
            if (store.saveArrived(in.message))
                ++report.received;
            else
                ++report.duplicates;
            return true;
        },
        [&](const QString &problem) { report.errors.append(problem); }, ahead);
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
