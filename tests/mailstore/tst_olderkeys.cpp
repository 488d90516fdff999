// A profile made before its keys moved out of GnuPG keeps them: the first start after the move
// takes the GnuPG home's keys over once, its own key signs as before, and its pins stay.

#include "mailstore/crypto/PgpMime.h"
#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/Mime.h"
#include "support/GnupgHome.h"
#include "support/TestProfile.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;
using namespace mailstore::crypto;

class TestOlderKeys : public QObject {
    Q_OBJECT
private slots:
    // What an older profile holds in its GnuPG home, and what the profile has afterwards.
    void takenOverOnce_data()
    {
        QTest::addColumn<bool>("ownKey");  // the GnuPG home holds the profile's key pair
        QTest::addColumn<bool>("peerKey"); // and a peer's public key, pinned in the key book
        QTest::addColumn<int>("taken");
        QTest::newRow("own key and a pinned peer") << true << true << 2;
        QTest::newRow("own key only") << true << false << 1;
        QTest::newRow("a home without keys") << false << false << 0;
    }
    void takenOverOnce()
    {
        QFETCH(bool, ownKey);
        QFETCH(bool, peerKey);
        QFETCH(int, taken);
        QTemporaryDir dir;
        const Profile profile = makeTestProfile(dir, QStringLiteral("anna"));
        QString own;
        QString peer;
        {
            const GnupgHome older(gnupgHome(profile.directory));
            if (ownKey) {
                own = older.makeKey(profile.address);
                QVERIFY(!own.isEmpty());
            }
            if (peerKey) {
                const GnupgHome bens(dir.filePath(QStringLiteral("ben-gpg")));
                peer = bens.makeKey(QStringLiteral("ben@example.test"));
                QVERIFY(older.import(bens.gpg({"--export", peer}).out));
                KeyBook book(keyBookPath(profile.directory));
                book.pin(QStringLiteral("ben@example.test"), peer, PinSource::Receipt);
            } else {
                // GnuPG makes its keyring files on first use.
                (void)older.gpg({"--list-keys"});
            }
        }
        if (taken > 0)
            QTest::ignoreMessage(QtInfoMsg,
                                 QRegularExpression(QStringLiteral("^Took over %1 OpenPGP keys "
                                                                   "from the GnuPG home .*/gnupg")
                                                        .arg(taken)));
        const MailKeys keys(profile);
        if (ownKey)
            QCOMPARE(keys.ownFingerprint(), own);
        else
            QCOMPARE(keys.ownFingerprint().size(), 40); // made now, as for a new profile
        MailKeys again(profile);
        QCOMPARE(again.ownFingerprint(), keys.ownFingerprint());
        QCOMPARE(again.keyring().takeOverGnupgHome(gnupgHome(profile.directory)), 0);
        if (peerKey) {
            QCOMPARE(again.keyring().addressesOf(peer), QStringList{"ben@example.test"});
            QCOMPARE(again.book().find(QStringLiteral("ben@example.test"))->pinned, peer);
            QCOMPARE(again.protection({QStringLiteral("ben@example.test")}).encryptTo,
                     (QStringList{peer, own}));
        }

        // Mail goes out signed by that key, and it opens here.
        const QByteArray mime =
            Mime::compose(MessageData{}, {QString(), profile.address}, "<older@example.test>",
                          QDateTime::currentDateTimeUtc());
        const QByteArray wire = again.protect(mime, again.protection({})).mime;
        QCOMPARE(crypto::open(again.keyring(), wire).signerFingerprint, keys.ownFingerprint());
        if (!ownKey)
            return;
        // It is the very key GnuPG kept, secret half included: the older home checks what it
        // signs now.
        const Keyring::Signature signature = again.keyring().signDetached("taken over\n", own);
        QFile data(dir.filePath(QStringLiteral("data")));
        QFile sig(dir.filePath(QStringLiteral("data.asc")));
        QVERIFY(data.open(QIODevice::WriteOnly) && data.write("taken over\n") > 0);
        QVERIFY(sig.open(QIODevice::WriteOnly) && sig.write(signature.armored) > 0);
        data.close();
        sig.close();
        const GnupgHome older(gnupgHome(profile.directory));
        const GnupgHome::Run verified =
            older.gpg({"--status-fd", "1", "--verify", sig.fileName(), data.fileName()});
        QVERIFY2(verified.out.contains("[GNUPG:] VALIDSIG " + own.toLatin1()),
                 verified.err.constData());
    }

    // A keyring that holds keys already takes nothing over, whatever the GnuPG home holds.
    void aKeyringWithKeysTakesNothing()
    {
        QTemporaryDir dir;
        const GnupgHome older(dir.filePath(QStringLiteral("gnupg")));
        QVERIFY(!older.makeKey(QStringLiteral("cy@example.test")).isEmpty());
        Keyring keyring(dir.filePath(QStringLiteral("openpgp")));
        const QString made = keyring.ensureOwnKey(QStringLiteral("cy@example.test"));
        QCOMPARE(keyring.takeOverGnupgHome(older.home()), 0);
        QCOMPARE(keyring.ownKey(QStringLiteral("cy@example.test")), made);
        QCOMPARE(keyring.takeOverGnupgHome(dir.filePath(QStringLiteral("no-such-home"))), 0);
    }
};

QTEST_GUILESS_MAIN(TestOlderKeys)
#include "tst_olderkeys.moc"
