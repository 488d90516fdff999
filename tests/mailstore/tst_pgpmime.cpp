/*
 * Tests PGP/MIME protection and opening between three keyrings, each in its own home under one
 * temporary directory. Messages are built with Mime::compose at a fixed send time. protect then
 * signs them, or signs and encrypts them, and crypto::open or MailKeys::open reads them back. The
 * helpers in the anonymous namespace cut the wire form into headers and parts so tests can tamper
 * with it or hand pieces to a separate GnuPG home. initTestCase has to run before every other
 * slot: it makes the three own keys and exchanges public keys, and every later test assumes Ben
 * holds Anna's key and never Eve's.
 */
#include "mailstore/crypto/PgpMime.h"
#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/Mime.h"
#include "support/GnupgHome.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <thread>

using namespace mailstore;
using namespace mailstore::crypto;

namespace {

// The three identities; open checks after every row that nothing Eve sends puts her key into Ben's
// home.
const QString Anna = QStringLiteral("anna@example.test");
const QString Ben = QStringLiteral("ben@example.test");
const QString Eve = QStringLiteral("eve@example.test");

// Signed makes protect get an empty recipient list; SignedAndEncrypted passes fingerprints to
// encrypt to.
enum class Wrap { Signed, SignedAndEncrypted };

// Every message goes to the same two recipients, Ben and Cara; roundTrip compares this list after
// parsing, so each field must survive compose and parse unchanged.
MessageData message(const QString &subject, const QString &body, QList<Attachment> attachments)
{
    MessageData m;
    m.subject = subject;
    m.body = body;
    m.recipients = {{QStringLiteral("Ben"), Ben, 1, false},
                    {QStringLiteral("Cara"), QStringLiteral("cara@example.test"), 2, false}};
    m.attachments = std::move(attachments);
    return m;
}

// A fixed send time makes composed bytes reproducible, and the same value is handed to Mime::parse
// so the SentTime property can be compared exactly.
const QDateTime SentAt = QDateTime(QDate(2026, 3, 14), QTime(9, 26, 53), Qt::UTC);

QByteArray composed(const MessageData &m, const QString &from, const QString &messageId)
{
    // The sender is passed with an empty display name and only the address.
    return Mime::compose(m, {QString(), from}, messageId, SentAt);
}

qsizetype headerEnd(const QByteArray &raw)
{
    // Returns the offset just past the CRLF that ends the last header line, so the whole header
    // block lies before it; for "A: b\r\n\r\nx" indexOf gives 4 and the result is 6. Without a
    // blank line the whole input counts as header.
    const qsizetype end = raw.indexOf("\r\n\r\n");
    return end < 0 ? raw.size() : end + 2;
}

// `raw` with the top-level header `name` (and its folded lines) replaced by `line`, or removed
// when `line` is empty.
QByteArray withHeader(QByteArray raw, const QByteArray &name, const QByteArray &line)
{
    const qsizetype end = headerEnd(raw);
    // A match inside the block yields the offset after its leading CRLF; when indexOf fails it
    // returns -1, so at becomes 1, which the next check treats as not found.
    qsizetype at = raw.startsWith(name + ':') ? 0 : raw.indexOf("\r\n" + name + ':') + 2;
    if (at < 2 && !raw.startsWith(name + ':'))
        return raw;
    // A match at or past the header end lies in a body part; only the top-level header may be
    // touched, so the input comes back unchanged.
    if (at >= end)
        return raw;
    // Continuation lines start with a space or tab, so a folded header such as Autocrypt with its
    // keydata is replaced or removed as a whole.
    qsizetype stop = raw.indexOf("\r\n", at) + 2;
    while (stop < end && (raw[stop] == ' ' || raw[stop] == '\t'))
        stop = raw.indexOf("\r\n", stop) + 2;
    return raw.replace(at, stop - at, line.isEmpty() ? QByteArray() : line + "\r\n");
}

QByteArray headerLine(const QByteArray &raw, const QByteArray &name)
{
    const qsizetype end = headerEnd(raw);
    // Unlike withHeader this needs a CRLF before the name, so a header on the very first line of
    // raw is not found and the result is empty.
    const qsizetype at = raw.indexOf("\r\n" + name + ':') + 2;
    if (at < 2 || at >= end)
        return {};
    qsizetype stop = raw.indexOf("\r\n", at) + 2;
    while (stop < end && (raw[stop] == ' ' || raw[stop] == '\t'))
        stop = raw.indexOf("\r\n", stop) + 2;
    // The result keeps the inner CRLF of folded lines but drops the final CRLF; wireForm splits it
    // on LF to measure each physical line.
    return raw.mid(at, stop - at - 2);
}

bool everyLineEndsInCrlf(const QByteArray &raw)
{
    // Every LF must have a CR right before it; an LF at offset 0 has none and fails.
    for (qsizetype i = raw.indexOf('\n'); i >= 0; i = raw.indexOf('\n', i + 1))
        if (i == 0 || raw[i - 1] != '\r')
            return false;
    return true;
}

// The boundary of the multipart message `raw`.
QByteArray boundaryOf(const QByteArray &raw)
{
    // Only a quoted boundary value matches, and the first match in raw wins, which is the outer
    // Content-Type when the top-level headers come first; without a match the result is empty.
    return QRegularExpression("boundary=\"([^\"]+)\"").match(raw).captured(1).toLatin1();
}

// The body of the part of `raw` (a multipart message) whose headers contain `marker`, up to its
// closing boundary: what a signature covers, or the armored ciphertext.
QByteArray partAfter(const QByteArray &raw, const QByteArray &marker)
{
    const qsizetype header = raw.indexOf(marker);
    if (header < 0)
        return {};
    // The part body starts after the blank line that follows the marker, and it ends before the
    // CRLF that opens the next delimiter, because that CRLF belongs to the delimiter and not to
    // the part.
    const qsizetype start = raw.indexOf("\r\n\r\n", header) + 4;
    return raw.mid(start, raw.indexOf("\r\n--" + boundaryOf(raw), start) - start);
}

// The entity that a multipart/signed message `raw` signs: its first part, as transmitted.
QByteArray signedEntity(const QByteArray &raw)
{
    // The entity starts right after the first delimiter line and ends before the CRLF of the next
    // delimiter, giving exactly the bytes a detached signature over the first part covers.
    const QByteArray delimiter = "--" + boundaryOf(raw) + "\r\n";
    const qsizetype start = raw.indexOf(delimiter) + delimiter.size();
    return raw.mid(start, raw.indexOf("\r\n--" + boundaryOf(raw), start) - start);
}

QByteArray crlf(QByteArray text)
{
    // Collapsing CRLF to LF first keeps existing CRLFs from doubling: "a\r\nb\n" becomes "a\nb\n"
    // and then "a\r\nb\r\n". GnuPG's armored output is passed through this before being placed in
    // a message.
    return text.replace("\r\n", "\n").replace("\n", "\r\n");
}

} // namespace

// Needed so Wrap can be a column in QTest::addColumn and be read back with QFETCH.
Q_DECLARE_METATYPE(Wrap)

// PGP/MIME between two profiles (Anna, Ben) with a GnuPG home each in one process, and a third
// party (Eve) whose key Ben never learns.
class TestPgpMime : public QObject {
    Q_OBJECT
private:
    // Holds the homes anna, ben, eve and shared; it lives as long as the test object, so keys
    // persist across all slots.
    QTemporaryDir m_dir;
    // Created in initTestCase once m_dir is known to be valid; tests reach Anna's and Ben's
    // keyrings through these pointers and reuse them from slot to slot.
    std::unique_ptr<Keyring> m_anna, m_ben, m_eve;
    // Fingerprints returned by ensureOwnKey; ownKeyIsMadeOnceAndStable checks that they are 40
    // uppercase hex digits.
    QString m_annaKey, m_benKey, m_eveKey;

    [[nodiscard]] QString home(const QString &name) const { return m_dir.filePath(name); }

    // Anna's message to Ben with one small attachment, protected as `wrap` says.
    QByteArray fromAnna(Wrap wrap, const QString &subject = QStringLiteral("Planning"),
                        const QString &body = QStringLiteral("See you at ten.\r\n")) const
    {
        // The encrypted form lists Ben's key and Anna's own, so either of them can decrypt it.
        const QByteArray mime =
            composed(message(subject, body, {{"notes.txt", "notes.txt", "ten o'clock\n"}}), Anna,
                     QStringLiteral("<planning-1@example.test>"));
        return protect(*m_anna, mime,
                       {Anna, m_annaKey,
                        wrap == Wrap::Signed ? QStringList() : QStringList{m_benKey, m_annaKey}});
    }

private slots:
    void initTestCase()
    {
        // Every later path comes from m_dir, so nothing can run without it.
        QVERIFY(m_dir.isValid());
        m_anna = std::make_unique<Keyring>(home("anna"));
        m_ben = std::make_unique<Keyring>(home("ben"));
        m_eve = std::make_unique<Keyring>(home("eve"));
        // ensureOwnKey makes a key in an empty home and returns its fingerprint; later slots rely
        // on these three staying fixed.
        m_annaKey = m_anna->ensureOwnKey(Anna);
        m_benKey = m_ben->ensureOwnKey(Ben);
        m_eveKey = m_eve->ensureOwnKey(Eve);
        // Anna has heard from Ben and from Eve; Ben has heard from Anna, never from Eve.
        QCOMPARE(m_anna->importKey(m_ben->exportMinimal(m_benKey), Ben), m_benKey);
        QCOMPARE(m_anna->importKey(m_eve->exportMinimal(m_eveKey), Eve), m_eveKey);
        QCOMPARE(m_ben->importKey(m_anna->exportMinimal(m_annaKey), Anna), m_annaKey);
    }

    void ownKeyIsMadeOnceAndStable_data()
    {
        // The name picks the home and the address is the one looked up; the capitalised row checks
        // that lookup ignores case while addressesOf reports the lower-case form.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::newRow("anna") << "anna" << Anna;
        QTest::newRow("ben, address in capitals") << "ben"
                                                  << "BEN@Example.Test";
    }
    void ownKeyIsMadeOnceAndStable()
    {
        QFETCH(QString, name);
        QFETCH(QString, address);
        // Only the anna and ben homes are rows here, so anything other than "anna" means Ben's
        // key.
        const QString made = name == u"anna" ? m_annaKey : m_benKey;
        QVERIFY2(QRegularExpression("^[0-9A-F]{40}$").match(made).hasMatch(), qPrintable(made));
        QVERIFY(m_annaKey != m_benKey);
        // A second keyring on the same home finds the key instead of making another.
        Keyring again(home(name));
        QCOMPARE(again.ownKey(address), made);
        QCOMPARE(again.ensureOwnKey(address), made);
        QCOMPARE(again.ownKey(QStringLiteral("someone@example.test")), QString());
        QCOMPARE(again.addressesOf(made), QStringList{address.toLower()});
        // The home directory must be open to its owner only: all owner bits set, no group or other
        // bits.
        const QFile::Permissions mode = QFileInfo(home(name)).permissions();
        QVERIFY(mode.testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(!(mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther)));
    }

    void importKey_data()
    {
        // keydata is offered for the given address; accepted says whether it should be taken and
        // yield Anna's fingerprint.
        QTest::addColumn<QByteArray>("keydata");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        const QByteArray anna = m_anna->exportMinimal(m_annaKey);
        const QByteArray ben = m_ben->exportMinimal(m_benKey);
        QTest::newRow("Anna's key for Anna") << anna << Anna << true;
        QTest::newRow("Anna's key, address in capitals") << anna << "ANNA@EXAMPLE.TEST" << true;
        QTest::newRow("Anna's key claimed for Ben") << anna << Ben << false;
        // The address must match the key's user ID exactly apart from case; a longer address that
        // contains Anna's is refused.
        QTest::newRow("Anna's key for a longer address") << anna << "xanna@example.test" << false;
        QTest::newRow("two keys at once") << anna + ben << Anna << false;
        QTest::newRow("truncated key") << anna.left(anna.size() / 2) << Anna << false;
        QTest::newRow("garbage") << QByteArray("\x99\x01\x0dnot a key at all", 18) << Anna << false;
        QTest::newRow("empty") << QByteArray() << Anna << false;
        // A mebibyte of a single repeated byte, to check that oversized input is refused.
        QTest::newRow("huge") << QByteArray(1 << 20, '\x99') << Anna << false;
        // Reads the secret ring file directly from Anna's home, so this row depends on the keyring
        // keeping secrets in secring.gpg.
        QFile secretRing(home("anna") + "/secring.gpg");
        QVERIFY(secretRing.open(QIODevice::ReadOnly));
        const QByteArray secret = secretRing.readAll();
        QVERIFY(!secret.isEmpty());
        QTest::newRow("Anna's secret key") << secret << Anna << false;
    }
    void importKey()
    {
        // Each row works in a new empty home, so whether a key is accepted does not depend on
        // earlier rows.
        QFETCH(QByteArray, keydata);
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        // A home that has heard from nobody.
        QTemporaryDir dir;
        Keyring cara(dir.filePath("gnupg"));
        // Looked at without importing, with the same answer.
        QCOMPARE(cara.keyIn(keydata, address), accepted ? m_annaKey : QString());
        // keyIn must leave the home as it was: the key is still unknown after the look.
        QVERIFY(!cara.identify(m_annaKey));
        QCOMPARE(cara.importKey(keydata, address), accepted ? m_annaKey : QString());
        QCOMPARE(cara.ownKey(Anna), QString()); // a secret never comes in from outside
        // identify finds the key only when the import was accepted.
        QCOMPARE(cara.identify(m_annaKey).has_value(), accepted);
        // Removed again, and imported again after that: nothing remembered keeps it.
        QCOMPARE(cara.removeKey(m_annaKey), accepted);
        QVERIFY(!cara.identify(m_annaKey));
        // A second import after removal gives the same answer as the first.
        QCOMPARE(cara.importKey(keydata, address), accepted ? m_annaKey : QString());
    }

    // An own key is never removed; a key the home does not hold is not an error.
    void removeKeyKeepsOwnKeys()
    {
        // removeKey returns false for Anna's own key, for a key Ben never held, and for a string
        // that is not a fingerprint; Anna's own key is still found afterwards.
        QVERIFY(!m_anna->removeKey(m_annaKey));
        QCOMPARE(m_anna->ownKey(Anna), m_annaKey);
        QVERIFY(!m_ben->removeKey(m_eveKey));
        QVERIFY(!m_ben->removeKey(QStringLiteral("not a fingerprint")));
    }

    // A key that an Autocrypt header brings stays only when it made a good signature on that
    // very message, whose From it is bound to: a stranger's header leaves nothing behind.
    void aKeyStaysOnlyAfterAGoodSignature_data()
    {
        // raw is what arrives; kept says whether Eve's key should remain in the reader's home
        // afterwards.
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("kept");
        const auto fromEve = [this](const QString &id) {
            return composed(
                message(QStringLiteral("Hello"), QStringLiteral("Hello from Eve.\r\n"), {}), Eve,
                id);
        };
        // An empty recipient list makes this signed only, so the Autocrypt header and the
        // signature both come from Eve.
        const QByteArray good =
            protect(*m_eve, fromEve(QStringLiteral("<eve-1@example.test>")), {Eve, m_eveKey, {}});
        // A letter of the signed part changed on the way (its protected Subject).
        QByteArray tampered = good;
        // Changes the fifth letter of the last "Hello" in the message to 'p', inside the signed
        // part, so the signature no longer holds while Eve's Autocrypt header stays intact.
        tampered[tampered.lastIndexOf("Hello") + 4] = 'p';
        QVERIFY(tampered != good);
        // Puts Eve's real Autocrypt header on top of a plain composed message, so the header
        // carries a valid key with no signature beside it.
        const QByteArray unsigned_ = headerLine(good, "Autocrypt") + "\r\n" +
                                     fromEve(QStringLiteral("<eve-2@example.test>"));
        QTest::newRow("signed by it") << good << true;
        QTest::newRow("a signature that does not hold") << tampered << false;
        QTest::newRow("not signed at all") << unsigned_ << false;
    }
    void aKeyStaysOnlyAfterAGoodSignature()
    {
        QFETCH(QByteArray, raw);
        QFETCH(bool, kept);
        QTemporaryDir dir;
        // A profile in a new directory stands in for Cara, who has never heard from Eve, so any
        // Eve key found afterwards came from this one message.
        Profile cara;
        cara.directory = dir.path();
        cara.address = QStringLiteral("cara@example.test");
        MailKeys keys(cara);
        // MailKeys::open reads raw with Cara's keyring; the checks below cover both the keyring
        // and the address book that noteKey fills.
        const Opened opened = keys.open(raw);
        QCOMPARE(keys.keyring().identify(m_eveKey).has_value(), kept);
        QCOMPARE(opened.autocryptFingerprint, kept ? m_eveKey : QString());
        // noteKey records the key in the book only when open reported an Autocrypt fingerprint.
        QCOMPARE(keys.noteKey(opened, Eve, SentAt), kept);
        QCOMPARE(keys.book().find(Eve).has_value(), kept);
        QCOMPARE(keys.book().encryptionKey(Eve), QString()); // seen, never pinned by mail
    }

    void wireForm_data()
    {
        // Both wraps are checked for the same properties of the bytes that go out.
        QTest::addColumn<Wrap>("wrap");
        QTest::newRow("signed") << Wrap::Signed;
        QTest::newRow("signed and encrypted") << Wrap::SignedAndEncrypted;
    }
    void wireForm()
    {
        QFETCH(Wrap, wrap);
        const QString subject = QStringLiteral("Quarterly secret plan");
        const QString body = QStringLiteral("Meet behind the old mill.\r\n");
        // An attachment of a fixed four-byte prefix and 5000 'Z' bytes; its name and the first 60
        // base64 characters of its data must not appear when encrypted.
        const QByteArray zip = QByteArray::fromHex("504B0304") + QByteArray(5000, 'Z');
        const QByteArray mime =
            composed(message(subject, body, {{"hidden.zip", "hidden.zip", zip}}), Anna,
                     QStringLiteral("<wire@example.test>"));
        const QByteArray wire =
            protect(*m_anna, mime,
                    {Anna, m_annaKey,
                     wrap == Wrap::Signed ? QStringList() : QStringList{m_benKey, m_annaKey}});
        // All outgoing lines must end in CRLF, including the armored parts.
        QVERIFY(everyLineEndsInCrlf(wire));
        const QByteArray autocrypt = headerLine(wire, "Autocrypt");
        // The Autocrypt value is folded: keydata starts on a continuation line after the addr
        // attribute.
        QVERIFY2(autocrypt.startsWith("Autocrypt: addr=anna@example.test; keydata=\r\n "),
                 autocrypt.constData());
        // Splitting on LF leaves each CR attached, so the limit of 78 counts it.
        for (const QByteArray &line : autocrypt.split('\n'))
            QVERIFY2(line.size() <= 78, line.constData());
        const QByteArray type = headerLine(wire, "Content-Type");
        // A signed message keeps its real Subject outside and also carries the protected-headers
        // marker in the signed part.
        if (wrap == Wrap::Signed) {
            QVERIFY2(type.contains("multipart/signed") &&
                         type.contains("application/pgp-signature"),
                     type.constData());
            QVERIFY(wire.contains("protected-headers=v1"));
            QCOMPARE(headerLine(wire, "Subject"), "Subject: " + subject.toUtf8());
        } else {
            QVERIFY2(type.contains("multipart/encrypted") &&
                         type.contains("application/pgp-encrypted"),
                     type.constData());
            QCOMPARE(headerLine(wire, "Subject"), QByteArray("Subject: ..."));
            for (const QByteArray &secret :
                 {subject.toUtf8(), QByteArray("Quarterly"), body.toUtf8(),
                  body.toUtf8().toBase64(), QByteArray("hidden.zip"), zip.toBase64().left(60),
                  QByteArray("protected-headers")})
                QVERIFY2(!wire.contains(secret), secret.constData());
        }
    }

    void roundTrip_data()
    {
        // attachmentSize -1 means no attachments; any other value gives a random binary attachment
        // of that size plus a small text one.
        QTest::addColumn<Wrap>("wrap");
        QTest::addColumn<QString>("reader");
        QTest::addColumn<int>("attachmentSize");
        QTest::newRow("signed, read by Ben") << Wrap::Signed << "ben" << 100;
        QTest::newRow("signed, no attachment") << Wrap::Signed << "ben" << -1;
        QTest::newRow("encrypted, read by Ben") << Wrap::SignedAndEncrypted << "ben" << 100;
        QTest::newRow("encrypted, read back by Anna") << Wrap::SignedAndEncrypted << "anna" << 100;
        // 1400 * 1024 = 1,433,600 bytes of attachment, to check a large encrypted message.
        QTest::newRow("encrypted, a package of 1.4 MB")
            << Wrap::SignedAndEncrypted << "ben" << 1400 * 1024;
    }
    void roundTrip()
    {
        QFETCH(Wrap, wrap);
        QFETCH(QString, reader);
        QFETCH(int, attachmentSize);
        QList<Attachment> attachments;
        if (attachmentSize >= 0) {
            QByteArray data(attachmentSize, Qt::Uninitialized);
            // A fixed seed of 7 makes the binary attachment the same on every run, and its bytes
            // cover the whole 0 to 255 range.
            QRandomGenerator generator(7);
            for (char &c : data)
                c = char(generator.bounded(256));
            attachments = {{"0A1B.zip", "0A1B.zip", data},
                           {"0A1B.txt", "0A1B.txt", "0A1B.zip\r\n"}};
        }
        // The subject holds bytes above ASCII given as UTF-8, and the body has CRLF line ends;
        // both must come back identical after parse.
        const MessageData sent = message(QString::fromUtf8("Planning \xE2\x9C\x93"),
                                         "Line one\r\nLine two\r\n", attachments);
        const QString id = QStringLiteral("<round-trip@example.test>");
        const QByteArray wire =
            protect(*m_anna, composed(sent, Anna, id),
                    {Anna, m_annaKey,
                     wrap == Wrap::Signed ? QStringList() : QStringList{m_benKey, m_annaKey}});

        // Anna can read her own encrypted message only because protect listed her key among the
        // recipients.
        Keyring &keyring = reader == u"anna" ? *m_anna : *m_ben;
        const Opened opened = crypto::open(keyring, wire);
        QCOMPARE(opened.problem, QString());
        QCOMPARE(opened.encrypted, wrap == Wrap::SignedAndEncrypted);
        // Both readers already hold Anna's key, so the signer and the Autocrypt key both resolve
        // to it.
        QCOMPARE(opened.signerFingerprint, m_annaKey);
        QCOMPARE(opened.signerAddress, Anna);
        QCOMPARE(opened.autocryptFingerprint, m_annaKey);
        QVERIFY(everyLineEndsInCrlf(opened.message));
        // The opened message must not keep the protected-headers marker that protect adds.
        QVERIFY(!opened.message.contains("protected-headers"));

        // Parsing with the same SentAt lets the sent-time property be compared as an exact ISO
        // string.
        const Mime::Received got = Mime::parse(opened.message, SentAt);
        QCOMPARE(got.message.subject, sent.subject);
        QCOMPARE(got.message.body, sent.body);
        QCOMPARE(got.message.attachments, sent.attachments);
        QCOMPARE(got.message.recipients, sent.recipients);
        QCOMPARE(got.messageId, id);
        QCOMPARE(got.message.properties.value("SenderEmailAddress"), Anna);
        QCOMPARE(got.message.properties.value("SentTime"), SentAt.toString(Qt::ISODateWithMs));
    }

    // A first message from someone: the key in its Autocrypt header is imported before the
    // signature is checked, so the signature already counts.
    void firstContactImportsThenVerifies()
    {
        // Cara's home starts empty, so the only way to Anna's key is the Autocrypt header of this
        // one message.
        QTemporaryDir dir;
        Keyring cara(dir.filePath("gnupg"));
        const Opened opened = crypto::open(cara, fromAnna(Wrap::Signed));
        QCOMPARE(opened.autocryptFingerprint, m_annaKey);
        QCOMPARE(opened.signerFingerprint, m_annaKey);
        QCOMPARE(opened.problem, QString());
        // The imported key is bound to the From address of the message.
        QCOMPARE(cara.addressesOf(m_annaKey), QStringList{Anna});
    }

    void open_data()
    {
        // Every row is opened by Ben, who holds Anna's key but never Eve's; problem means open
        // must report a non-empty problem text.
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("signedByAnna");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("autocryptForAnna");
        QTest::addColumn<bool>("problem");
        QTest::addColumn<bool>("unchanged");  // the arrived bytes come back as they were
        QTest::addColumn<QString>("subject"); // after opening; ignored when unchanged

        const QByteArray signedMessage = fromAnna(Wrap::Signed);
        const QByteArray encrypted = fromAnna(Wrap::SignedAndEncrypted);
        // Anna's real Autocrypt header, reused below to forge and to corrupt other messages.
        const QByteArray annaAutocrypt = headerLine(signedMessage, "Autocrypt");

        QTest::newRow("signed") << signedMessage << true << false << true << false << false
                                << "Planning";
        // Only the outer Subject is forged; the expected subject stays "Planning", so the
        // protected subject inside the signed part is what counts.
        QTest::newRow("signed, outer subject forged")
            << withHeader(signedMessage, "Subject", "Subject: Forged") << true << false << true
            << false << false << "Planning";
        QTest::newRow("signed and encrypted")
            << encrypted << true << true << true << false << false << "Planning";
        {
            // The body is sent base64-encoded, so finding its base64 form locates the body in the
            // signed part.
            const QByteArray body = QByteArray("See you at ten.\r\n").toBase64();
            QByteArray tampered = signedMessage;
            const qsizetype at = tampered.indexOf(body);
            QVERIFY(at > 0);
            // Changes the first character of the encoded body to 'B' if it was 'A', otherwise to
            // 'A', so the bytes differ and the signature fails. The expected result: no signer, a
            // problem, Anna's Autocrypt still reported, and subject "Planning".
            tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
            QTest::newRow("signed, body changed after signing")
                << tampered << false << false << true << true << false << "Planning";
        }
        {
            // Eve signs a message "from Anna" and sends Anna's real Autocrypt header along.
            const QByteArray mime =
                composed(message("Planning", "Pay Eve.\r\n", {}), Anna, "<forged@example.test>");
            // Eve signs with her own key as if she were Anna, then the Autocrypt header is swapped
            // for Anna's real one; Ben cannot check Eve's key, so no signer is reported and a
            // problem is.
            const QByteArray forged =
                withHeader(protect(*m_eve, mime, {Anna, m_eveKey, {}}), "Autocrypt", annaAutocrypt);
            QTest::newRow("signed by an unknown key, Anna's Autocrypt header")
                << forged << false << false << true << true << false << "Planning";
            // The same forged message without any Autocrypt header: no Autocrypt fingerprint at
            // all.
            QTest::newRow("signed by an unknown key, no Autocrypt header")
                << withHeader(forged, "Autocrypt", {}) << false << false << false << true << false
                << "Planning";
        }
        {
            // Eve's Autocrypt header names Eve, the message says it is from Anna.
            const QByteArray mime =
                composed(message("Planning", "Pay Eve.\r\n", {}), Anna, "<forged@example.test>");
            // Eve's own Autocrypt header names an address other than From, so it is not reported
            // and a problem is.
            QTest::newRow("Autocrypt header for another address than From")
                << protect(*m_eve, mime, {Eve, m_eveKey, {}}) << false << false << false << true
                << false << "Planning";
        }
        // These three rows keep Anna's good signature and only break the Autocrypt header: the
        // signer still counts, no problem is reported, and no Autocrypt fingerprint comes out.
        QTest::newRow("garbage keydata")
            << withHeader(signedMessage, "Autocrypt",
                          "Autocrypt: addr=anna@example.test; keydata=bm90IGEga2V5IGF0IGFsbA==")
            << true << false << false << false << false << "Planning";
        QTest::newRow("Autocrypt header that is not base64")
            << withHeader(signedMessage, "Autocrypt",
                          "Autocrypt: addr=anna@example.test; keydata=%%%%;;==")
            << true << false << false << false << false << "Planning";
        // The extra attribute follows a fold, so the header stays well formed while carrying an
        // attribute the parser must refuse.
        QTest::newRow("Autocrypt header with an unknown critical attribute")
            << withHeader(signedMessage, "Autocrypt", annaAutocrypt + ";\r\n shout=yes") << true
            << false << false << false << false << "Planning";
        {
            const QByteArray mime =
                composed(message("For Eve", "Eve only.\r\n", {}), Anna, "<eve-only@example.test>");
            // Encrypted only to Eve, so Ben cannot decrypt: a problem is reported and the bytes
            // come back unchanged.
            QTest::newRow("encrypted to a third key")
                << protect(*m_anna, mime, {Anna, m_annaKey, {m_eveKey}}) << false << false << true
                << true << true << "";
        }
        {
            // Cutting 40 bytes past the start of the signature armor leaves a broken signature but
            // a readable message whose subject is still found.
            const qsizetype signature = signedMessage.indexOf("-----BEGIN PGP SIGNATURE-----");
            QTest::newRow("signed, cut in the signature")
                << signedMessage.left(signature + 40) << false << false << true << true << false
                << "Planning";
            // Cutting before the first "notes.txt" loses the rest of the message, and open returns
            // the input unchanged along with a problem.
            QTest::newRow("signed, cut in the body")
                << signedMessage.left(signedMessage.indexOf("notes.txt")) << false << false << true
                << true << true << "";
            // Dropping the last 200 bytes breaks the armored ciphertext and its closing boundary.
            QTest::newRow("encrypted, cut in the ciphertext")
                << encrypted.left(encrypted.size() - 200) << false << false << true << true << true
                << "";
        }
        {
            QByteArray garbled = encrypted;
            const qsizetype armor = garbled.indexOf("-----BEGIN PGP MESSAGE-----");
            QVERIFY(armor > 0);
            // Overwrites 200 bytes that start 200 bytes into the armor with 'Q' but keeps CR and
            // LF, so the armor's line structure survives while its content does not.
            for (qsizetype i = armor + 200; i < armor + 400; ++i)
                if (garbled[i] != '\r' && garbled[i] != '\n')
                    garbled[i] = 'Q';
            QTest::newRow("encrypted, ciphertext garbled")
                << garbled << false << false << true << true << true << "";
        }
        const QByteArray plain =
            composed(message("Plain", "Not signed.\r\n", {}), Anna, "<plain@example.test>");
        // An ordinary unsigned message is not a problem and is returned as it came.
        QTest::newRow("plain unsigned message")
            << plain << false << false << false << false << true << "";
        // Eleven bytes, the first of them NUL, so the explicit length is needed to keep the rest.
        QTest::newRow("not a message at all") << QByteArray("\x00\x01\xff garbage", 11) << false
                                              << false << false << true << true << "";
        // A multipart/encrypted header with an unquoted boundary and only a closing delimiter:
        // there is no part to decrypt.
        QTest::newRow("multipart/encrypted with no parts")
            << QByteArray("From: anna@example.test\r\nContent-Type: multipart/encrypted; "
                          "protocol=\"application/pgp-encrypted\"; boundary=x\r\n\r\n--x--\r\n")
            << false << false << false << true << true << "";
    }
    void open()
    {
        QFETCH(QByteArray, raw);
        QFETCH(bool, signedByAnna);
        QFETCH(bool, encrypted);
        QFETCH(bool, autocryptForAnna);
        QFETCH(bool, problem);
        QFETCH(bool, unchanged);
        QFETCH(QString, subject);

        const Opened opened = crypto::open(*m_ben, raw);
        QCOMPARE(opened.signerFingerprint, signedByAnna ? m_annaKey : QString());
        QCOMPARE(opened.signerAddress, signedByAnna ? Anna : QString());
        QCOMPARE(opened.encrypted, encrypted);
        QCOMPARE(opened.autocryptFingerprint, autocryptForAnna ? m_annaKey : QString());
        // The problem text is empty exactly when the row expects no problem; the text is printed
        // when the check fails.
        QVERIFY2(opened.problem.isEmpty() != problem, qPrintable(opened.problem));
        if (unchanged) {
            // When open cannot use the message, the bytes that arrived must come back as they
            // were.
            QCOMPARE(opened.message, raw);
        } else {
            QVERIFY(opened.message != raw);
            QCOMPARE(Mime::parse(opened.message, SentAt).message.subject, subject);
        }
        // Nothing Eve sends makes Ben's home know her key.
        QVERIFY(!m_ben->identify(m_eveKey));
    }

    // Two threads, each with the keyring of its own home, sign and encrypt at the same time;
    // each message opens at the other end, so no operation ran on the other's home (a signature
    // by the wrong key, or a ciphertext for the wrong one, would show).
    void twoHomesAtOnce()
    {
        // failure is shared by both threads, but only the catch handler writes it, so it stays
        // empty unless an exception is thrown.
        QByteArray fromAnnaWire, fromBenWire;
        QString failure;
        const auto send = [&](Keyring &keyring, const QString &from, const QString &key,
                              const QString &to, QByteArray &out) {
            try {
                // Three rounds per thread raise the chance of overlap; only the last wire form is
                // kept and checked.
                for (int i = 0; i < 3; ++i)
                    out = protect(
                        keyring,
                        composed(message("Both", "At once.\r\n", {}), from, "<both@example.test>"),
                        {from, key, {to, key}});
            } catch (const std::exception &e) {
                failure = QString::fromUtf8(e.what());
            }
        };
        std::thread a([&] { send(*m_anna, Anna, m_annaKey, m_benKey, fromAnnaWire); });
        std::thread b([&] { send(*m_ben, Ben, m_benKey, m_annaKey, fromBenWire); });
        a.join();
        b.join();
        QCOMPARE(failure, QString());
        // Ben must see Anna's signature on Anna's message, and Anna must decrypt Ben's and see his
        // signature.
        QCOMPARE(crypto::open(*m_ben, fromAnnaWire).signerFingerprint, m_annaKey);
        const Opened atAnna = crypto::open(*m_anna, fromBenWire);
        QCOMPARE(atAnna.problem, QString());
        QCOMPARE(atAnna.signerFingerprint, m_benKey);
        QVERIFY(atAnna.encrypted);
    }

    // Inputs that once made the reader throw (the fuzz target found each): they open as
    // unsigned, and nothing is thrown for what a stranger sends.
    void garbageNeverThrows_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("a signed part whose data librnp reads as empty")
            << "garbage-empty-input.eml";
    }
    void garbageNeverThrows()
    {
        QFETCH(QString, file);
        // QUORVEL_TEST_DATA comes from the build and points at the test data directory; the files
        // for this test are under pgpmime.
        QFile f(QStringLiteral(QUORVEL_TEST_DATA "/pgpmime/") + file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Declared before the try so the checks after it can read the result.
        Opened opened;
        try {
            opened = crypto::open(*m_ben, f.readAll());
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        // Each such input must come out with no signer and not encrypted.
        QCOMPARE(opened.signerFingerprint, QString());
        QVERIFY(!opened.encrypted);
    }

    // Another process of the same profile (the program, and `mailstore` beside it) saves keys
    // into the directory: the next operation here sees them, without a new keyring object.
    void keysSavedElsewhereAreSeen()
    {
        // A home beside the others in m_dir, so it lasts until the test object is destroyed.
        const QString shared = m_dir.filePath(QStringLiteral("shared"));
        Keyring here(shared);
        // Makes Cleo's own key here; it is replaced below by a different key for the same address.
        const QString cleo = here.ensureOwnKey(QStringLiteral("cleo@example.test"));
        QVERIFY(!here.identify(m_annaKey));
        {
            // What the other process does: its own objects, its own lock, its own save.
            QTemporaryDir other;
            Keyring elsewhere(other.filePath("keys"));
            // The other keyring imports Anna's key and makes its own key for Cleo, so its files
            // hold a different secret key than the shared home.
            QCOMPARE(elsewhere.importKey(m_anna->exportMinimal(m_annaKey), Anna), m_annaKey);
            QCOMPARE(elsewhere.ensureOwnKey(QStringLiteral("cleo@example.test")).size(), 40);
            for (const char *file : {"/pubring.gpg", "/secring.gpg"}) {
                // Replacing the files under the open keyring stands for another process saving its
                // keys into the shared directory.
                QFile::remove(shared + file);
                QVERIFY(QFile::copy(other.filePath("keys") + file, shared + file));
            }
        }
        // The same keyring object now finds Anna's key with her address bound to it.
        QCOMPARE(here.identify(m_annaKey)->addresses, QStringList{Anna});
        // The own key for Cleo is now the one from the copied files, so it differs from the key
        // made here first.
        QVERIFY(here.ownKey(QStringLiteral("cleo@example.test")) != cleo);
    }

    // A peer who uses GnuPG reads what we send: gpg decrypts it and finds Anna's signature good.
    void gnupgOpensWhatWeProtect_data()
    {
        // Each wrap is checked with a real gpg reading what protect produced.
        QTest::addColumn<Wrap>("wrap");
        QTest::newRow("signed") << Wrap::Signed;
        QTest::newRow("signed and encrypted") << Wrap::SignedAndEncrypted;
    }
    void gnupgOpensWhatWeProtect()
    {
        QFETCH(Wrap, wrap);
        QTemporaryDir dir;
        // A GnuPG home for Ben, filled from Ben's secret ring file and Anna's armored public key,
        // so gpg can decrypt for Ben and check Anna's signature.
        const GnupgHome ben(dir.filePath("gpg"));
        QFile secretRing(home("ben") + "/secring.gpg");
        QVERIFY(secretRing.open(QIODevice::ReadOnly));
        QVERIFY(ben.import(secretRing.readAll()));
        QVERIFY(ben.import(m_anna->exportArmored(m_annaKey)));
        const QByteArray wire = fromAnna(wrap);
        GnupgHome::Run r;
        if (wrap == Wrap::Signed) {
            // For a signed message, gpg needs the signed first part and the detached signature as
            // separate files; the status lines go to stdout.
            QFile data(dir.filePath("signed"));
            QVERIFY(data.open(QIODevice::WriteOnly));
            data.write(signedEntity(wire));
            data.close();
            QFile signature(dir.filePath("signature.asc"));
            QVERIFY(signature.open(QIODevice::WriteOnly));
            signature.write(partAfter(wire, "application/pgp-signature;"));
            signature.close();
            r = ben.gpg({"--status-fd", "1", "--verify", signature.fileName(), data.fileName()});
        } else {
            // For decryption, stdout carries the plaintext, so status lines go to stderr; the part
            // whose headers mention encrypted.asc is the armored ciphertext.
            r = ben.gpg({"--status-fd", "2", "--decrypt"}, partAfter(wire, "encrypted.asc"));
            QVERIFY2(r.err.contains("[GNUPG:] DECRYPTION_OKAY"), r.err.constData());
            QVERIFY(r.out.contains("Content-Type: multipart/mixed"));
            QVERIFY(r.out.contains(QByteArray("See you at ten.\r\n").toBase64()));
            // Moves the status text into out so the checks below work for both wraps.
            r.out = r.err;
        }
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.contains("[GNUPG:] VALIDSIG "), r.out.constData());
        // The status lines must name Anna's fingerprint as the signer.
        QVERIFY(r.out.contains(m_annaKey.toLatin1()));
    }

    // A message that GnuPG protected, with GnuPG's own choices (its compression, its cipher),
    // opens here and names its signer.
    void weOpenWhatGnupgProtects_data()
    {
        // Each wrap is built by hand around gpg's output and then opened here.
        QTest::addColumn<Wrap>("wrap");
        QTest::newRow("signed") << Wrap::Signed;
        QTest::newRow("signed and encrypted") << Wrap::SignedAndEncrypted;
    }
    void weOpenWhatGnupgProtects()
    {
        QFETCH(Wrap, wrap);
        const QString gus = QStringLiteral("gus@example.test");
        QTemporaryDir dir;
        const GnupgHome gpg(dir.filePath("gpg"));
        // gpg makes a key for Gus, who is new to Ben's keyring.
        const QString gusKey = gpg.makeKey(gus);
        QVERIFY(!gusKey.isEmpty());
        QVERIFY(gpg.import(m_ben->exportArmored(m_benKey)));
        // Ben imports Gus's exported key bound to Gus's address, so the signature can be checked
        // against it.
        QCOMPARE(m_ben->importKey(gpg.gpg({"--export", gus}).out, gus), gusKey);
        // The entity gpg protects; its own CRLF line ends are signed as they stand.
        const QByteArray entity = "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                  "Written with GnuPG.\r\n";
        const QByteArray headers = "From: " + gus.toLatin1() + "\r\nTo: " + Ben.toLatin1() +
                                   "\r\nSubject: From GnuPG\r\nMIME-Version: 1.0\r\n";
        QByteArray raw;
        if (wrap == Wrap::Signed) {
            // A detached armored signature over the entity with SHA256, matching the micalg value
            // in the header built below.
            const GnupgHome::Run s = gpg.gpg(
                {"--armor", "--detach-sign", "--digest-algo", "SHA256", "--local-user", gusKey},
                entity);
            QVERIFY2(s.exitCode == 0, s.err.constData());
            // The entity is followed by CRLF before the next delimiter, so the first part's bytes
            // are exactly what gpg signed; crlf turns gpg's LF line ends into CRLF.
            raw = headers +
                  "Content-Type: multipart/signed; boundary=\"b1\"; micalg=pgp-sha256;\r\n"
                  " protocol=\"application/pgp-signature\"\r\n\r\n--b1\r\n" +
                  entity + "\r\n--b1\r\nContent-Type: application/pgp-signature\r\n\r\n" +
                  crlf(s.out) + "\r\n--b1--\r\n";
        } else {
            // gpg signs and encrypts in one step to Ben's key, with its own choice of cipher and
            // compression.
            const GnupgHome::Run e = gpg.gpg(
                {"--armor", "--sign", "--encrypt", "--local-user", gusKey, "--recipient", m_benKey},
                entity);
            QVERIFY2(e.exitCode == 0, e.err.constData());
            // The standard two parts: the version part, then the armored ciphertext as
            // application/octet-stream.
            raw = headers +
                  "Content-Type: multipart/encrypted; boundary=\"b2\";\r\n"
                  " protocol=\"application/pgp-encrypted\"\r\n\r\n--b2\r\n"
                  "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--b2\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n" +
                  crlf(e.out) + "\r\n--b2--\r\n";
        }
        const Opened opened = crypto::open(*m_ben, raw);
        QCOMPARE(opened.problem, QString());
        QCOMPARE(opened.signerFingerprint, gusKey);
        QCOMPARE(opened.encrypted, wrap == Wrap::SignedAndEncrypted);
        QVERIFY2(opened.message.contains("Written with GnuPG."), opened.message.constData());
        // Removing Gus's key returns true for a key that is not Ben's own, and leaves Ben's
        // keyring as later tests expect.
        QVERIFY(m_ben->removeKey(gusKey));
    }
};

// Runs the tests without creating a GUI application.
QTEST_GUILESS_MAIN(TestPgpMime)
#include "tst_pgpmime.moc"
