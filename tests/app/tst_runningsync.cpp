#include "app/Main.h"
#include "mailstore/com/Session.h"
#include "mailstore/crypto/PgpMime.h"
#include "mailstore/transport/Mime.h"
#include "messaging/Loader.h"
#include "support/TestProfile.h"
#include "support/ToolRunner.h"
#include "tree/DruTree.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

using namespace mailstore;

// The running program on both sides of one post office: a change in anna's shared calendar
// leaves as an update e-mail that independent zip tools open, and ben's program takes it in,
// accepts the share and imports the item.
class TestRunningSync : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QStringList m_messages;

    static QTreeWidgetItem *node(QTreeWidget &tree, const QString &name)
    {
        for (QTreeWidgetItemIterator it(&tree); *it; ++it)
            if ((*it)->parent() && NodeData(**it).Subject == name)
                return *it;
        return nullptr;
    }
    static void mailstore(const QString &profile, const QStringList &args)
    {
        const tools::Result r =
            tools::run(MAILSTORE_PROGRAM, QStringList{"--profile", profile} + args);
        QVERIFY2(r.exitCode == 0, r.err.constData());
    }
    // Lets a timer that is due run now, after checking how it was set.
    static void fire(QTimer &timer, int interval)
    {
        QVERIFY(timer.isActive());
        QCOMPARE(timer.interval(), interval);
        timer.setInterval(0);
    }

    std::optional<ScopedSubstitute<Dialogs::Answerer>> m_person;

private slots:
    void initTestCase()
    {
        // The person reads every message and says Yes to every question.
        m_person.emplace(Dialogs::standingAnswerer(), [this](DialogKind kind, const QString &text) {
            if (kind == DialogKind::Message || kind == DialogKind::Question)
                m_messages << text;
            return std::optional<DialogAnswer>(DialogAnswer{kind == DialogKind::Question, {}, {}});
        });
    }
    void cleanupTestCase() { m_person.reset(); }

    void changeTravelsToTheOtherComputer()
    {
        // Two computers: each has a home of its own.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath("anna-data")));
        const Profile anna = useTestProfile(m_dir, "anna", Offline::No, 3600);
        QString dir;
        {
            TMainForm form(TMainForm::Show::TrayOnly);
            QVERIFY(!form.failed());
            form.FoldersVST().setCurrentItem(node(form.FoldersVST(), "Calendar"));
            Dialogs::setNextAnswer(DialogKind::Input,
                                   {true, QStringLiteral("ben@example.test"), {}});
            form.AddButtonClick();
            dir = GetMD5(NodeData(*form.FoldersVST().currentItem()).EntryID);

            // Another program writes into the shared folder; the store event exports it.
            mailstore(anna.directory, {"add", "--folder", "Personal Folders/Calendar", "--class",
                                       "IPM.Appointment", "--subject", "Dentist"});
            QTRY_COMPARE_WITH_TIMEOUT(QDir(form.OutboxDir + dir).entryList({"*.msg"}).size(), 1,
                                      10000);
            QVERIFY(form.zTimer.isActive());
            fire(form.zTimer, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(
                QDir(m_dir.filePath("po/ben@example.test/new")).entryList(QDir::Files).size(), 2,
                10000);
            QVERIFY(!QFileInfo::exists(form.OutboxDir + dir));
        }

        // The e-mail as it travels: the part list and the one part, which the zip tools open.
        // Two e-mails: the update e-mail and the share token that ben gets alone.
        const QString drop = m_dir.filePath("po/ben@example.test/new");
        QString update;
        for (const QString &name : QDir(drop).entryList(QDir::Files)) {
            QFile file(drop + u'/' + name);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("Quorvel Update Email"))
                update = file.fileName();
        }
        QFile raw(update);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        // Signed, with anna's key in its Autocrypt header; not encrypted, as ben's key is not
        // known to her yet. A reader that knows no key checks it from the header alone.
        const QByteArray wire = raw.readAll();
        QVERIFY(wire.contains("multipart/signed"));
        QVERIFY(!wire.contains("multipart/encrypted"));
        QTemporaryDir readerHome;
        crypto::Keyring reader(readerHome.filePath("gnupg"));
        const crypto::Opened opened = crypto::open(reader, wire);
        QVERIFY2(!opened.signerFingerprint.isEmpty(), qPrintable(opened.problem));
        QCOMPARE(opened.autocryptFingerprint, opened.signerFingerprint);
        QCOMPARE(opened.signerAddress, QStringLiteral("anna@example.test"));
        const QString annaKey = opened.signerFingerprint;
        const Mime::Received mail = Mime::parse(opened.message, QDateTime::currentDateTime());
        QCOMPARE(mail.message.subject, QStringLiteral("Quorvel Update Email"));
        QCOMPARE(mail.message.attachments.size(), 2);
        QCOMPARE(mail.message.attachments.at(0).fileName, dir + ".txt");
        QCOMPARE(mail.message.attachments.at(1).fileName, dir + ".zip");
        QTemporaryDir parts;
        QFile zip(parts.filePath(dir + ".zip"));
        QVERIFY(zip.open(QIODevice::WriteOnly));
        zip.write(mail.message.attachments.at(1).data);
        zip.close();
        const tools::Result seven = tools::run("7z", {"t", dir + ".zip"}, parts.path());
        QVERIFY2(seven.exitCode == 0, seven.out.constData());
        const tools::Result unzip = tools::run("unzip", {"-t", dir + ".zip"}, parts.path());
        QVERIFY2(unzip.exitCode == 0 && unzip.out.contains(dir.toLatin1() + "/info.xml"),
                 unzip.out.constData());

        // Ben's program picks it up, asks, and files the item into the calendar he chose.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath("ben-data")));
        const Profile ben = useTestProfile(m_dir, "ben", Offline::No, 3600);
        Dialogs::setNextAnswer(DialogKind::FolderPicker,
                               {true, QStringLiteral("Personal Folders/Calendar"), {}});
        m_messages.clear();
        TMainForm form(TMainForm::Show::TrayOnly);
        QVERIFY(!form.failed());
        // Whether the store event or the poll brings it in, it arrives.
        fire(form.zTimerSup, 20000);
        auto store = Store::open(ben.storePaths().first());
        const qint64 calendar = store->defaultFolder(olFolderCalendar)->id;
        QTRY_COMPARE_WITH_TIMEOUT(store->list(calendar).size(), 1, 15000);
        QCOMPARE(store->list(calendar).first().subject, QStringLiteral("Dentist"));
        QVERIFY(m_messages.contains(
            "anna@example.test would like to share Calendar folder with you.\r\nIts e-mails are "
            "signed with the key " +
            crypto::groupedFingerprint(annaKey) + ".\r\nDo you accept?"));
        QCOMPARE(form.RSession->PinnedKey(QStringLiteral("anna@example.test")), annaKey);
        // The receipt carries ben's key back to anna, encrypted to her and signed by him.
        const QDir annaDrop(m_dir.filePath("po/anna@example.test/new"));
        QTRY_COMPARE_WITH_TIMEOUT(annaDrop.entryList(QDir::Files).size(), 1, 10000);
        QFile receipt(annaDrop.filePath(annaDrop.entryList(QDir::Files).first()));
        QVERIFY(receipt.open(QIODevice::ReadOnly));
        const QByteArray receiptWire = receipt.readAll();
        QVERIFY(receiptWire.contains("multipart/encrypted"));
        QVERIFY(receiptWire.contains("Autocrypt: addr=ben@example.test"));
        QVERIFY(form.MonitoredFolders.contains(store->folderEntryId(calendar)));
        QVERIFY(store->list(store->defaultFolder(olFolderInbox)->id).isEmpty());
    }
};

QTEST_MAIN(TestRunningSync)
#include "tst_runningsync.moc"
