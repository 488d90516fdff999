/*
 * Exercises ProcessUpdateEmail on update e-mails, each made of a part-list .txt attachment plus
 * zip parts, when they are malformed, lie about their sender or meet links planted in the inbox
 * work directory. For every case the test checks the fate set out in Outcome, and also checks that
 * nothing outside InboxDir changed apart from the mail store and the settings files. One
 * TestSyncForm is built in initTestCase inside a temporary directory: D is mapped to the calendar
 * folder, Anna is shared in as a reader and her key is pinned, and m_item holds the bytes of a
 * real saved item used as package content. Each test snapshots the test folder, counts calendar
 * items, receives an e-mail, processes it, then compares the snapshot, the count, what InboxDir
 * still holds and the raised messages. init and cleanup reset the size limit, the messages and
 * InboxDir, so data rows cannot affect one another.
 */
#include "diagnostics/DruDebug.h"
#include "incoming/PackageCheck.h"
#include "incoming/Reception.h"
#include "incoming/Sweep.h"
#include "mailstore/core/MessageFile.h"
#include "outgoing/Export.h"
#include "package/Package.h"
#include "platform/NoFollow.h"
#include "platform/zip/SplitZip.h"
#include "support/CraftedZip.h"
#include "support/Delivery.h"
#include "support/RaisedMessages.h"

#include <QDirIterator>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

using Attachments = QList<std::pair<QString, QByteArray>>;

// What becomes of an e-mail in the table.
enum class Outcome {
    Imported,  // its package is imported and nothing of it stays
    Refused,   // marked, deleted, logged; nothing of its package stays
    Kept,      // its parts do not fit together: logged, and they wait for the next e-mail
    LeftAlone, // not from the transport: not touched, logged
};
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(Delivered)

using namespace crafted;

// Update e-mails from strangers: every malformed or lying e-mail is refused whole. Nothing
// outside the inbox work directory is written or removed, nothing is imported, its files are
// cleaned away (or, for parts that merely do not fit together, kept for the next e-mail), the
// error log says why, and the program goes on.
class TestHostileMail : public QObject {
    Q_OBJECT
private:
    // Root of everything the test writes; snapshot walks all of it.
    QTemporaryDir m_dir;
    std::unique_ptr<TestSyncForm> m_form;
    QByteArray m_item; // a real item file
    RaisedMessages m_raised;
    // Counter behind freshItem; it only grows.
    int m_serial = 0;

    // An item name no earlier package used, so that its item is created anew.
    QByteArray freshItem()
    {
        // The number is padded to 32 characters with '0' and then every '0' becomes 'A'. Example:
        // 1 gives 31 'A's then "1", and 10 gives 30 'A's then "1A". A different counter value
        // always gives a different name.
        return QByteArray::number(++m_serial).rightJustified(32, '0').replace('0', 'A');
    }

    // extra goes after the XML declaration and before the root element; the DOCTYPE row uses it.
    static QByteArray info(const QString &user, const QByteArray &extra = {})
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + extra + "<Info><User>" +
               user.toUtf8() +
               "</User><FolderName>Calendar</FolderName><DefaultItemType>1</DefaultItemType></"
               "Info>\n";
    }
    // info.xml naming Anna plus one item file under DB, then any extra entries. item can be
    // changed so that a row creates a new calendar item.
    QList<CraftedEntry> package(const QList<CraftedEntry> &more = {},
                                const QByteArray &item = Item) const
    {
        return QList<CraftedEntry>{{DB + "/info.xml", info(Anna)},
                                   {DB + '/' + item + ".msg", m_item}} +
               more;
    }
    static QString name(const char *suffix) { return D + QLatin1String(suffix); }
    // The two-attachment form of a package in one part: a list naming DB.zip, and that zip as the
    // final part.
    static Attachments single(const QByteArray &zip, const QByteArray &list = DB + ".zip\r\n")
    {
        return {{name(".txt"), list}, {name(".zip"), zip}};
    }
    // Everything below the test's folder but the inbox work directory, the mail store and the
    // settings files an import writes, with sizes and times.
    QStringList snapshot() const
    {
        QStringList all;
        QDirIterator it(m_dir.path(),
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo f = it.nextFileInfo();
            const QString path = f.absoluteFilePath();
            // Appending '/' lets InboxDir itself match as well as everything below it; InboxDir
            // ends in '/', as the mid() in inboxEntries and the InboxDir + at joins rely on.
            if ((path + u'/').startsWith(m_form->InboxDir) ||
                path.startsWith(m_form->profile().directory) || path == m_form->zEXML.fileName() ||
                path == m_form->aXMLStorage.fileName())
                continue;
            // A directory's time changes with the settings files replaced in it.
            all << (f.isDir() && !f.isSymLink()
                        ? path
                        : path + u' ' + QString::number(f.size()) + u' ' +
                              QString::number(f.lastModified().toMSecsSinceEpoch()));
        }
        // Sorted, so the order of the walk does not affect the comparison.
        all.sort();
        return all;
    }
    // What InboxDir holds, bookkeeping included.
    QStringList inboxEntries() const
    {
        QStringList all;
        QDirIterator it(m_form->InboxDir,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo f = it.nextFileInfo();
            // Only files and links count. Empty directories left behind are not reported, but a
            // link to a directory is.
            if (!f.isDir() || f.isSymLink())
                all << f.absoluteFilePath().mid(m_form->InboxDir.size());
        }
        all.sort();
        return all;
    }
    int calendarCount() const { return m_form->folder(olFolderCalendar)->Items()->Count(); }
    bool exists(const QString &entryId) const
    {
        // GetMessageFromID throws Exception when the id names no message.
        try {
            (void)m_form->RSession->GetMessageFromID(entryId);
            return true;
        } catch (const Exception &) {
            return false;
        }
    }
    void verifyLogged(const QString &reason) const
    {
        // An empty reason would match any message, so it is rejected; Imported rows carry "" but
        // refused never checks them.
        QVERIFY(!reason.isEmpty());
        QVERIFY2(
            std::any_of(m_raised.begin(), m_raised.end(),
                        [&reason](const QString &m) { return m.contains(reason); }),
            qPrintable(QStringLiteral("\"%1\" not among:\n%2").arg(reason, m_raised.join(u'\n'))));
    }

private slots:
    void initTestCase()
    {
        m_form = makeSyncForm(m_dir, QStringLiteral("ben"));
        // The export map's save one second after an import would fall between two snapshots or
        // not, as the machine's speed has it; what the mail touches is what these tests compare.
        m_form->zEXML.autoSaveTimer().setInterval(std::chrono::hours(24));
        // D is mapped to the calendar, and Anna is recorded as a reader of it, so her packages for
        // D are accepted.
        const QString calendar = m_form->folder(olFolderCalendar)->EntryID();
        m_form->exportMap.mapFolder(D, calendar, m_form->folder(olFolderCalendar)->StoreID());
        SharingSettings(m_form->aFormStorage)
            .save(calendar, QStringLiteral("Folder Settings - Calendar"), {reader(Anna)});
        // Anna's key is known here, as after any accepted share.
        m_form->RSession->PinKey(Anna, testKeyOf(Anna), PinnedByPerson);
        // A task is saved as .msg to get real item-file bytes, and the file is deleted once it has
        // been read.
        const ComPtr<IRDOMail> item =
            m_form->addItem(olFolderTasks, QStringLiteral("IPM.Task"), QStringLiteral("Smuggled"));
        const QString path = m_dir.filePath(QStringLiteral("item.msg"));
        item->SaveAs(path, olMSG);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_item = file.readAll();
        file.remove();
        // outside.txt and outside-dir are the targets of planted links; snapshot records their
        // sizes and times, so any write through a link shows up.
        writeFile(m_dir.filePath(QStringLiteral("outside.txt")), "keep me");
        QDir().mkpath(m_dir.filePath(QStringLiteral("outside-dir")));
        writeFile(m_dir.filePath(QStringLiteral("outside-dir/precious.msg")), "keep me too");
    }
    void init()
    {
        m_raised.clear();
        // Cleared before every test, so a refused row's limit cannot reach the next row.
        m_form->aFormStorage.deleteValue(u"PackageSizeLimit");
    }
    void cleanup()
    {
        // Removes each top-level entry, links and bookkeeping included, so every row starts with
        // an empty InboxDir.
        for (const QString &entry :
             QDir(m_form->InboxDir)
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            removeTree(m_form->InboxDir + entry);
    }

    void refused_data()
    {
        QTest::addColumn<Attachments>("attachments");
        QTest::addColumn<QString>("from");
        QTest::addColumn<Delivered>("delivered");
        QTest::addColumn<qint64>("sizeLimit"); // config.xml "PackageSizeLimit"; 0: not set
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("reason"); // a part of the logged reason
        const QByteArray list = DB + ".zip\r\n";
        auto zip = [](const QList<CraftedEntry> &entries) { return craftZip(entries); };
        // Returns the new row by reference, so the columns can be streamed onto it.
        auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };
        const Delivered mail = Delivered::ByTransport;

        // Control row: an unaltered package must import.
        row("honest package") << single(zip(package())) << Anna << mail << qint64(0)
                              << Outcome::Imported << "";
        // OtherItem makes the item new; the sender address is matched without regard to case.
        row("sender differs only in case")
            << single(zip(package({}, OtherItem))) << "ANNA@Example.Test" << mail << qint64(0)
            << Outcome::Imported << "";

        // Who may send an update e-mail.
        row("not delivered by the transport (an item an import wrote)")
            << single(zip(package())) << "mallory@example.test" << Delivered::Not << qint64(0)
            << Outcome::LeftAlone << "no transport delivered";

        // Exactly the package's own attachments.
        const char *names[] = {"../X.txt", "sub/X.txt", "X\\x.txt", "..", "",      "X\x01.txt",
                               "X..txt",   ".senders",  ".X.txt",   "X",  "x.txt", "X.TXT"};
        // X becomes D and x becomes D in lower case, so "../X.txt" turns into "../" + D + ".txt".
        // Bookkeeping names such as ".senders" are refused too.
        for (const char *bad : names) {
            const QString shown =
                QString::fromLatin1(bad).replace(u'X', D).replace(u'x', D.toLower());
            QTest::newRow(qPrintable(QStringLiteral("part list named \"%1\"")
                                         .arg(QString::fromLatin1(bad).toHtmlEscaped())))
                << Attachments{{shown, list}, {name(".zip"), zip(package())}} << Anna << mail
                << qint64(0) << Outcome::Refused << "not a part list named after a package";
        }
        // Each name puts an invisible format character between D and ".txt".
        for (const auto &[label, character] :
             {std::pair{"bidirectional override", u'\u202E'},
              std::pair{"line separator", u'\u2028'}, std::pair{"byte-order mark", u'\uFEFF'}})
            QTest::newRow(
                qPrintable(QStringLiteral("part list name with a %1").arg(QLatin1String(label))))
                << Attachments{{D + QChar(character) + QStringLiteral(".txt"), list},
                               {name(".zip"), zip(package())}}
                << Anna << mail << qint64(0) << Outcome::Refused
                << "not a part list named after a package";
        // 296 'A's plus ".txt" makes 300 characters.
        row("part list name of 300 bytes")
            << Attachments{{QString(296, u'A') + QStringLiteral(".txt"), list},
                           {name(".zip"), zip(package())}}
            << Anna << mail << qint64(0) << Outcome::Refused
            << "not a part list named after a package";
        row("a third attachment") << single(zip(package())) + Attachments{{name(".z01"), "more"}}
                                  << Anna << mail << qint64(0) << Outcome::Refused
                                  << "carries 3 attachment";
        row("the part list alone") << Attachments{{name(".txt"), list}} << Anna << mail << qint64(0)
                                   << Outcome::Refused << "carries 1 attachment";
        row("part not named by its list")
            << Attachments{{name(".txt"), list}, {name(".z01"), zip(package())}} << Anna << mail
            << qint64(0) << Outcome::Refused << "does not name its part";
        // The attachment is named D with no extension, and the list names DB with no extension.
        row("part named exactly like the package")
            << Attachments{{name(".txt"), DB + "\r\n"}, {D, zip(package())}} << Anna << mail
            << qint64(0) << Outcome::Refused << "not one of its parts";
        row("part named like the part list")
            << Attachments{{name(".txt"), DB + ".txt\r\n"}, {name(".txt"), "x"}} << Anna << mail
            << qint64(0) << Outcome::Refused << "not one of its parts";
        // A valid line followed by one that leaves the directory; a single bad line refuses the
        // e-mail.
        row("list line climbs out")
            << single(zip(package()), list + "../../escape.zip\r\n") << Anna << mail << qint64(0)
            << Outcome::Refused << "not one of its parts";
        row("list line absolute") << single(zip(package()), "/etc/passwd\r\n" + list) << Anna
                                  << mail << qint64(0) << Outcome::Refused
                                  << "not one of its parts";
        // The list and the attachment agree with each other but name another package, and the
        // e-mail is still refused.
        row("list names another package")
            << Attachments{{name(".txt"), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF.zip\r\n"},
                           {QStringLiteral("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF.zip"), zip(package())}}
            << Anna << mail << qint64(0) << Outcome::Refused << "not one of its parts";
        row("list names two final parts")
            << single(zip(package()), list + DB + ".dat\r\n") << Anna << mail << qint64(0)
            << Outcome::Refused << "two final parts";
        row("empty list") << single(zip(package()), "") << Anna << mail << qint64(0)
                          << Outcome::Refused << "empty";

        // Archive entries by allow-list.
        const std::pair<const char *, QByteArray> entries[] = {
            {"entry outside the package", "OTHER/x.msg"},
            {"entry not an item file", DB + "/other.txt"},
            {"item file below a folder", DB + "/sub/" + Item + ".msg"},
            {"item file in lower case", DB + '/' + Item.toLower() + ".msg"}};
        // Only info.xml and item files directly under DB are allowed, and the item name is
        // compared by case, so lower case is refused.
        for (const auto &[label, entry] : entries)
            row(label) << single(zip(package({{entry, m_item}}))) << Anna << mail << qint64(0)
                       << Outcome::Refused << "neither its info.xml nor an item file";
        row("directory entry") << single(zip(package({{DB + "/sub/", {}}}))) << Anna << mail
                               << qint64(0) << Outcome::Refused << "directory";
        const std::pair<const char *, QByteArray> unsafe[] = {
            {"entry with ..", DB + "/../x.msg"},
            {"absolute entry", "/" + DB + "/x.msg"},
            {"drive letter", "C:/" + DB + "/x.msg"},
            {"backslash", DB + "\\..\\..\\x.msg"}};
        // Each name would resolve outside the package directory, through "..", a root, a drive
        // letter or backslashes.
        for (const auto &[label, entry] : unsafe)
            row(label) << single(zip(package({{entry, m_item}}))) << Anna << mail << qint64(0)
                       << Outcome::Refused << "the name";
        // A link entry aimed at outside.txt; if the link were followed, the snapshot comparison
        // would fail.
        CraftedEntry link{DB + "/" + OtherItem + ".msg", "../../outside.txt"};
        link.symlink = true;
        row("link") << single(zip(package({link}))) << Anna << mail << qint64(0) << Outcome::Refused
                    << "symbolic link";
        // As parts of two archives mixed up look: kept for the next e-mail.
        CraftedEntry elsewhere{DB + "/" + OtherItem + ".msg", {}};
        // The central record points at the data of another entry. This is treated like a mix-up of
        // parts, so the parts are kept rather than refused.
        elsewhere.sameDataAs = 1;
        row("central record pointing at another entry's header")
            << single(zip(package({elsewhere}))) << Anna << mail << qint64(0) << Outcome::Kept
            << "names another file";

        // The sender, before any item file is written.
        row("info.xml with a DOCTYPE")
            << single(zip({{DB + "/info.xml", info(Anna, "<!DOCTYPE Info [<!ENTITY x \"y\">]>\n")},
                           {DB + '/' + Item + ".msg", m_item}}))
            << Anna << mail << qint64(0) << Outcome::Refused << "DOCTYPE";
        // The address differs from the User in info.xml.
        row("sender other than the package says")
            << single(zip(package())) << "mallory@example.test" << mail << qint64(0)
            << Outcome::Refused << "came from \"mallory@example.test\"";
        row("package without info.xml") << single(zip({{DB + '/' + Item + ".msg", m_item}})) << Anna
                                        << mail << qint64(0) << Outcome::Refused << "no info.xml";

        // Budgets.
        row("more than the package size limit")
            << single(zip(package())) << Anna << mail << qint64(1000) << Outcome::Refused
            << "more than the limit of 1000";
        // One byte over MaxItemFile; zerosEntry keeps the archive itself small.
        row("item file over 256 MiB")
            << single(zip(package(
                   {zerosEntry(DB + '/' + OtherItem + ".msg", PackageBudget::MaxItemFile + 1)})))
            << Anna << mail << qint64(0) << Outcome::Refused << "an item file of";

        // Parts that do not fit together wait for the next e-mail.
        CraftedEntry shortSize{DB + '/' + OtherItem + ".msg", m_item};
        // The header claims 10 bytes, fewer than m_item holds, and the mismatch shows up as a CRC
        // failure.
        shortSize.claimedSize = 10;
        row("size in header too small") << single(zip(package({shortSize}))) << Anna << mail
                                        << qint64(0) << Outcome::Kept << "CRC";
        // 4096 incompressible bytes contain no end-of-central-directory record, so nothing can be
        // read from them.
        row("garbage archive") << single(incompressible(4096, 7)) << Anna << mail << qint64(0)
                               << Outcome::Kept << "no end of central directory";
    }
    void refused()
    {
        QFETCH(Attachments, attachments);
        QFETCH(QString, from);
        QFETCH(Delivered, delivered);
        QFETCH(qint64, sizeLimit);
        QFETCH(Outcome, outcome);
        QFETCH(QString, reason);
        // A limit is set only for rows that give one; 0 leaves it unset.
        if (sizeLimit > 0)
            m_form->aFormStorage.writeString(u"PackageSizeLimit", QString::number(sizeLimit));
        const QStringList before = snapshot();
        const int items = calendarCount();

        const QString id = receive(*m_form, from, UpdateEmailSubject, attachments, delivered);
        ProcessUpdateEmail(*m_form, *m_form->RSession->GetMessageFromID(id));

        // Each package holds one item file, so an import adds exactly one calendar item.
        QCOMPARE(calendarCount(), items + (outcome == Outcome::Imported ? 1 : 0));
        QCOMPARE(snapshot(), before);
        // The update e-mail is deleted in every outcome except LeftAlone.
        QCOMPARE(exists(id), outcome == Outcome::LeftAlone);
        const QStringList left = inboxEntries();
        // Kept parts wait in InboxDir for the next e-mail; every other outcome must leave InboxDir
        // empty, bookkeeping included.
        if (outcome == Outcome::Kept) {
            QVERIFY2(left.contains(name(".txt")) && left.contains(name(".zip")),
                     qPrintable(left.join(u' ')));
        } else {
            QVERIFY2(left.isEmpty(), qPrintable(left.join(u' ')));
        }
        if (outcome != Outcome::Imported)
            verifyLogged(reason);
    }

    // A part of another archive of the same package: the parts are kept, not refused, so that
    // the e-mail with the right part still completes the package.
    void plantedPartOfAnotherArchive()
    {
        QTemporaryDir scratch;
        QStringList written[2];
        // Fresh names, so both imported items are new and the count can rise by exactly 2.
        const QByteArray names[2] = {freshItem(), freshItem()};
        for (int k = 0; k < 2; ++k) {
            const QString base = scratch.filePath(QString::number(k));
            QDir().mkpath(base + u'/' + D);
            writeFile(base + u'/' + D + QStringLiteral("/info.xml"), info(Anna));
            writeFile(base + u'/' + D + u'/' + QString::fromLatin1(names[0]) +
                          QStringLiteral(".msg"),
                      m_item);
            // Different seeds (40 and 41) make the two archives differ. At 150000 bytes each, the
            // split gives three parts, as the QCOMPARE below requires.
            const QString blob = writeFile(scratch.filePath(QStringLiteral("blob%1.bin").arg(k)),
                                           incompressible(150000, quint32(40 + k)));
            const ComPtr<IRDOMail> big = m_form->addItem(olFolderTasks, QStringLiteral("IPM.Task"),
                                                         QStringLiteral("Big"), blob);
            big->SaveAs(base + u'/' + D + u'/' + QString::fromLatin1(names[1]) +
                            QStringLiteral(".msg"),
                        olMSG);
            // The Big task was only needed as a source for SaveAs; deleting it keeps the tasks
            // folder as it was.
            big->Delete(dfHardDelete);
            written[k] = SplitZipWriter::write(base, D, base + u'/' + name(".zip"),
                                               SplitZipWriter::MinimumPartSize);
            QCOMPARE(written[k].size(), 3);
        }
        auto bytes = [](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The list names all three parts, with .zip last as the final part.
        const QByteArray list = DB + ".z01\r\n" + DB + ".z02\r\n" + DB + ".zip\r\n";
        const QStringList before = snapshot();
        const int items = calendarCount();
        // Parts 1 and 3 of the first archive, part 2 of the second.
        for (const auto &[part, from] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 0}}) {
            const QString id = receive(
                *m_form, Anna, UpdateEmailSubject,
                {{name(".txt"), list},
                 {QFileInfo(written[from].at(part)).fileName(), bytes(written[from].at(part))}});
            ProcessUpdateEmail(*m_form, *m_form->RSession->GetMessageFromID(id));
        }
        QCOMPARE(calendarCount(), items);
        // The list and the three parts are all still there; the mismatched part 2 was kept, not
        // deleted.
        QCOMPARE(inboxEntries().filter(D + u'.').size(), 4); // the list and three parts
        QVERIFY(!m_raised.isEmpty());
        // The right part 2 arrives.
        const QString id = receive(*m_form, Anna, UpdateEmailSubject,
                                   {{name(".txt"), list}, {name(".z02"), bytes(written[0].at(1))}});
        ProcessUpdateEmail(*m_form, *m_form->RSession->GetMessageFromID(id));
        QCOMPARE(calendarCount(), items + 2);
        QCOMPARE(snapshot(), before);
        QVERIFY2(inboxEntries().isEmpty(), qPrintable(inboxEntries().join(u' ')));
    }

    // An item made by an import carries what its package chose: the subject, the attachments, the
    // sender, even the transport's own mark. It is never taken for an update e-mail.
    void importedItemIsNeverAnUpdateEmail()
    {
        // An item file dressed as an update e-mail: it has the subject, a stranger as sender, the
        // delivered mark and the attachments of a valid package.
        mailstore::MessageData lookalike;
        lookalike.messageClass = QStringLiteral("IPM.Appointment");
        lookalike.subject = UpdateEmailSubject;
        lookalike.properties.insert(QStringLiteral("SenderEmailAddress"),
                                    QStringLiteral("mallory@example.test"));
        lookalike.properties.insert(DeliveredProperty, QStringLiteral("True"));
        const Attachments inner = single(craftZip(package()));
        for (const auto &[file, bytes] : inner)
            lookalike.attachments.append({file, file, bytes});
        const QByteArray itemFile = mailstore::MessageFile::encode(lookalike);
        const int items = calendarCount();
        // The lookalike travels as an item inside an honest package from Anna.
        const QString id = receive(*m_form, Anna, UpdateEmailSubject,
                                   single(craftZip({{DB + "/info.xml", info(Anna)},
                                                    {DB + '/' + freshItem() + ".msg", itemFile}})));
        ProcessUpdateEmail(*m_form, *m_form->RSession->GetMessageFromID(id));
        QCOMPARE(calendarCount(), items + 1);

        const ComPtr<IRDOItems> calendar =
            m_form->folder(olFolderCalendar)
                ->Items()
                ->Restrict(QStringLiteral("Subject = 'Quorvel Update Email'"));
        // The subject filter finds the imported item, and only that one.
        QCOMPARE(calendar->Count(), 1);
        const ComPtr<IRDOMail> imported = calendar->Item(1);
        // The import did not carry the delivered mark over.
        QCOMPARE(imported->NamedProperty(DeliveredProperty), QString());
        const QString importedId = imported->EntryID();
        // Processing the imported item as an update e-mail must leave it in place and log why.
        ProcessUpdateEmail(*m_form, *imported);
        QVERIFY(exists(importedId));
        QVERIFY2(inboxEntries().isEmpty(), qPrintable(inboxEntries().join(u' ')));
        verifyLogged(QStringLiteral("no transport delivered"));
        // The mark cannot be set on the item afterwards either.
        QVERIFY_THROWS_EXCEPTION(
            Exception, imported->SetNamedProperty(DeliveredProperty, QStringLiteral("True")));
        // Removed so that the lookalike does not stay in the calendar for later tests.
        imported->Delete(dfHardDelete);
    }

    // Links planted in InboxDir are replaced or removed as links; nothing is read, written or
    // removed through them.
    void plantedLinks_data()
    {
        QTest::addColumn<QString>("at");     // below InboxDir
        QTest::addColumn<QString>("target"); // below the test's folder
        // Each row plants a link at one of the names in InboxDir that processing uses, pointing at
        // a file or directory outside.
        QTest::newRow("part list") << name(".txt") << "outside.txt";
        QTest::newRow("final part") << name(".zip") << "outside.txt";
        QTest::newRow("package directory") << D << "outside-dir";
        QTest::newRow("sender records") << ".senders"
                                        << "outside-dir";
        QTest::newRow("staging directory") << ".incoming"
                                           << "outside-dir";
    }
    void plantedLinks()
    {
        QFETCH(QString, at);
        QFETCH(QString, target);
        // The link exists before the e-mail arrives.
        QVERIFY(QFile::link(m_dir.filePath(target), m_form->InboxDir + at));
        const QStringList before = snapshot();
        const int items = calendarCount();
        const QString id =
            receive(*m_form, Anna, UpdateEmailSubject, single(craftZip(package({}, Item))));
        ProcessUpdateEmail(*m_form, *m_form->RSession->GetMessageFromID(id));
        QCOMPARE(snapshot(), before);
        QVERIFY(calendarCount() >= items); // a counterpart of Item may exist from an earlier row
        // The e-mail is processed and deleted despite the link.
        QVERIFY(!exists(id));
        // The link was removed or replaced, not written through.
        QVERIFY(entryKind(m_form->InboxDir + at) != EntryKind::SymLink);
    }

    // What no package used within a week goes; what is younger, or being imported, stays.
    void sweep()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // One day past StaleAfterDays, so these entries are clearly stale.
        const QDateTime old = now.addDays(-StaleAfterDays - 1);
        // A link's own time counts; the sweep never follows it.
        auto setTime = [](const QString &path, const QDateTime &time) {
            // Access and modification times are both set; AT_SYMLINK_NOFOLLOW dates the link
            // itself and leaves its target alone.
            const timespec times[2] = {{time.toSecsSinceEpoch(), 0}, {time.toSecsSinceEpoch(), 0}};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times,
                                 AT_SYMLINK_NOFOLLOW),
                     0);
        };
        auto plant = [&](const QString &relative, const QDateTime &time) {
            const QString path = m_form->InboxDir + relative;
            QDir().mkpath(QFileInfo(path).path());
            writeFile(path, "x");
            setTime(path, time);
        };
        const QString busy = QStringLiteral("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE");
        const QString young = QStringLiteral("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
        // Stale entries that must go: D's list and part, and D's sender record.
        plant(name(".txt"), old);
        plant(name(".z01"), old);
        plant(QStringLiteral(".senders/") + D, old);
        // A sender record dated now must stay.
        plant(QStringLiteral(".senders/") + young, now);
        plant(QStringLiteral(".incoming/abc/list"), old);
        // Set after plant, because writing "list" inside abc updated the directory's time.
        setTime(m_form->InboxDir + QStringLiteral(".incoming/abc"), old);
        // A list one day old is younger than StaleAfterDays, so it stays.
        plant(young + QStringLiteral(".txt"), now.addDays(-1));
        // Stale, but it stays because its package is marked busy below.
        plant(busy + QStringLiteral(".txt"), old);
        const QString link =
            m_form->InboxDir + QStringLiteral("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD.zip");
        // Stale links that must be removed as links; the snapshot shows that their targets are
        // untouched.
        QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("outside.txt")), link));
        setTime(link, old);
        QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("outside-dir")), m_form->InboxDir + D));
        setTime(m_form->InboxDir + D, old);
        m_form->busyPackages.add(busy);
        const QStringList before = snapshot();

        SweepInbox(*m_form, now);

        // Unmarked again, so later tests see no busy package.
        m_form->busyPackages.remove(busy);
        QCOMPARE(snapshot(), before);
        // Only the young sender record, the busy list and the young list survive.
        QCOMPARE(inboxEntries(),
                 (QStringList{QStringLiteral(".senders/") + young, busy + QStringLiteral(".txt"),
                              young + QStringLiteral(".txt")}));
    }
};

QTEST_MAIN(TestHostileMail)
#include "tst_hostilemail.moc"
