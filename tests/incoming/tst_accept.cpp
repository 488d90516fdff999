#include "app/Main.h"
#include "incoming/Accept.h"
#include "mailstore/com/Session.h"
#include "mailstore/picker/FolderPicker.h"
#include "messaging/Loader.h"
#include "settings/CommaText.h"
#include "tree/DruTree.h"
#include "tree/SharingList.h"

#include "../mailstore/TestProfile.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QTreeWidget>

#include <dlfcn.h>

using mailstore::FolderPickerDialog;
using mailstore::FolderPickerHook;

// Accepting a folder that someone shares: the two questions, the picker, the mapping, and the
// folder ticked, focused and listed with the sender in the main window.
class TestAccept : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<TMainForm> m_form;
    QStringList m_messages;
    QList<bool> m_answers;
    void (*m_setHook)(const FolderPickerHook *) = nullptr;
    FolderPickerHook m_hook;
    std::function<bool(const QString &)> m_realQuestion; // the window's own, with a real dialog

    // The picker selects `path`, makes `newFolder` below it when given, and accepts; an empty
    // path closes it without a choice.
    void answerPicker(const QString &path, const QString &newFolder = QString())
    {
        m_hook = [path, newFolder](QDialog &d) {
            auto &picker = static_cast<FolderPickerDialog &>(d);
            if (path.isEmpty() || !picker.selectPath(path) ||
                (!newFolder.isEmpty() && !picker.createFolder(newFolder)))
                picker.reject();
            else
                picker.accept();
        };
        m_setHook(&m_hook);
    }
    QString uxm(const QString &key) const { return m_form->zEXML.readString(key); }
    QString setting(const QString &folderId, const QString &key) const
    {
        return m_form->aFormStorage.readString(QStringLiteral("SharedFolders\\") + folderId + u'\\' + key);
    }

private slots:
    void initTestCase()
    {
        (void)useTestProfile(m_dir, QStringLiteral("ben"), Offline::Yes);
        m_realQuestion = TMainForm::hooks().askYesNo;
        TMainForm::hooks().showMessage = [this](const QString &text) { m_messages << text; };
        TMainForm::hooks().askYesNo = [this](const QString &text) {
            m_messages << text;
            return !m_answers.isEmpty() && m_answers.takeFirst();
        };
        m_form = std::make_unique<TMainForm>(TMainForm::Show::TrayOnly);
        QVERIFY(!m_form->failed());
        void *module = dlopen(QFile::encodeName(MessagingLibraryFile()).constData(), RTLD_NOW | RTLD_NOLOAD);
        QVERIFY(module);
        m_setHook = reinterpret_cast<void (*)(const FolderPickerHook *)>(dlsym(module, "MailStoreSetFolderPickerHook"));
        QVERIFY(m_setHook);
    }
    void cleanupTestCase() { m_setHook(nullptr); }
    void init() { m_messages.clear(); }

    // The folder name comes from a stranger's package: shown cut to 200 characters, and as
    // plain text in the real question box, so markup in it stays text.
    void foldersNameIsPlainAndShort()
    {
        const QString name = QStringLiteral("<b>Bold</b><img src=\"file:///etc/passwd\"><a href=\"x\">y</a>") +
                             QString(300, u'n');
        m_answers = {false};
        QVERIFY(!AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"), name,
                                    QStringLiteral("0123456789ABCDEF0123456789ABCDEF"), 1));
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages.first().contains(name.left(200) + QStringLiteral(" folder with you.")));
        QVERIFY(!m_messages.first().contains(name.left(201)));

        Qt::TextFormat format = Qt::RichText;
        QString shown;
        QTimer::singleShot(0, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            format = box->textFormat();
            shown = box->text();
            box->button(QMessageBox::No)->click();
        });
        QVERIFY(!m_realQuestion(m_messages.first()));
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shown, m_messages.first());
    }

    void declined_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<int>("boxes");
        QTest::newRow("No") << false << 1;
        QTest::newRow("picker closed") << true << 2;
    }
    void declined()
    {
        QFETCH(bool, yes);
        QFETCH(int, boxes);
        m_answers = {yes};
        answerPicker(QString());
        const ComPtr<IRDOFolder> folder =
            AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"), QStringLiteral("Calendar"),
                               QStringLiteral("DIRNO"), 1);
        QVERIFY(!folder);
        QCOMPARE(m_messages.size(), boxes);
        QCOMPARE(m_messages.first(),
                 QStringLiteral("anna@example.test would like to share Calendar folder with you.\r\nDo you accept?"));
        if (boxes == 2)
            QCOMPARE(m_messages.at(1), QStringLiteral("Please select folder to save Calendar to.\r\n"
                                                      "You can also create a new folder to save it to."));
        QVERIFY(uxm(QStringLiteral("DEN\\Folders\\DIRNO")).isEmpty());
    }

    void newFolder()
    {
        m_answers = {true};
        answerPicker(QStringLiteral("Personal Folders/Calendar"), QStringLiteral("Anna's Calendar"));
        const ComPtr<IRDOFolder> folder =
            AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"), QStringLiteral("Calendar"),
                               QStringLiteral("DIRNEW"), 1);
        QVERIFY(folder);
        QCOMPARE(folder->Name(), QStringLiteral("Anna's Calendar"));
        const QString id = folder->EntryID();
        QCOMPARE(uxm(QStringLiteral("DEN\\Folders\\DIRNEW")), id);
        QCOMPARE(uxm(QStringLiteral("DEN\\FoldersSID\\DIRNEW")), folder->StoreID());
        QCOMPARE(uxm(QStringLiteral("END\\Folders\\") + id), QStringLiteral("DIRNEW"));

        QTreeWidgetItem *node = m_form->FoldersVST().currentItem();
        QVERIFY(node);
        QCOMPARE(NodeData(*node).EntryID, id);
        QCOMPARE(node->checkState(0), Qt::Checked);
        QCOMPARE(SharedUsersShown(m_form->ItemsVST()),
                 (QList<TSharedUser>{{true, "anna@example.test", "Allow", "Allow", "Allow"}}));
        QVERIFY(m_form->MonitoredFolders.contains(id));
        QCOMPARE(setting(id, QStringLiteral("UserCount")), QStringLiteral("1"));
        QCOMPARE(setting(id, QStringLiteral("User0\\Email")), QStringLiteral("anna@example.test"));
        QVERIFY(setting(id, QStringLiteral("FolderPath")).endsWith(QStringLiteral("Anna's Calendar")));
    }

    void folderWithUsersKeepsThem()
    {
        const QString contacts = m_form->RSession->GetDefaultFolder(olFolderContacts)->EntryID();
        SharingSettings(m_form->aFormStorage).save(contacts, QStringLiteral("Folder Settings - Contacts"),
                         {{true, "cleo@example.test", "Deny", "Allow", "Deny"}});
        // Contacts went out under another name before; from now on it travels as DIRKEPT.
        m_form->zEXML.writeString(QStringLiteral("END\\Folders\\") + contacts, QStringLiteral("DIROLD"));
        m_answers = {true};
        answerPicker(QStringLiteral("Personal Folders/Contacts"));
        const ComPtr<IRDOFolder> folder =
            AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"), QStringLiteral("Contacts"),
                               QStringLiteral("DIRKEPT"), 2);
        QVERIFY(folder);
        QCOMPARE(SharingSettings(m_form->aFormStorage).read(contacts),
                 (QList<TSharedUser>{{true, "cleo@example.test", "Deny", "Allow", "Deny"},
                                     {true, "anna@example.test", "Allow", "Allow", "Allow"}}));
        QCOMPARE(uxm(QStringLiteral("END\\Folders\\") + contacts), QStringLiteral("DIRKEPT"));
    }
};

QTEST_MAIN(TestAccept)
#include "tst_accept.moc"
