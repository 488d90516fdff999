// Update e-mails through the post office twice in one run: plain, and signed and encrypted with
// OpenPGP (PGP/MIME) as the program sends them once both sides know each other's key. N e-mails
// (a 1 MiB attachment of random bytes and a small part list each) from anna to ben; messages per
// second each way, protected against plain, and what the protection adds to each message.
//
//   build/bin/bench_crypto [messages]      (default 100)

#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/PostOffice.h"
#include "mailstore/transport/SendReceive.h"
#include "messaging/Codes.h"
#include "support/TestProfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

using namespace mailstore;

namespace {

[[noreturn]] void die(const QString &what)
{
    std::fprintf(stderr, "bench_crypto: %s\n", qPrintable(what));
    std::exit(1);
}

Profile profile(const QTemporaryDir &dir, const QString &name)
{
    return makeTestProfile(dir, name);
}

// One side of the road: a profile with its store and transport.
struct Side {
    Profile profile;
    std::unique_ptr<Store> store;
    std::unique_ptr<Transport> transport;
    explicit Side(const Profile &p)
        : profile(p), store(Store::open(p.storePaths().first())), transport(makeTransport(p))
    {
    }
};

void queue(Side &from, const QString &to, const QString &subject, const QString &body,
           const QList<Attachment> &attachments)
{
    MessageData m;
    m.folderId = from.store->defaultFolder(olFolderOutbox)->id;
    m.subject = subject;
    m.body = body;
    m.recipients.append({to, to, 1, true});
    m.attachments = attachments;
    from.store->save(m);
}

struct Round {
    double sendSeconds = 0;
    double receiveSeconds = 0;
};

// Queues `count` update e-mails on anna, then times anna's sending pass and ben's receiving one.
Round run(Side &anna, Side &ben, MailKeys *annaKeys, MailKeys *benKeys, int count,
          const QByteArray &attachment, int expectEncrypted)
{
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("%1").arg(i, 8, 16, QLatin1Char('0')).toUpper();
        const QByteArray partList = QStringLiteral("%1.zip\r\n").arg(name).toLatin1();
        queue(
            anna, ben.profile.address, QStringLiteral("Quorvel Update Email"),
            QStringLiteral("part %1").arg(i),
            {{name + ".txt", name + ".txt", partList}, {name + ".zip", name + ".zip", attachment}});
    }
    Round r;
    QElapsedTimer t;
    t.start();
    const PassReport sent =
        runSendReceive(anna.profile, *anna.store, *anna.transport, annaKeys, Direction::Send);
    r.sendSeconds = t.nsecsElapsed() / 1e9;
    if (sent.sent != count || sent.encrypted != expectEncrypted || !sent.ok())
        die(QStringLiteral("sending: %1").arg(sent.summary()));
    t.start();
    const PassReport received =
        runSendReceive(ben.profile, *ben.store, *ben.transport, benKeys, Direction::Receive);
    r.receiveSeconds = t.nsecsElapsed() / 1e9;
    if (received.received != count || !received.ok())
        die(QStringLiteral("receiving: %1").arg(received.summary()));
    return r;
}

// The messages of ben's Inbox that arrived in the last round (the newest `count`), each checked:
// the attachment unchanged and, when protected, signed by anna and encrypted.
void check(Side &ben, int count, const QByteArray &attachment, const QString &signer)
{
    const QList<MessageSummary> inbox =
        ben.store->list(ben.store->defaultFolder(olFolderInbox)->id);
    if (inbox.size() < count)
        die(QStringLiteral("ben's Inbox holds %1 messages").arg(inbox.size()));
    for (qsizetype i = inbox.size() - count; i < inbox.size(); ++i) {
        const MessageData m = ben.store->message(inbox.at(i).id);
        if (m.subject != QStringLiteral("Quorvel Update Email") || m.attachments.size() != 2 ||
            m.attachments.at(1).data != attachment)
            die(QStringLiteral("\"%1\" arrived changed").arg(m.subject));
        if (signer.isEmpty())
            continue;
        if (m.properties.value(SignerFingerprintProperty) != signer)
            die(QStringLiteral("\"%1\" is signed by \"%2\", not by anna")
                    .arg(m.body, m.properties.value(SignerFingerprintProperty)));
        if (m.properties.value(EncryptedProperty) != QStringLiteral("True"))
            die(QStringLiteral("\"%1\" did not arrive encrypted").arg(m.body));
    }
}

// A signed message each way, as the program's first contact: each side records the other's key
// from its Autocrypt header and pins it, as a key receipt would, and from then on encrypts to it.
void introduce(Side &a, MailKeys &aKeys, Side &b, MailKeys &bKeys)
{
    for (auto [from, fromKeys, to, toKeys] :
         {std::tuple{&a, &aKeys, &b, &bKeys}, std::tuple{&b, &bKeys, &a, &aKeys}}) {
        queue(*from, to->profile.address, QStringLiteral("Hello"), QStringLiteral("Hello"), {});
        const PassReport sent = runSendReceive(from->profile, *from->store, *from->transport,
                                               fromKeys, Direction::Send);
        const PassReport received =
            runSendReceive(to->profile, *to->store, *to->transport, toKeys, Direction::Receive);
        if (sent.sent != 1 || received.received != 1 || !sent.ok() || !received.ok())
            die(QStringLiteral("introducing: %1; %2").arg(sent.summary(), received.summary()));
        const auto seen = toKeys->book().find(from->profile.address);
        if (!seen || seen->fingerprint != fromKeys->ownFingerprint())
            die(QStringLiteral("%1 did not learn %2's key")
                    .arg(to->profile.address, from->profile.address));
        // What the key receipt of the first share does: from then on mail is encrypted to it.
        toKeys->book().pin(from->profile.address, seen->fingerprint,
                           mailstore::crypto::PinSource::Receipt);
    }
}

void rates(const char *way, double plainSeconds, double protectedSeconds, int count)
{
    std::printf("%-10s plain %8.1f msg/s   protected %8.1f msg/s   protected/plain %5.2f   "
                "extra %7.1f ms per message\n",
                way, count / plainSeconds, count / protectedSeconds,
                plainSeconds / protectedSeconds, (protectedSeconds - plainSeconds) / count * 1e3);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100;
    if (count <= 0)
        die(QStringLiteral("the count of messages must be positive"));
    QTemporaryDir dir;
    Side anna(profile(dir, "anna"));
    Side ben(profile(dir, "ben"));

    QByteArray attachment(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32 *>(attachment.data()), attachment.size() / 4);

    const Round plain = run(anna, ben, nullptr, nullptr, count, attachment, 0);
    check(ben, count, attachment, {});

    QElapsedTimer t;
    t.start();
    MailKeys annaKeys(anna.profile);
    MailKeys benKeys(ben.profile);
    const double keySeconds = t.nsecsElapsed() / 1e9;
    introduce(anna, annaKeys, ben, benKeys);

    const Round protectedRound = run(anna, ben, &annaKeys, &benKeys, count, attachment, count);
    check(ben, count, attachment, annaKeys.ownFingerprint());

    std::printf("%d update e-mails (1 MiB attachment and a part list each), anna to ben through "
                "the post office\n",
                count);
    std::printf("(key pairs made in %.2f s; protected: signed and encrypted, every one checked)\n",
                keySeconds);
    rates("sending", plain.sendSeconds, protectedRound.sendSeconds, count);
    rates("receiving", plain.receiveSeconds, protectedRound.receiveSeconds, count);
    const double extra = (protectedRound.sendSeconds + protectedRound.receiveSeconds -
                          plain.sendSeconds - plain.receiveSeconds) /
                         count * 1e3;
    std::printf("road       protection adds %.1f ms to a message (sending plus receiving)\n",
                extra);
    return 0;
}
