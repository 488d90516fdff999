#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/Mime.h"
#include "mailstore/transport/PostOffice.h"
#include "mailstore/transport/SendReceive.h"
#include "support/TestProfile.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <map>

using namespace mailstore;

namespace {

// A computer of these tests, with the keys the program runs its passes with.
struct Computer {
    Profile profile;
    std::unique_ptr<Store> store;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<MailKeys> keys;

    PassReport pass(Direction d = Direction::Both)
    {
        return runSendReceive(profile, *store, *transport, keys.get(), d);
    }
    [[nodiscard]] QString incoming() const
    {
        return static_cast<PostOffice &>(*transport).incomingDirectory();
    }
    // The one message of the Inbox, taken out of it.
    MessageData takeInboxMessage()
    {
        const auto list = store->list(store->defaultFolder(olFolderInbox)->id);
        if (list.size() != 1)
            return {};
        MessageData m = store->message(list.first().id);
        store->remove(m.id, dfHardDelete);
        return m;
    }
};

const QByteArray Secret = "Quarterly planning in room 42";
const QString ListName = QStringLiteral("0123456789ABCDEF0123456789ABCDEF.txt");
const QString PartName = QStringLiteral("0123456789ABCDEF0123456789ABCDEF.zip");

} // namespace

// Mail between two profiles as the transport protects it: signed always, encrypted once the
// keys are known, opened on arrival with who signed it; and what a stranger can forge.
class TestProtectedMail : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    int m_serial = 0;

    Computer computer(const QString &name)
    {
        Computer c{makeTestProfile(m_dir, name), {}, {}, {}};
        c.store = Store::open(c.profile.storePaths().first());
        c.transport = makeTransport(c.profile);
        c.keys = std::make_unique<MailKeys>(c.profile);
        return c;
    }
    static void queue(Computer &from, const QString &to)
    {
        MessageData m;
        m.folderId = from.store->defaultFolder(olFolderOutbox)->id;
        m.subject = QStringLiteral("Quorvel Update Email");
        m.body = QString::fromLatin1(Secret);
        m.recipients.append({to, to, 1, true});
        m.attachments = {{ListName, ListName, PartName.toLatin1() + "\r\n"},
                         {PartName, PartName, QByteArray(20000, 'z')}};
        m.deleteAfterSubmit = true;
        from.store->save(m);
    }
    // Sends what `from` queued and returns the bytes that reached `to`'s drop.
    static QByteArray sendAndPeek(Computer &from, const Computer &to)
    {
        const PassReport sent = from.pass(Direction::Send);
        if (!sent.ok() || sent.sent != 1)
            return {};
        const QDir drop(to.incoming());
        const QStringList files = drop.entryList(QDir::Files);
        QFile f(drop.filePath(files.value(0)));
        return files.size() == 1 && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Puts `raw` into `to`'s drop as a delivery from outside would.
    static void drop(const Computer &to, const QByteArray &raw)
    {
        QFile f(QDir(to.incoming()).filePath(QStringLiteral("1.forged.example")));
        QVERIFY(f.open(QIODevice::NewOnly));
        QCOMPARE(f.write(raw), raw.size());
    }
    static QByteArray composed(const QString &from, const QString &to)
    {
        MessageData m;
        m.subject = QStringLiteral("Quorvel Update Email");
        m.body = QStringLiteral("forged");
        m.recipients.append({to, to, 1, true});
        return Mime::compose(m, {QString(), from}, Mime::newMessageId(from),
                             QDateTime::currentDateTimeUtc());
    }

private slots:
    void signedFirstThenEncrypted()
    {
        Computer anna = computer(QStringLiteral("anna"));
        Computer ben = computer(QStringLiteral("ben"));

        // Ben's key is not known yet: signed, readable, with anna's key in its header.
        queue(anna, ben.profile.address);
        const QByteArray first = sendAndPeek(anna, ben);
        QVERIFY(first.contains("multipart/signed"));
        QVERIFY(first.contains("Autocrypt: addr=anna@example.test"));
        QVERIFY(!first.contains("multipart/encrypted"));
        QVERIFY(ben.pass(Direction::Receive).ok());
        const MessageData fromAnna = ben.takeInboxMessage();
        QCOMPARE(fromAnna.body, QString::fromLatin1(Secret));
        QCOMPARE(fromAnna.attachments.size(), 2); // the signature is not an attachment
        QCOMPARE(fromAnna.properties.value(SignerFingerprintProperty), anna.keys->ownFingerprint());
        QCOMPARE(fromAnna.properties.value(SignerAddressProperty), anna.profile.address);
        QVERIFY(!fromAnna.properties.contains(EncryptedProperty));
        // Seen, but not encrypted to until a person (or a key receipt) pins it: mail alone never
        // decides whom to encrypt to.
        QCOMPARE(ben.keys->book().find(anna.profile.address)->fingerprint,
                 anna.keys->ownFingerprint());
        QCOMPARE(ben.keys->book().encryptionKey(anna.profile.address), QString());
        ben.keys->book().pin(anna.profile.address, anna.keys->ownFingerprint(),
                             mailstore::crypto::PinSource::Person);

        // Each way from now on: encrypted, nothing of the message readable on the way.
        for (const auto &[from, to] : {std::pair{&ben, &anna}, std::pair{&anna, &ben}}) {
            queue(*from, to->profile.address);
            const QByteArray wire = sendAndPeek(*from, *to);
            QVERIFY(wire.contains("multipart/encrypted"));
            for (const QByteArray &secret :
                 {Secret, QByteArray("Quorvel Update Email"), ListName.toLatin1(),
                  PartName.toLatin1(), QByteArray("0123456789ABCDEF")})
                QVERIFY2(!wire.contains(secret), secret.constData());
            QVERIFY(to->pass(Direction::Receive).ok());
            const MessageData in = to->takeInboxMessage();
            QCOMPARE(in.subject, QStringLiteral("Quorvel Update Email"));
            QCOMPARE(in.body, QString::fromLatin1(Secret));
            QCOMPARE(in.attachments.size(), 2);
            QCOMPARE(in.attachments.at(0).fileName, ListName);
            QCOMPARE(in.attachments.at(1).data, QByteArray(20000, 'z'));
            QCOMPARE(in.properties.value(SignerFingerprintProperty), from->keys->ownFingerprint());
            QCOMPARE(in.properties.value(EncryptedProperty), QStringLiteral("True"));
            // The receiver's person trusts the key this message taught it, as a receipt would.
            to->keys->book().pin(from->profile.address, from->keys->ownFingerprint(),
                                 mailstore::crypto::PinSource::Person);
        }
    }

    // What arrives without a good signature of its From address's key is stored without a
    // signer, and teaches no key.
    void forgeries_data()
    {
        QTest::addColumn<QString>("forgery");
        QTest::addColumn<QString>("signer"); // whose key counts as signing: "", "mallory", "cleo"
        QTest::newRow("not signed") << "unsigned"
                                    << "";
        QTest::newRow("signed part changed after signing") << "tampered"
                                                           << "";
        QTest::newRow("signed by another address's key") << "other address"
                                                         << "mallory";
        QTest::newRow("signed by a key made for the address") << "same address"
                                                              << "cleo";
    }
    void forgeries()
    {
        QFETCH(QString, forgery);
        QFETCH(QString, signer);
        const QString tag = QString::number(++m_serial);
        Computer dan = computer(QStringLiteral("dan") + tag);
        Computer mallory = computer(QStringLiteral("mallory") + tag);
        const QString cleo = QStringLiteral("cleo@example.test");
        QByteArray raw = composed(cleo, dan.profile.address);
        if (forgery == u"tampered" || forgery == u"other address") {
            // Mallory signs with his own key, under cleo's From; dan knows his key from before.
            raw = crypto::protect(mallory.keys->keyring(), raw,
                                  {cleo, mallory.keys->ownFingerprint(), {}});
            (void)dan.keys->keyring().importKey(
                mallory.keys->keyring().exportMinimal(mallory.keys->ownFingerprint()),
                mallory.profile.address);
            if (forgery == u"tampered") {
                // The signed part's copy of the subject, which comes after the outer one.
                const qsizetype at = raw.lastIndexOf("Quorvel Update Email");
                QVERIFY(at > raw.indexOf("Quorvel Update Email"));
                raw[at + 19] = 'k';
            }
        } else if (forgery == u"same address") {
            // A key pair made elsewhere for cleo's address: it is a key of that address, so its
            // signature counts; only a pin tells it from cleo's own.
            crypto::Keyring keyring(m_dir.filePath(QStringLiteral("fake") + tag));
            raw = crypto::protect(keyring, raw, {cleo, keyring.ensureOwnKey(cleo), {}});
        }
        const QString signerAddress = signer == u"mallory" ? mallory.profile.address
                                      : signer == u"cleo"  ? cleo
                                                           : QString();
        drop(dan, raw);
        QVERIFY(dan.pass(Direction::Receive).ok());
        const MessageData in = dan.takeInboxMessage();
        QCOMPARE(in.properties.value(QStringLiteral("SenderEmailAddress")), cleo);
        QCOMPARE(in.properties.value(SignerAddressProperty), signerAddress);
        QCOMPARE(in.properties.contains(SignerFingerprintProperty), !signerAddress.isEmpty());
        const auto known = dan.keys->book().find(cleo);
        QCOMPARE(known.has_value(), forgery == u"same address");
        if (forgery == u"other address")
            QCOMPARE(in.properties.value(SignerFingerprintProperty),
                     mallory.keys->ownFingerprint());
    }

    // One pass over many messages opens the later ones while the earlier are filed: what is
    // stored is what opening them one by one gives, in the order they arrived. The first
    // message teaches anna's key (the ones opened ahead of it did not know it yet), a stranger's
    // header on a forgery between them teaches nothing, and the key stays only where it
    // signed.
    void aPassOpensAheadAsInTurn()
    {
        const QString tag = QString::number(++m_serial);
        Computer anna = computer(QStringLiteral("anna") + tag);
        Computer ben = computer(QStringLiteral("ben") + tag);
        Computer mallory = computer(QStringLiteral("mallory") + tag);
        QStringList expected; // the signer of each message, in the drop's order
        for (int i = 0; i < 3; ++i)
            queue(anna, ben.profile.address);
        QCOMPARE(anna.pass(Direction::Send).sent, 3);
        // Mallory's header names anna, his key does not: neither signs nor is taken.
        drop(ben, crypto::protect(mallory.keys->keyring(),
                                  composed(anna.profile.address, ben.profile.address),
                                  {anna.profile.address, mallory.keys->ownFingerprint(), {}}));
        for (int i = 0; i < 4; ++i)
            queue(anna, ben.profile.address);
        QCOMPARE(anna.pass(Direction::Send).sent, 4);
        QStringList names = QDir(ben.incoming()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(names.size(), 8);
        for (const QString &name : names)
            expected << (name.contains(u"forged") ? QString() : anna.keys->ownFingerprint());

        const PassReport received = ben.pass(Direction::Receive);
        QVERIFY2(received.ok(), qPrintable(received.summary()));
        QCOMPARE(received.received, 8);
        // Stored in the order they arrived: the store's ids rise with each message saved.
        std::map<qint64, QString> byId;
        for (const MessageSummary &m : ben.store->list(ben.store->defaultFolder(olFolderInbox)->id))
            byId[m.id] = ben.store->message(m.id).properties.value(SignerFingerprintProperty);
        QStringList signers;
        for (const auto &[id, signer] : byId)
            signers << signer;
        QCOMPARE(signers, expected);
        QVERIFY(ben.keys->keyring().identify(anna.keys->ownFingerprint()));
        QVERIFY(!ben.keys->keyring().identify(mallory.keys->ownFingerprint()));
        QCOMPARE(ben.keys->book().find(anna.profile.address)->fingerprint,
                 anna.keys->ownFingerprint());
    }
};

QTEST_MAIN(TestProtectedMail)
#include "tst_protectedmail.moc"
