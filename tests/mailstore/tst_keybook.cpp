/*
 * Checks the key book, which keeps, per address, the key it last signed with, when that was, and
 * an optional pin with its source. Most tests drive a book through a few steps, then open the same
 * file again, so every expectation is about what was written to disk and not what stayed in
 * memory. The `apply` helper turns a table row's step strings into calls. Other tests cover how
 * `all` and `unpinnedBeyond` order their results, reading a book written before pin sources were
 * stored, rejecting a file that is not a book, profile paths, and fingerprint grouping.
 */
#include "mailstore/crypto/KeyBook.h"
#include "mailstore/crypto/Keyring.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;
using namespace mailstore::crypto;

namespace {

const QString KeyA = QStringLiteral("AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555");
const QString KeyB = QStringLiteral("BBBB1111BBBB2222CCCC3333DDDD4444EEEE5555");

// The 125 ms in Monday checks that a reopened book gives the sighting time back to the millisecond
// and in UTC, not rounded to whole seconds.
const QDateTime Monday = QDateTime(QDate(2026, 3, 16), QTime(8, 0, 0, 125), Qt::UTC);
const QDateTime Tuesday = QDateTime(QDate(2026, 3, 17), QTime(8, 0, 0), Qt::UTC);

// One step on a key book, as a table cell: "saw ADDRESS KEY", "pin ADDRESS KEY", "unpin
// ADDRESS", "forget ADDRESS". "saw" records Monday for the first sighting of an address and Tuesday
// afterwards.
void apply(KeyBook &book, const QString &step)
{
    const QStringList w = step.split(u' ');
    // The letters A and B stand for the two fixed keys, and any other third word is used as given,
    // so the "lowercase fingerprint" row can pass a lowercased KeyA.
    const QString key = w.value(2) == u"A" ? KeyA : w.value(2) == u"B" ? KeyB : w.value(2);
    // A pin-only entry has no valid lastSeen, so in "pin A, then saw B" the sighting is the first
    // and gets Monday, which is what that row expects.
    if (w[0] == u"saw")
        book.sawKey(w[1], key,
                    book.find(w[1]) && book.find(w[1])->lastSeen.isValid() ? Tuesday : Monday);
    else if (w[0] == u"pin")
        book.pin(w[1], key, PinSource::Person);
    else if (w[0] == u"unpin")
        (void)book.unpin(w[1]);
    else if (w[0] == u"forget")
        (void)book.forget(w[1]);
    else
        QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
}

} // namespace

// The key book: what each address last signed with, its pin, the key to encrypt to.
class TestKeyBook : public QObject {
    Q_OBJECT
private slots:
    void knownKey_data()
    {
        // Empty strings and an invalid QDateTime in a row mean "not recorded"; `known` says
        // whether find returns an entry at all.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("lookup");
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<QDateTime>("lastSeen");
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<QString>("encryptTo");

        QTest::newRow("nothing known")
            << QStringList{} << "anna@example.test" << false << "" << QDateTime() << ""
            << "";
        QTest::newRow("seen once: never encrypted to")
            << QStringList{"saw anna@example.test A"} << "anna@example.test" << true << KeyA
            << Monday << ""
            << "";
        QTest::newRow("seen, looked up in capitals")
            << QStringList{"saw anna@example.test A"} << "Anna@Example.TEST" << true << KeyA
            << Monday << ""
            << "";
        QTest::newRow("seen in capitals, lowercase fingerprint")
            << QStringList{"saw ANNA@example.test " + KeyA.toLower()} << "anna@example.test" << true
            << KeyA << Monday << ""
            << "";
        QTest::newRow("seen with a new key")
            << QStringList{"saw anna@example.test A", "saw anna@example.test B"}
            << "anna@example.test" << true << KeyB << Tuesday << ""
            << "";
        // After an unpin the sighting stays but encryptionKey becomes empty, so across these rows
        // encryptTo always equals the pin.
        QTest::newRow("pinned, then unpinned: nothing to encrypt to")
            << QStringList{"saw anna@example.test A", "pin anna@example.test A",
                           "unpin anna@example.test"}
            << "anna@example.test" << true << KeyA << Monday << ""
            << "";
        QTest::newRow("pinned, never seen")
            << QStringList{"pin anna@example.test A"} << "anna@example.test" << true << ""
            << QDateTime() << KeyA << KeyA;
        QTest::newRow("pinned, then seen with another key: the pin wins")
            << QStringList{"pin anna@example.test A", "saw anna@example.test B"}
            << "anna@example.test" << true << KeyB << Monday << KeyA << KeyA;
        // Pinning changes neither fingerprint nor lastSeen; B and Monday from the sighting remain
        // next to pin A.
        QTest::newRow("seen, then pinned: the sighting stays")
            << QStringList{"saw anna@example.test B", "pin ANNA@example.test A"}
            << "anna@example.test" << true << KeyB << Monday << KeyA << KeyA;
        // Forget matches the address without regard to case and removes the sighting along with
        // the pin.
        QTest::newRow("forgotten")
            << QStringList{"saw anna@example.test A", "pin anna@example.test A",
                           "forget Anna@Example.test"}
            << "anna@example.test" << false << "" << QDateTime() << ""
            << "";
        QTest::newRow("another address") << QStringList{"saw ben@example.test A"}
                                         << "anna@example.test" << false << "" << QDateTime() << ""
                                         << "";
    }
    void knownKey()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, lookup);
        QFETCH(bool, known);
        QFETCH(QString, fingerprint);
        QFETCH(QDateTime, lastSeen);
        QFETCH(QString, pinned);
        QFETCH(QString, encryptTo);

        QTemporaryDir dir;
        {
            // The book lives only inside this block, so it is destroyed, and its file written,
            // before the second book below opens the same path.
            KeyBook book(keyBookPath(dir.path()));
            for (const QString &step : steps)
                apply(book, step);
        }
        KeyBook book(keyBookPath(dir.path())); // what was written, read again
        const std::optional<KnownKey> k = book.find(lookup);
        QCOMPARE(k.has_value(), known);
        // Checked before the early return, so an unknown address must also give an empty
        // encryption key.
        QCOMPARE(book.encryptionKey(lookup), encryptTo);
        if (!k)
            return;
        // The address is stored in lowercase, whatever case it was seen, pinned or looked up in.
        QCOMPARE(k->address, lookup.toLower());
        QCOMPARE(k->fingerprint, fingerprint);
        QCOMPARE(k->lastSeen, lastSeen);
        // Only a valid time is required to be UTC; for an invalid one the comparison is with
        // itself and always passes.
        QCOMPARE(k->lastSeen.timeSpec(), lastSeen.isValid() ? Qt::UTC : k->lastSeen.timeSpec());
        QCOMPARE(k->pinned, pinned);
    }

    void forgetAndAll()
    {
        QTemporaryDir dir;
        KeyBook book(keyBookPath(dir.path()));
        book.sawKey("Cara@example.test", KeyA, Monday);
        book.sawKey("anna@example.test", KeyB, Monday);
        book.pin("ben@example.test", KeyA, PinSource::Person);
        QStringList addresses;
        // all() lists entries sorted by their lowercased address, including "ben", which was only
        // pinned and never seen.
        for (const KnownKey &k : book.all())
            addresses.append(k.address);
        QCOMPARE(addresses,
                 (QStringList{"anna@example.test", "ben@example.test", "cara@example.test"}));
        // The first forget reports true; the second, now with nothing left to remove, reports
        // false and changes nothing.
        QVERIFY(book.forget("CARA@example.test"));
        QVERIFY(!book.forget("cara@example.test"));
        QCOMPARE(book.all().size(), 2);
    }

    // Where a pin came from survives a reopening; a book written before sources were kept reads
    // its pins as Earlier, so that the person is asked about them once.
    void pinSources()
    {
        QTemporaryDir dir;
        {
            // Writes a book by hand with a table lacking any pin-source column; the Database
            // closes at the end of the block, before KeyBook opens the file.
            Database old(keyBookPath(dir.path()), Database::OpenMode::CreateIfMissing);
            old.exec("CREATE TABLE keys (address TEXT PRIMARY KEY, fingerprint TEXT,"
                     " last_seen INTEGER, pinned TEXT)");
            old.exec("INSERT INTO keys (address, pinned) VALUES ('old@example.test', '" +
                     KeyA.toUtf8() + "')");
        }
        {
            KeyBook book(keyBookPath(dir.path()));
            book.pin("receipt@example.test", KeyA, PinSource::Receipt);
            book.pin("checked@example.test", KeyB, PinSource::Verified);
        }
        KeyBook book(keyBookPath(dir.path()));
        QCOMPARE(book.find("old@example.test")->pinned, KeyA);
        QCOMPARE(book.find("old@example.test")->pinSource, PinSource::Earlier);
        QCOMPARE(book.find("receipt@example.test")->pinSource, PinSource::Receipt);
        QCOMPARE(book.find("checked@example.test")->pinSource, PinSource::Verified);
        // Every source's name must map back to the same source.
        for (const PinSource source :
             {PinSource::Earlier, PinSource::Receipt, PinSource::Person, PinSource::Verified})
            QCOMPARE(pinSourceNamed(pinSourceName(source)), source);
        // A name that no source has gives an empty result.
        QVERIFY(!pinSourceNamed("trusted"));
    }

    // The strangers' keys a cap drops: unpinned ones only, oldest first, beyond the newest kept.
    void unpinnedBeyond()
    {
        QTemporaryDir dir;
        KeyBook book(keyBookPath(dir.path()));
        book.sawKey("old@example.test", KeyA, Monday);
        book.sawKey("new@example.test", KeyB, Tuesday);
        book.sawKey("mid@example.test", KeyA, Monday.addSecs(3600));
        // The pinned entry is the oldest of all, yet must never be listed, since only unpinned
        // keys are dropped.
        book.sawKey("pinned@example.test", KeyA, QDateTime(QDate(2020, 1, 1), QTime(), Qt::UTC));
        book.pin("pinned@example.test", KeyA, PinSource::Receipt);
        auto addresses = [&](int keep) {
            QStringList found;
            for (const KnownKey &k : book.unpinnedBeyond(keep))
                found << k.address;
            return found;
        };
        // Three unpinned entries, ordered old (Monday), mid (Monday plus an hour), new (Tuesday):
        // keeping 3 drops none, keeping 1 keeps new and drops old then mid, keeping 0 drops all
        // three oldest first.
        QCOMPARE(addresses(3), QStringList());
        QCOMPARE(addresses(1), (QStringList{"old@example.test", "mid@example.test"}));
        QCOMPARE(addresses(0),
                 (QStringList{"old@example.test", "mid@example.test", "new@example.test"}));
    }

    void aFileThatIsNotABookFails()
    {
        QTemporaryDir dir;
        QFile file(keyBookPath(dir.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 4096 bytes of 'x' are not a database the key book can open, so constructing one must
        // throw StoreError.
        file.write(QByteArray(4096, 'x'));
        file.close();
        QVERIFY_THROWS_EXCEPTION(StoreError, KeyBook(keyBookPath(dir.path())));
    }

    void paths()
    {
        // Each path is the profile directory joined with a fixed name.
        QCOMPARE(keyBookPath("/p/default"), QString("/p/default/keys.sqlite"));
        QCOMPARE(gnupgHome("/p/default"), QString("/p/default/gnupg"));
        QCOMPARE(keyringHome("/p/default"), QString("/p/default/openpgp"));
    }

    void groupedFingerprint_data()
    {
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<QString>("grouped");
        // Groups of four separated by single spaces; a shorter last group is kept as it is, and an
        // empty fingerprint gives an empty string.
        QTest::newRow("forty digits")
            << KeyA << "AAAA 1111 BBBB 2222 CCCC 3333 DDDD 4444 EEEE 5555";
        QTest::newRow("a short last group") << "ABCDEF"
                                            << "ABCD EF";
        QTest::newRow("empty") << ""
                               << "";
    }
    void groupedFingerprint()
    {
        QFETCH(QString, fingerprint);
        QFETCH(QString, grouped);
        QCOMPARE(crypto::groupedFingerprint(fingerprint), grouped);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestKeyBook)
#include "tst_keybook.moc"
