// The window that shows the profile's calendar, task and contact folders in the desktop's
// programs: what it shows for a profile with a vdir store, one with a plain store and none; the
// password from a real Secret Service onto the clipboard; the switch writing and removing the
// desktop's sources.

#include "app/CalendarAccess.h"
#include "mailstore/dav/DesktopSources.h"
#include "mailstore/vdir/VdirStore.h"
#include "support/ApplicationTestMain.h"
#include "support/SecretTool.h"
#include "support/TestProfile.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

using namespace mailstore;

namespace {

enum class ProfileKind { Vdir, Plain, None };

// The static counter gives every call a fresh name, so the first call builds "profile1" and the
// second "profile2", and all rows and tests can share one temporary directory without clashing.
// The counter is bumped even for the None kind.
QString makeProfile(const QTemporaryDir &dir, ProfileKind kind)
{
    // A profile of its own for each call.
    static int made = 0;
    const QString name = QStringLiteral("profile%1").arg(++made);
    // No profile at all: a path under the directory that is never created.
    if (kind == ProfileKind::None)
        return dir.filePath(QStringLiteral("nothing-here"));
    if (kind == ProfileKind::Plain)
        return makeTestProfile(dir, name).directory;
    // A vdir profile: the callback adds a VdirStore with the default folders, rooted at
    // "<name>-vdir" beside the profile. The result of addToProfile is discarded.
    TransportSettings transport;
    transport.postOffice = dir.filePath(QStringLiteral("po"));
    const QString root = dir.filePath(name + QStringLiteral("-vdir"));
    return Profile::create(dir.filePath(name), name + QStringLiteral("@example.test"), name,
                           transport, 60, false,
                           [root](Profile &p, const QString &storeName) {
                               (void)vdir::VdirStore::addToProfile(p, storeName, root,
                                                                   Store::Folders::Defaults);
                           })
        .directory;
}

// Looks a child up by its object name. qFatal ends the whole test run, not just the current test,
// so a renamed widget stops every later test too.
template<typename T> T *widget(const CalendarAccess &window, const char *name)
{
    auto *found = window.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

// Shows the window and waits up to 60 s for busy() to turn false, which is when the profile has
// been read. The returned pointer owns the window, so the window closes when the caller's pointer
// goes out of scope.
std::unique_ptr<CalendarAccess> openLoaded(const QString &directory)
{
    auto window = std::make_unique<CalendarAccess>(directory);
    window->show();
    if (!QTest::qWaitFor([&] { return !window->busy(); }, 60000))
        qFatal("the window did not read the profile");
    return window;
}

// Collects the texts of one column over the top-level items only, in tree order.
QStringList column(const QTreeWidget *tree, int index)
{
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts.append(tree->topLevelItem(i)->text(index));
    return texts;
}

} // namespace

class TestCalendarAccess : public QObject {
    Q_OBJECT
private slots:
    // A non-empty QUORVEL_NO_SECRET_SERVICE skips the whole class, with the variable's value as
    // the reason.
    void initTestCase()
    {
        if (!qEnvironmentVariableIsEmpty("QUORVEL_NO_SECRET_SERVICE"))
            QSKIP(qPrintable(qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE")));
        QVERIFY(m_dir.isValid());
    }

    void whatItShows_data()
    {
        QTest::addColumn<ProfileKind>("kind");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("switchable");
        QTest::newRow("vdir store")
            << ProfileKind::Vdir
            << QStringList{"Personal Folders/Calendar", "Personal Folders/Contacts",
                           "Personal Folders/Tasks"}
            << QString() << true;
        QTest::newRow("plain store")
            << ProfileKind::Plain << QStringList() << "only in the store file" << false;
        QTest::newRow("no profile") << ProfileKind::None << QStringList() << QString() << false;
    }

    void whatItShows()
    {
        QFETCH(ProfileKind, kind);
        QFETCH(QStringList, folders);
        QFETCH(QString, note);
        QFETCH(bool, switchable);
        // Each row gets its own profile, so the port and sources left by one row cannot leak into
        // the next.
        const QString directory = makeProfile(m_dir, kind);
        const auto window = openLoaded(directory);

        auto *addresses = widget<QTreeWidget>(*window, "addresses");
        QStringList shown = column(addresses, 0);
        // Sorted, so the check does not depend on the order the tree shows; the data rows list the
        // folders already sorted.
        shown.sort();
        QCOMPARE(shown, folders);
        QCOMPARE(widget<QCheckBox>(*window, "showInDesktop")->isEnabled(), switchable);
        auto *noteLabel = widget<QLabel>(*window, "note");
        QCOMPARE(noteLabel->isVisible(), !note.isEmpty());
        QVERIFY2(noteLabel->text().contains(note), qPrintable(noteLabel->text()));
        // With no profile there is nothing to load or compare, so only the status text and the
        // disabled copy button are checked.
        if (kind == ProfileKind::None) {
            QVERIFY(!widget<QLabel>(*window, "status")->text().isEmpty());
            QVERIFY(!widget<QPushButton>(*window, "copyPassword")->isEnabled());
            return;
        }
        const Profile profile = Profile::load(directory);
        QVERIFY(profile.dav.port > 0); // chosen and saved when none was
        QCOMPARE(widget<QLineEdit>(*window, "user")->text(), QStringLiteral("quorvel"));
        QCOMPARE(widget<QLineEdit>(*window, "serviceAddress")->text(),
                 QStringLiteral("http://127.0.0.1:%1/").arg(profile.dav.port));
        // Column 2 holds each folder's address, which must sit under the service address's
        // "quorvel/" path.
        for (const QString &address : column(addresses, 2))
            QVERIFY2(address.startsWith(
                         QStringLiteral("http://127.0.0.1:%1/quorvel/").arg(profile.dav.port)),
                     qPrintable(address));
    }

    void copyPassword()
    {
        const QString directory = makeProfile(m_dir, ProfileKind::Vdir);
        const auto window = openLoaded(directory);
        // The stored password is read straight from the Secret Service, independently of the
        // window, so the clipboard is compared with the real secret.
        const QString stored =
            secretToolLookup(dav::PasswordService, dav::passwordKey(Profile::load(directory)));
        QCOMPARE(stored.size(), 24);

        auto *password = widget<QLineEdit>(*window, "password");
        QCOMPARE(password->echoMode(), QLineEdit::Password); // not shown unless asked
        // Cleared first, so a value left from an earlier copy cannot make the comparison pass.
        QApplication::clipboard()->clear();
        QTest::mouseClick(widget<QPushButton>(*window, "copyPassword"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), stored);
        QCOMPARE(QApplication::clipboard()->mimeData()->data(
                     QStringLiteral("x-kde-passwordManagerHint")),
                 QByteArray("secret"));
        // The status line may report the copy but must not echo the secret itself.
        QVERIFY(!widget<QLabel>(*window, "status")->text().contains(stored));

        widget<QCheckBox>(*window, "showPassword")->setChecked(true);
        QCOMPARE(password->echoMode(), QLineEdit::Normal);

        auto *addresses = widget<QTreeWidget>(*window, "addresses");
        addresses->setCurrentItem(addresses->topLevelItem(0));
        QTest::mouseClick(widget<QPushButton>(*window, "copyAddress"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), addresses->topLevelItem(0)->text(2));
    }

    void switchWritesAndRemovesSources()
    {
        const QString directory = makeProfile(m_dir, ProfileKind::Vdir);
        const Profile before = Profile::load(directory);
        // Removes any desktop sources first, so the switch starts unchecked whatever an earlier
        // test left.
        dav::hideFromDesktop(before);
        const auto window = openLoaded(directory);
        // Loaded after the window opens, because opening can choose and save a port that the
        // sources depend on.
        const Profile profile = Profile::load(directory);
        auto *toggle = widget<QCheckBox>(*window, "showInDesktop");
        QVERIFY(!toggle->isChecked());

        toggle->click();
        // Both conditions are needed: the click starts background work, and the switch is disabled
        // until that work is done.
        QTRY_VERIFY_WITH_TIMEOUT(!window->busy() && toggle->isEnabled(), 60000);
        // Three sources, one for each of the vdir store's calendar, contacts and tasks folders.
        QCOMPARE(dav::desktopSourceUids(profile).size(), 3);
        QVERIFY(toggle->isChecked());

        // A window opened now finds them written.
        {
            // The inner block destroys this second window before the first one turns the sources
            // off.
            const auto second = openLoaded(directory);
            QVERIFY(widget<QCheckBox>(*second, "showInDesktop")->isChecked());
        }

        toggle->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->busy() && toggle->isEnabled(), 60000);
        QCOMPARE(dav::desktopSourceUids(profile), QStringList());
        QVERIFY(!toggle->isChecked());
    }

private:
    // Shared by every test. The profiles inside it stay apart through makeProfile's counter.
    QTemporaryDir m_dir;
};

QUORVEL_APPLICATION_TEST_MAIN(TestCalendarAccess)
#include "tst_calendaraccess.moc"
