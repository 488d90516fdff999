/*
 * Tests the folder picker dialog against the store of a test profile, opened once in initTestCase
 * and shared by every test function. The dialog is built over that store with the type passed as
 * its second argument. The tests check which paths it lets a user choose, how a folder made from
 * it takes that type and becomes the choice, and how a session's PickFolder reaches the same
 * dialog through a hook found with dlsym in the loaded module.
 */
#include "mailstore/com/Session.h"
#include "mailstore/picker/FolderPicker.h"
#include "messaging/Loader.h"
#include "support/TestProfile.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <dlfcn.h>

using namespace mailstore;

class TestFolderPicker : public QObject {
    Q_OBJECT
private:
    // The profile files live here for the whole run, and m_store keeps the store open across
    // tests, because each dialog only gets the raw pointer from get().
    QTemporaryDir m_dir;
    std::unique_ptr<Store> m_store;

    static QPushButton *button(QDialog &d, const char *name)
    {
        // Buttons are found by object name, so these tests depend on okButton and newFolderButton
        // keeping those names.
        return d.findChild<QPushButton *>(name);
    }

private slots:
    void initTestCase()
    {
        const Profile p = useTestProfile(m_dir, "anna");
        m_store = Store::open(p.storePaths().first());
    }

    void offersOnlyFoldersOfTheType_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("choosable");
        // Of these rows only the calendar is choosable: the inbox holds another type, and the
        // store's root is no folder at all.
        QTest::newRow("a calendar") << "Personal Folders/Calendar" << true;
        QTest::newRow("the inbox") << "Personal Folders/Inbox" << false;
        QTest::newRow("the store itself") << "Personal Folders" << false;
    }
    void offersOnlyFoldersOfTheType()
    {
        QFETCH(QString, path);
        QFETCH(bool, choosable);
        FolderPickerDialog dialog({m_store.get()}, 1);
        QVERIFY(dialog.findChild<QTreeWidget *>("folderTree"));
        QVERIFY(dialog.selectPath(path));
        QCOMPARE(button(dialog, "okButton")->isEnabled(), choosable);
        // accept() is called even when the OK button is disabled; then the choice has a null
        // store.
        dialog.accept();
        QCOMPARE(dialog.choice().store != nullptr, choosable);
        // The calendar row's path must come back as the store's default calendar folder.
        if (choosable)
            QCOMPARE(dialog.choice().folderId, m_store->defaultFolder(olFolderCalendar)->id);
    }

    void newFolderIsMadeWithTheOfferedType()
    {
        FolderPickerDialog dialog({m_store.get()}, 1);
        QVERIFY(dialog.selectPath("Personal Folders/Calendar"));
        // The asker is replaced so that clicking the button creates "Team" without opening a
        // prompt.
        dialog.setNameAsker([](QWidget *) { return QStringLiteral("Team"); });
        button(dialog, "newFolderButton")->click();
        dialog.accept();
        // Paths here start below the store, without the "Personal Folders" root that the dialog
        // shows.
        const auto made = m_store->folderByPath({"Calendar", "Team"});
        QVERIFY(made);
        QCOMPARE(made->defaultItemType, 1);
        QCOMPARE(dialog.choice().folderId, made->id);

        // The same name again is refused, and the dialog says why.
        FolderPickerDialog again({m_store.get()}, 1);
        QVERIFY(again.selectPath("Personal Folders/Calendar"));
        // "team" differs from the existing "Team" only in case and is still refused, so the name
        // check ignores case.
        QVERIFY(!again.createFolder("team"));
        QVERIFY(!again.findChild<QLabel *>("errorLabel")->isHidden());
        QVERIFY(again.findChild<QLabel *>("errorLabel")->text().contains("exists"));
    }

    // The session's picker, answered through the module's hook from inside its modal loop.
    void sessionPickerThroughTheHook_data()
    {
        // An empty path makes the hook reject the dialog, as does a path that cannot be selected.
        QTest::addColumn<QString>("path"); // empty: cancel
        QTest::newRow("a folder is chosen") << "Personal Folders/Contacts";
        QTest::newRow("cancelled") << "";
    }
    void sessionPickerThroughTheHook()
    {
        QFETCH(QString, path);
        const ComPtr<IRDOSession> session = LoadMessagingSession(DRURE_MODULE);
        session->Logon();
        // RTLD_NOLOAD only returns a handle when the module is already loaded, which
        // LoadMessagingSession did; the dlclose below releases just this extra reference.
        void *module = dlopen(DRURE_MODULE, RTLD_NOW | RTLD_NOLOAD);
        QVERIFY(module);
        auto setHook = reinterpret_cast<void (*)(const FolderPickerHook *)>(
            dlsym(module, "MailStoreSetFolderPickerHook"));
        QVERIFY(setHook);
        const FolderPickerHook hook = [path](QDialog &d) {
            auto &picker = static_cast<FolderPickerDialog &>(d);
            if (path.isEmpty() || !picker.selectPath(path))
                picker.reject();
            else
                picker.accept();
        };
        // The module is given a pointer to the local hook, so it is set only around PickFolder and
        // cleared before the hook goes out of scope.
        setHook(&hook);
        const ComPtr<IRDOFolder> chosen = session->PickFolder({}, {}, {}, {}, 2);
        setHook(nullptr);
        dlclose(module);
        // A folder comes back exactly when a path was given.
        QCOMPARE(bool(chosen), !path.isEmpty());
        if (chosen)
            QCOMPARE(chosen->Name(), QString("Contacts"));
    }
};

QTEST_MAIN(TestFolderPicker)
#include "tst_folderpicker.moc"
