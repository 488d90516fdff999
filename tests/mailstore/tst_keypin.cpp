// `mailstore keys export` and `mailstore keys pin ADDRESS FILE`: a key that a person checked
// another way than by mail is pinned only when the file is exactly one usable public key for
// the address; everything else is refused with its reason, and nothing is imported or pinned.

#include "mailstore/crypto/KeyBook.h"
#include "mailstore/crypto/Keyring.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Result of one child process; exitCode stays -1 when the process timed out or did not exit
// normally.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Waits up to two minutes; on timeout the process is killed and reaped before returning, and err
// says so.
Run run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Runs the mailstore program built with the tests against one profile directory, passed before the
// command's own arguments.
Run command(const QString &profile, const QStringList &args)
{
    return run(QStringLiteral(MAILSTORE_PROGRAM), QStringList{"--profile", profile} + args);
}

// gpg on its own home with batch mode and loopback pinentry with an empty passphrase, so it never
// waits for a prompt.
Run gpg(const QString &home, const QStringList &args)
{
    return run(QStringLiteral("gpg"), QStringList{"--homedir", home, "--batch", "--pinentry-mode",
                                                  "loopback", "--passphrase", ""} +
                                          args);
}

} // namespace

class TestKeyPin : public QObject {
    Q_OBJECT
private:
    // Shared by every test in the class: the three profiles, a common post office directory and
    // the key files written by keyFile all live here until the class is done.
    QTemporaryDir m_dir;
    QString m_anna, m_ben, m_cy;
    QString m_benKey; // fingerprint
    QByteArray m_benPublic, m_cyPublic;

    QString profile(const char *who) const { return m_dir.filePath(QLatin1String(who)); }
    // Writes data to a file named `name` in the shared directory and returns the path even if the
    // write failed, so a later step sees the failure instead.
    QString keyFile(const QString &name, const QByteArray &data) const
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(data);
        return path;
    }
    // The pin anna's profile holds for `address`, with its source; empty when none.
    QString pinOf(const QString &address) const
    {
        // A new KeyBook on each call, so it reads what the last command wrote to anna's profile.
        mailstore::crypto::KeyBook book(mailstore::crypto::keyBookPath(m_anna));
        const auto known = book.find(address);
        if (!known || known->pinned.isEmpty())
            return {};
        return known->pinned + u' ' + mailstore::crypto::pinSourceName(known->pinSource);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_anna = profile("anna");
        m_ben = profile("ben");
        m_cy = profile("cy");
        // All three profiles share the post office "po" in the shared directory.
        for (const auto &[dir, address] :
             {std::pair{m_anna, "anna@example.test"}, std::pair{m_ben, "ben@example.test"},
              std::pair{m_cy, "cy@example.test"}}) {
            const Run r =
                command(dir, {"init", "--address", address, "--post-office", m_dir.filePath("po")});
            QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        }
        const Run ben = command(m_ben, {"keys", "export"});
        QCOMPARE(ben.exitCode, 0);
        m_benPublic = ben.out.toLatin1();
        m_cyPublic = command(m_cy, {"keys", "export"}).out.toLatin1();
        const Run keys = command(m_ben, {"keys"});
        // Takes the third tab-separated field of the first line of `keys` output, which holds
        // ben's fingerprint in groups, and removes the spaces; the check below needs all 40
        // characters.
        m_benKey = keys.out.section(u'\t', 2, 2).section(u'\n', 0, 0).remove(u' ');
        QCOMPARE(m_benKey.size(), 40);
    }

    // What export prints is an armored public key, nothing secret, that gpg takes as it is.
    void exportIsAnArmoredPublicKey()
    {
        QVERIFY(m_benPublic.startsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
        QVERIFY(m_benPublic.trimmed().endsWith("-----END PGP PUBLIC KEY BLOCK-----"));
        QVERIFY(!m_benPublic.contains("PRIVATE"));
        QTemporaryDir scratch;
        const Run imported = gpg(scratch.path(), {"--import", keyFile("ben.asc", m_benPublic)});
        QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));
        const Run listed = gpg(scratch.path(), {"--with-colons", "--list-keys"});
        QVERIFY2(listed.out.contains(m_benKey), qPrintable(listed.out));
        QVERIFY(listed.out.contains("ben@example.test"));
        QVERIFY(gpg(scratch.path(), {"--with-colons", "--list-secret-keys"}).out.isEmpty());
    }

    void pinFromFile_data()
    {
        QTest::addColumn<QString>("file"); // a name below; built in the test
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("reason"); // a part of stderr; empty: none
        QTest::addColumn<QString>("pin");    // anna's pin for the address afterwards

        const QString refused = "does not hold exactly one usable public key";
        QTest::newRow("a secret key, armored") << "secret.asc"
                                               << "ben@example.test" << 1 << "holds a secret key"
                                               << "";
        QTest::newRow("a secret key, binary") << "secret.gpg"
                                              << "ben@example.test" << 1 << refused << "";
        QTest::newRow("two keys") << "two.asc"
                                  << "ben@example.test" << 1 << refused << "";
        QTest::newRow("a key for another address") << "cy.asc"
                                                   << "ben@example.test" << 1 << refused << "";
        QTest::newRow("garbage") << "garbage.asc"
                                 << "ben@example.test" << 1 << refused << "";
        QTest::newRow("an empty file") << "empty.asc"
                                       << "ben@example.test" << 1 << refused << "";
        QTest::newRow("no such file") << "missing.asc"
                                      << "ben@example.test" << 1 << "Cannot read the key file"
                                      << "";
        QTest::newRow("a file too large for a key")
            << "huge.asc"
            << "ben@example.test" << 1 << "larger than a public key"
            << "";
        QTest::newRow("not an address") << "ben.asc"
                                        << "ben" << 1 << "not an e-mail address"
                                        << "";
        QTest::newRow("the right key: pinned as checked by a person")
            << "ben.asc"
            << "ben@example.test" << 0 << ""
            << "{ben} verified";
        QTest::newRow("the right key, the address in capitals") << "ben.asc"
                                                                << "Ben@Example.TEST" << 0 << ""
                                                                << "{ben} verified";
    }
    void pinFromFile()
    {
        QFETCH(QString, file);
        QFETCH(QString, address);
        QFETCH(int, exitCode);
        QFETCH(QString, reason);
        QFETCH(QString, pin);

        // Every row starts from no pin for ben.
        (void)command(m_anna, {"keys", "forget", "ben@example.test"});
        QCOMPARE(pinOf("ben@example.test"), QString());

        QByteArray data;
        // Ben's secret key as his keyring keeps it, and armored as gpg writes it.
        QFile secretRing(m_ben + "/openpgp/secring.gpg");
        const QByteArray secretBinary =
            secretRing.open(QIODevice::ReadOnly) ? secretRing.readAll() : QByteArray();
        if (file == "secret.asc") {
            QTemporaryDir scratch;
            if (gpg(scratch.path(), {"--import", keyFile("s.gpg", secretBinary)}).exitCode == 0)
                data = gpg(scratch.path(), {"--armor", "--export-secret-keys", m_benKey})
                           .out.toLatin1();
            // Stops the gpg-agent that gpg started for the scratch home, since that home is
            // deleted when scratch goes out of scope.
            QProcess::execute("gpgconf", {"--homedir", scratch.path(), "--kill", "gpg-agent"});
        } else if (file == "secret.gpg")
            data = secretBinary;
        else if (file == "two.asc")
            data = m_benPublic + m_cyPublic;
        else if (file == "cy.asc")
            data = m_cyPublic;
        else if (file == "garbage.asc")
            data = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n-----END PGP PUBLIC "
                   "KEY BLOCK-----\n";
        else if (file == "huge.asc")
            data = m_benPublic + QByteArray(300 * 1024, '\n');
        else if (file == "ben.asc")
            data = m_benPublic;
        // A secret row with empty data would only test the empty-file case again, so its data must
        // have been built.
        if (file.startsWith("secret"))
            QVERIFY(!data.isEmpty());
        // For "missing.asc" no file is written, so the command is given a path that does not
        // exist.
        const QString path = file == "missing.asc" ? m_dir.filePath(file) : keyFile(file, data);

        const Run r = command(m_anna, {"keys", "pin", address, path});
        QVERIFY2(r.exitCode == exitCode, qPrintable(r.err));
        if (reason.isEmpty()) {
            QCOMPARE(r.err, QString());
            // The expected line is built from the printed grouped fingerprint with its first four
            // characters replaced by ben's; the line after then checks that the whole field,
            // without spaces, is ben's key. The address is expected in lowercase even for the row
            // that gave it in capitals.
            QCOMPARE(r.out, QString("ben@example.test\t%1\tverified\n")
                                .arg(m_benKey.left(4) + r.out.section(u'\t', 1, 1).mid(4)));
            QCOMPARE(r.out.section(u'\t', 1, 1).remove(u' '), m_benKey);
        } else {
            QVERIFY2(r.err.contains(reason), qPrintable(r.err));
            QCOMPARE(r.out, QString());
        }
        // `{ben}` in the expected pin stands for ben's fingerprint, which is only known once
        // initTestCase has run.
        QCOMPARE(pinOf("ben@example.test"), QString(pin).replace("{ben}", m_benKey));
        // Nothing secret ever reaches anna's home, and cy's key came in only if pinned to cy.
        mailstore::crypto::Keyring annas(mailstore::crypto::keyringHome(m_anna));
        // No row, even those with ben's secret key, may leave a key of ben's own in anna's
        // keyring.
        QCOMPARE(annas.ownKey("ben@example.test"), QString());
        // keyIn gets a 40-character fingerprint for cy's public block, and identify must not
        // recognise it in anna's keyring after any row.
        const QString cyKey = annas.keyIn(m_cyPublic, "cy@example.test");
        QCOMPARE(cyKey.size(), 40);
        QVERIFY(!annas.identify(cyKey));
    }

    // A refused file leaves an earlier pin as it was.
    void aRefusalKeepsTheEarlierPin()
    {
        (void)command(m_anna, {"keys", "forget", "ben@example.test"});
        // Pins ben's real key first, so there is a verified pin for the refused file to leave
        // alone.
        QCOMPARE(
            command(m_anna, {"keys", "pin", "ben@example.test", keyFile("ben.asc", m_benPublic)})
                .exitCode,
            0);
        const Run r =
            command(m_anna, {"keys", "pin", "ben@example.test", keyFile("cy.asc", m_cyPublic)});
        // Cy's key is not a key for ben's address, so the pin is refused with exit code 1 and
        // ben's pin and its "verified" source stay as they were.
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(pinOf("ben@example.test"), m_benKey + " verified");
    }
};

// Runs the tests without a GUI application object; every check goes through the command-line
// program, gpg or files on disk.
QTEST_GUILESS_MAIN(TestKeyPin)
#include "tst_keypin.moc"
