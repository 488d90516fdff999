/*
 * Shows how outside calendar and contact programs reach the profile's DAV folders, and lets the
 * person add those folders to the desktop's own programs or take them away. The constructor builds
 * the widgets, all but the switch and copy buttons usable at once, then reads the profile, the
 * served folders, the password and whether desktop sources exist on a worker thread. Loaded
 * carries those results back, and showLoaded() fills the widgets from them. The switch runs
 * setShownInDesktop(), which writes or removes the sources on another worker thread. offThread()
 * keeps m_busy true from the start of each job until its finishing step has run.
 */
#include "app/CalendarAccess.h"

#include "mailstore/core/ProfileStores.h"
#include "mailstore/dav/DesktopSources.h"
#include "mailstore/vdir/VdirStore.h"
#include "platform/Exception.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

using namespace mailstore;
using namespace mailstore::dav;

// Filled on the worker thread and read on the window's thread only after that thread has finished.
// A shared_ptr to it is held by both lambdas.
struct CalendarAccess::Loaded {
    // Stays default when Profile::load throws; showLoaded() reads an empty directory as "nothing
    // could be read".
    Profile profile;
    DavFolderList folders;
    // The service password as bytes; empty when it could not be read, which keeps the copy button
    // and the switch off.
    QByteArray password;
    // True when at least one desktop source uid exists for the profile.
    bool shownInDesktop = false;
    // The message of the first Exception thrown while loading; the steps after the throw are
    // skipped and their fields keep their defaults.
    QString failure;
};

namespace {

// Text for the Kind column; a value outside the three cases gives an empty string.
QString kindName(CollectionKind kind)
{
    switch (kind) {
    case CollectionKind::Events:
        return QStringLiteral("Calendar (CalDAV)");
    case CollectionKind::Tasks:
        return QStringLiteral("Tasks (CalDAV)");
    case CollectionKind::Contacts:
        return QStringLiteral("Contacts (CardDAV)");
    }
    return {};
}

// Text for the clipboard that clipboard managers are asked not to keep in their history.
std::unique_ptr<QMimeData> secretText(const QString &text)
{
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    // The value "secret" under this format is the hint that clipboard managers read; the plain
    // text is still offered as usual.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), "secret");
    return data;
}

} // namespace

CalendarAccess::CalendarAccess(QString profileDirectory, QWidget *parent)
    : QDialog(parent), m_profileDirectory(std::move(profileDirectory))
{
    setWindowTitle(QStringLiteral("Show in My Calendar and Contacts"));
    auto *layout = new QVBoxLayout(this);

    m_note = new QLabel(this);
    m_note->setObjectName(QStringLiteral("note"));
    m_note->setWordWrap(true);
    m_note->hide();
    layout->addWidget(m_note);

    m_showInDesktop = new QCheckBox(QStringLiteral("Show in GNOME Calendar and Contacts"), this);
    m_showInDesktop->setObjectName(QStringLiteral("showInDesktop"));
    // Enabled only by showLoaded(), once folders and a password are known.
    m_showInDesktop->setEnabled(false);
    m_showInDesktop->setToolTip(QStringLiteral(
        "Adds the folders to GNOME Calendar, GNOME Contacts and Evolution; they appear there "
        "within a few seconds. Unticked, they are taken away again."));
    layout->addWidget(m_showInDesktop);
    // Every toggle starts a write or a removal; code that sets the check state without meaning
    // that blocks the signals first.
    connect(m_showInDesktop, &QCheckBox::toggled, this, &CalendarAccess::setShownInDesktop);

    auto *others = new QLabel(
        QStringLiteral("For Thunderbird, KOrganizer, KAddressBook or a phone, add each folder by "
                       "its address, with the user name and password below:"),
        this);
    others->setWordWrap(true);
    layout->addWidget(others);

    m_addresses = new QTreeWidget(this);
    m_addresses->setObjectName(QStringLiteral("addresses"));
    m_addresses->setHeaderLabels(
        {QStringLiteral("Folder"), QStringLiteral("Kind"), QStringLiteral("Address")});
    m_addresses->setRootIsDecorated(false);
    m_addresses->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(m_addresses);

    m_copyAddress = new QPushButton(QStringLiteral("Copy Address"), this);
    m_copyAddress->setObjectName(QStringLiteral("copyAddress"));
    m_copyAddress->setEnabled(false);
    connect(m_copyAddress, &QPushButton::clicked, this, &CalendarAccess::copyAddress);
    connect(m_addresses, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem *current) { m_copyAddress->setEnabled(current != nullptr); });
    layout->addWidget(m_copyAddress, 0, Qt::AlignRight);

    auto *form = new QFormLayout;
    m_serviceAddress = new QLineEdit(this);
    m_serviceAddress->setObjectName(QStringLiteral("serviceAddress"));
    m_serviceAddress->setReadOnly(true);
    form->addRow(QStringLiteral("Server:"), m_serviceAddress);
    m_user = new QLineEdit(this);
    m_user->setObjectName(QStringLiteral("user"));
    m_user->setReadOnly(true);
    form->addRow(QStringLiteral("User name:"), m_user);

    auto *passwordRow = new QHBoxLayout;
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setReadOnly(true);
    // Hidden until "Show" is ticked; copyPassword() reads the field's text in either mode.
    m_password->setEchoMode(QLineEdit::Password);
    passwordRow->addWidget(m_password, 1);
    m_showPassword = new QCheckBox(QStringLiteral("Show"), this);
    m_showPassword->setObjectName(QStringLiteral("showPassword"));
    connect(m_showPassword, &QCheckBox::toggled, this, [this](bool show) {
        m_password->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    });
    passwordRow->addWidget(m_showPassword);
    m_copyPassword = new QPushButton(QStringLiteral("Copy Password"), this);
    m_copyPassword->setObjectName(QStringLiteral("copyPassword"));
    m_copyPassword->setEnabled(false);
    connect(m_copyPassword, &QPushButton::clicked, this, &CalendarAccess::copyPassword);
    passwordRow->addWidget(m_copyPassword);
    form->addRow(QStringLiteral("Password:"), passwordRow);
    layout->addLayout(form);

    m_status = new QLabel(QStringLiteral("Reading the profile…"), this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("close"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The worker gets only the directory and the shared Loaded, never the dialog, so it touches no
    // widget.
    auto loaded = std::make_shared<Loaded>();
    offThread(
        [loaded, directory = m_profileDirectory] {
            try {
                loaded->profile = Profile::load(directory);
                // Runs before the folders are read, so that collectionUrl() and serviceUrl() later
                // use the profile as ensurePort() left it.
                ensurePort(loaded->profile);
                loaded->folders =
                    davFolders(ProfileStores::open(directory, &vdir::VdirStore::open));
                loaded->shownInDesktop = !desktopSourceUids(loaded->profile).isEmpty();
                loaded->password = password(loaded->profile);
            } catch (const Exception &e) {
                loaded->failure = e.message();
            }
        },
        [this, loaded] {
            // Runs on the window's thread, and only while the dialog still exists.
            showLoaded(*loaded);
            emit this->loaded();
        });
}

CalendarAccess::~CalendarAccess()
{
    // The password leaves the field's text before the widgets are destroyed.
    m_password->clear();
}

void CalendarAccess::offThread(std::function<void()> work, std::function<void()> done)
{
    m_busy = true;
    // The finishing step checks this pointer, so a job that outlives the dialog ends without
    // touching it.
    QPointer<CalendarAccess> self(this);
    QThread *thread = QThread::create(std::move(work));
    // The thread is owned by itself: the window may close while it runs.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // With `this` as the context the lambda runs in the window's thread; m_busy is cleared before
    // `done`, so busy() is already false inside loaded() and desktopChanged().
    connect(thread, &QThread::finished, this, [self, done = std::move(done)] {
        if (!self)
            return;
        self->m_busy = false;
        done();
    });
    thread->start();
}

void CalendarAccess::showLoaded(const Loaded &loaded)
{
    m_profile = loaded.profile;
    m_served = loaded.folders.served;
    // Only a failure before the profile was read shows alone; a later failure still shows what was
    // read, with the message in the status line.
    if (!loaded.failure.isEmpty() && m_profile.directory.isEmpty()) {
        m_status->setText(loaded.failure);
        return;
    }
    for (const DavFolder &folder : m_served) {
        auto *item =
            new QTreeWidgetItem(m_addresses, {folder.path, kindName(folder.kind),
                                              collectionUrl(m_profile, folder).toString()});
        // One row per served folder; column 2 holds the URL that copyAddress() copies.
        item->setFlags(item->flags() | Qt::ItemIsSelectable);
    }
    // Without a positive port no service address is shown; the field stays empty.
    if (m_profile.dav.port > 0) {
        m_serviceAddress->setText(serviceUrl(m_profile).toString());
    }
    m_user->setText(m_profile.dav.user);
    m_password->setText(QString::fromUtf8(loaded.password));
    m_copyPassword->setEnabled(!loaded.password.isEmpty());

    QStringList notes;
    if (!m_profile.dav.enabled)
        notes.append(QStringLiteral("The calendar and contacts service is turned off for this "
                                    "profile: the programs reach the folders only while it runs."));
    if (m_served.isEmpty())
        notes.append(QStringLiteral("No calendar, task or contact folder can be offered yet."));
    if (!loaded.folders.notServed.isEmpty())
        notes.append(QStringLiteral("These folders keep their items only in the store file and "
                                    "cannot be offered until they are moved into a folder of "
                                    "files (a vdir store): %1.")
                         .arg(loaded.folders.notServed.join(QStringLiteral(", "))));
    m_note->setText(notes.join(u' '));
    m_note->setVisible(!notes.isEmpty());

    {
        // Sets the switch to what was found on disk without starting setShownInDesktop().
        const QSignalBlocker quiet(m_showInDesktop);
        m_showInDesktop->setChecked(loaded.shownInDesktop);
    }
    // The switch needs at least one served folder and a password, because showing folders on the
    // desktop hands them the password.
    m_showInDesktop->setEnabled(!m_served.isEmpty() && !loaded.password.isEmpty());
    // Empty on success, which clears "Reading the profile…".
    m_status->setText(loaded.failure);
}

void CalendarAccess::setShownInDesktop(bool shown)
{
    // Off until the job ends, so a second click cannot start a second job while the first runs.
    m_showInDesktop->setEnabled(false);
    m_status->setText(shown ? QStringLiteral("Adding the folders to the desktop…")
                            : QStringLiteral("Taking the folders away from the desktop…"));
    auto failure = std::make_shared<QString>();
    offThread(
        [failure, shown, profile = m_profile, served = m_served,
         secret = m_password->text().toUtf8()] {
            try {
                if (shown)
                    showInDesktop(profile, served, secret);
                else
                    hideFromDesktop(profile);
            } catch (const Exception &e) {
                *failure = e.message();
            }
        },
        [this, failure, shown] {
            // On success the switch keeps the state the person chose.
            if (failure->isEmpty()) {
                m_status->setText(
                    shown ? QStringLiteral("The folders appear in GNOME Calendar and Contacts "
                                           "within a few seconds.")
                          : QStringLiteral("The folders are no longer in GNOME Calendar and "
                                           "Contacts."));
            } else {
                m_status->setText(*failure);
                // What is on disk decides what the switch says.
                const QSignalBlocker quiet(m_showInDesktop);
                m_showInDesktop->setChecked(!desktopSourceUids(m_profile).isEmpty());
            }
            // Turned back on after success and after failure alike.
            m_showInDesktop->setEnabled(true);
            emit desktopChanged();
        });
}

void CalendarAccess::copyPassword()
{
    // setMimeData takes ownership of the data, hence release() on the unique_ptr.
    QApplication::clipboard()->setMimeData(secretText(m_password->text()).release());
    m_status->setText(QStringLiteral("The password is on the clipboard."));
}

void CalendarAccess::copyAddress()
{
    // Does nothing when no row is current.
    if (const QTreeWidgetItem *item = m_addresses->currentItem())
        QApplication::clipboard()->setText(item->text(2));
}
