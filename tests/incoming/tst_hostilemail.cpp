#include "CraftedZip.h"
#include "Delivery.h"

#include "diagnostics/DruDebug.h"
#include "incoming/Reception.h"
#include "outgoing/Export.h"

#include <QDirIterator>
#include <QTest>

using Attachments = QList<std::pair<QString, QByteArray>>;

// Update e-mails from strangers: every malformed or lying e-mail is refused whole. Nothing
// outside the inbox work directory is written or removed, nothing is imported, its files are
// cleaned away, the error log says why, and the program goes on.
class TestHostileMail : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<TestSyncForm> m_form;
    QByteArray m_item; // a real item file
    QStringList m_raised;
    ExceptionNotifierId m_notifier{};

    static QByteArray info(const QString &user, const QByteArray &extra = {})
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + extra + "<Info><User>" + user.toUtf8() +
               "</User><FolderName>Calendar</FolderName><DefaultItemType>1</DefaultItemType></Info>\n";
    }
    QList<CraftedEntry> package(const QList<CraftedEntry> &more = {}) const
    {
        return QList<CraftedEntry>{{"D/info.xml", info(QStringLiteral("anna@example.test"))},
                                   {"D/ITEM.msg", m_item}} +
               more;
    }
    // Everything below the test's folder but the inbox work directory and the mail store, with
    // sizes and times.
    QStringList snapshot() const
    {
        QStringList all;
        QDirIterator it(m_dir.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo f = it.nextFileInfo();
            const QString path = f.absoluteFilePath();
            if ((path + u'/').startsWith(m_form->InboxDir) || path.startsWith(m_form->profile().directory))
                continue;
            all << path + u' ' + QString::number(f.size()) + u' ' +
                       QString::number(f.lastModified().toMSecsSinceEpoch());
        }
        all.sort();
        return all;
    }
    int calendarCount() const { return m_form->folder(olFolderCalendar)->Items()->Count(); }

private slots:
    void initTestCase()
    {
        m_form = std::make_unique<TestSyncForm>(makeTestProfile(m_dir, QStringLiteral("ben"), Offline::Yes),
                                                m_dir.filePath(QStringLiteral("home")));
        const QString calendar = m_form->folder(olFolderCalendar)->EntryID();
        m_form->zEXML.writeString(QStringLiteral("DEN\\Folders\\D"), calendar);
        m_form->zEXML.writeString(QStringLiteral("DEN\\FoldersSID\\D"), m_form->folder(olFolderCalendar)->StoreID());
        SaveSharedFolder(m_form->aFormStorage, calendar, QStringLiteral("Folder Settings - Calendar"),
                         {reader(QStringLiteral("anna@example.test"))});
        const ComPtr<IRDOMail> item =
            m_form->addItem(olFolderTasks, QStringLiteral("IPM.Task"), QStringLiteral("Smuggled"));
        const QString path = m_dir.filePath(QStringLiteral("item.msg"));
        item->SaveAs(path, olMSG);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_item = file.readAll();
        file.remove();
        writeFile(m_dir.filePath(QStringLiteral("outside.txt")), "keep me");
        m_notifier = addExceptionNotifier([this](const RaisedException &e) {
            if (const Exception *x = asSystemException(e))
                m_raised << x->message();
        });
    }
    void cleanupTestCase() { removeExceptionNotifier(m_notifier); }

    void refused_data()
    {
        QTest::addColumn<Attachments>("attachments");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("imported");
        QTest::addColumn<QString>("reason"); // a part of the logged reason; empty when accepted
        const QByteArray list = "D.zip\r\n";
        const QString anna = QStringLiteral("anna@example.test");
        auto zip = [](const QList<CraftedEntry> &entries) { return craftZip(entries); };

        QTest::newRow("honest package") << Attachments{{"D.txt", list}, {"D.zip", zip(package())}} << anna << true << "";
        QTest::newRow("sender differs only in case")
            << Attachments{{"D.txt", list},
                           {"D.zip", zip({{"D/info.xml", info(anna)}, {"D/OTHERITEM.msg", m_item}})}}
            << "ANNA@Example.Test" << true << "";

        for (const char *name : {"../D.txt", "sub/D.txt", "D\\x.txt", "..", "", "D\x01.txt", "D..txt"})
            QTest::newRow(qPrintable(QStringLiteral("attachment name \"%1\"").arg(QString::fromLatin1(name).toHtmlEscaped())))
                << Attachments{{QString::fromLatin1(name), list}, {"D.zip", zip(package())}} << anna << false
                << "carries an attachment named";

        QTest::newRow("list line climbs out") << Attachments{{"D.txt", "D.zip\r\n../../escape.zip\r\n"}, {"D.zip", zip(package())}}
                                              << anna << false << "not one of its parts";
        QTest::newRow("list line absolute") << Attachments{{"D.txt", "/etc/passwd\r\nD.zip\r\n"}, {"D.zip", zip(package())}}
                                            << anna << false << "not one of its parts";
        QTest::newRow("list names another package") << Attachments{{"D.txt", "OTHER.zip\r\n"}, {"OTHER.zip", zip(package())}}
                                                    << anna << false << "not one of its parts";
        QTest::newRow("list names two final parts") << Attachments{{"D.txt", "D.zip\r\nD.dat\r\n"}, {"D.zip", zip(package())}, {"D.dat", "x"}}
                                                    << anna << false << "two final parts";
        QTest::newRow("empty list") << Attachments{{"D.txt", ""}, {"D.zip", zip(package())}} << anna << false << "empty";

        QTest::newRow("entry outside the package")
            << Attachments{{"D.txt", list}, {"D.zip", zip(package({{"OTHER/x.msg", m_item}}))}} << anna << false << "";
        QTest::newRow("entry with ..") << Attachments{{"D.txt", list}, {"D.zip", zip(package({{"D/../x.msg", m_item}}))}}
                                       << anna << false << "";
        QTest::newRow("absolute entry") << Attachments{{"D.txt", list}, {"D.zip", zip(package({{"/D/x.msg", m_item}}))}}
                                        << anna << false << "";
        QTest::newRow("drive letter") << Attachments{{"D.txt", list}, {"D.zip", zip(package({{"C:/D/x.msg", m_item}}))}}
                                      << anna << false << "";
        QTest::newRow("backslash") << Attachments{{"D.txt", list}, {"D.zip", zip(package({{"D\\..\\..\\x.msg", m_item}}))}}
                                   << anna << false << "";
        CraftedEntry link{"D/link.msg", "../../outside.txt"};
        link.symlink = true;
        QTest::newRow("link") << Attachments{{"D.txt", list}, {"D.zip", zip(package({link}))}} << anna << false << "";
        CraftedEntry overlap{"D/copy.msg", {}};
        overlap.sameDataAs = 1;
        QTest::newRow("overlapping entries") << Attachments{{"D.txt", list}, {"D.zip", zip(package({overlap}))}} << anna
                                             << false << "";
        CraftedEntry shortSize{"D/more.msg", m_item};
        shortSize.claimedSize = 10;
        QTest::newRow("size in header too small") << Attachments{{"D.txt", list}, {"D.zip", zip(package({shortSize}))}}
                                                  << anna << false << "";
        QTest::newRow("garbage archive") << Attachments{{"D.txt", list}, {"D.zip", incompressible(4096, 7)}} << anna
                                         << false << "";
        QTest::newRow("info.xml with a DOCTYPE")
            << Attachments{{"D.txt", list},
                           {"D.zip", zip({{"D/info.xml", info(anna, "<!DOCTYPE Info [<!ENTITY x \"y\">]>\n")},
                                          {"D/ITEM.msg", m_item}})}}
            << anna << false << "DOCTYPE";
        QTest::newRow("sender other than the package says")
            << Attachments{{"D.txt", list}, {"D.zip", zip(package())}} << "mallory@example.test" << false
            << "came from \"mallory@example.test\"";
        QTest::newRow("package without info.xml")
            << Attachments{{"D.txt", list}, {"D.zip", zip({{"D/ITEM.msg", m_item}})}} << anna << false << "no info.xml";
    }
    void refused()
    {
        QFETCH(Attachments, attachments);
        QFETCH(QString, from);
        QFETCH(bool, imported);
        QFETCH(QString, reason);
        const QStringList before = snapshot();
        const int items = calendarCount();
        m_raised.clear();

        const QString id = receive(*m_form, from, UpdateEmailSubject, attachments);
        ProcessUpdateEmail(*m_form, *m_form->RSession->GetMessageFromID(id));

        QCOMPARE(calendarCount(), items + (imported ? 1 : 0));
        QCOMPARE(snapshot(), before);
        // The e-mail is gone and nothing of its package stays.
        QVERIFY_THROWS_EXCEPTION(Exception, (void)m_form->RSession->GetMessageFromID(id));
        const QStringList left = QDir(m_form->InboxDir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(u' ')));
        if (!imported)
            QVERIFY2(std::any_of(m_raised.begin(), m_raised.end(),
                                 [&reason](const QString &m) { return m.contains(reason); }),
                     qPrintable(m_raised.join(u'\n')));
    }
};

QTEST_MAIN(TestHostileMail)
#include "tst_hostilemail.moc"
