/*
 * Runs a Radicale server, plus one vdirsyncer pairing between it and each served folder's vdir
 * directory, all as child processes of this object. start() prepares the private directory, the
 * lock and the configuration, hashes the password with python's bcrypt, writes the htpasswd file
 * and starts Radicale. probe() polls the port until Radicale answers; from then on the file
 * watcher and runSync() keep both sides in step, running discover first and sync after it. m_phase
 * guards each step, so timers and process signals that arrive late do nothing once stop() has run.
 * fail() stops everything and then emits failed.
 */
#include "mailstore/dav/DavService.h"

#include "mailstore/core/Sqlite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpSocket>

#include <csignal>
#include <sys/prctl.h>

namespace mailstore::dav {

namespace {

const QString Python = QStringLiteral("/usr/bin/python3");
const QString Vdirsyncer = QStringLiteral("/usr/bin/vdirsyncer");
// The password reaches vdirsyncer only through this environment variable, which its configuration
// reads back with printenv; the password itself is never written into the file.
const QString PasswordVariable = QStringLiteral("QUORVEL_DAV_PASSWORD");

// Every request of a client checks its password against the hash, and Radicale keeps no cache:
// the cost stays low. The password is 24 random letters and digits (over 140 bits), so the hash's
// cost adds nothing against guessing it.
const QString HashScript = QStringLiteral("import bcrypt, sys\n"
                                          "sys.stdout.write(bcrypt.hashpw(sys.stdin.buffer.read(), "
                                          "bcrypt.gensalt(5)).decode())\n");

constexpr int ProbeInterval = 100; // ms between attempts to reach a starting Radicale
constexpr int ProbeAttempts = 300; // 30 s: Radicale's start on a slow, busy machine
// Upper bound, in ms, on the wait before restarting a Radicale that ended after it had served;
// onRadicaleEnded doubles the wait from 1000 ms with each death.
constexpr int MaxRestartDelay = 60000;
constexpr int MaxRetries = 3; // runs after a failed vdirsyncer run before waiting for a change
constexpr int EndWait = 5000; // ms a child has to end after SIGTERM

// Serialises a one-element array and cuts off the first and last characters, the brackets: /home/x
// gives ["/home/x"] and then "/home/x", quotes included.
QString json(const QString &text)
{
    // A JSON string is what vdirsyncer's configuration takes as a value; it quotes whatever a path
    // or a name holds.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

void writePrivate(const QString &path, const QByteArray &content)
{
    // QSaveFile writes to a temporary file and replaces `path` only at commit(), so a failed or
    // short write leaves the earlier content in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw StoreError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!file.commit())
        throw StoreError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

void makePrivateDirectory(const QString &path)
{
    // mkpath also succeeds when the directory already exists, and the owner-only mode is applied
    // on every call, also to a directory made earlier.
    if (!QDir().mkpath(path))
        throw StoreError(QStringLiteral("Cannot make the directory %1").arg(path));
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Builds the .Radicale.props content for a folder: its display name, the collection's tag, and,
// for calendars only, the one component type it accepts. Contacts get no component set.
QByteArray collectionProps(const DavFolder &folder)
{
    QJsonObject props{{QStringLiteral("D:displayname"), folder.displayName}};
    if (folder.kind == CollectionKind::Contacts) {
        props.insert(QStringLiteral("tag"), QStringLiteral("VADDRESSBOOK"));
    } else {
        props.insert(QStringLiteral("tag"), QStringLiteral("VCALENDAR"));
        props.insert(QStringLiteral("C:supported-calendar-component-set"),
                     folder.kind == CollectionKind::Tasks ? QStringLiteral("VTODO")
                                                          : QStringLiteral("VEVENT"));
    }
    return QJsonDocument(props).toJson(QJsonDocument::Compact);
}

// The SHA-256 fingerprint of the first certificate of a PEM file, as vdirsyncer's
// verify_fingerprint takes it ("AB:CD:…"); empty when the file holds none.
QString pemFingerprint(const QByteArray &pem)
{
    static const QRegularExpression block(
        QStringLiteral("-----BEGIN CERTIFICATE-----([^-]+)-----END CERTIFICATE-----"));
    // Only the first BEGIN/END pair is matched; the capture excludes '-', so it takes the whole
    // base64 body, line breaks included, which fromBase64 skips over.
    const QRegularExpressionMatch match = block.match(QString::fromLatin1(pem));
    if (!match.hasMatch())
        return {};
    const QByteArray der = QByteArray::fromBase64(match.captured(1).toLatin1());
    // toHex(':') separates the bytes with colons, giving 32 upper-case pairs.
    return QString::fromLatin1(
        QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper());
}

// A path goes into Radicale's configuration as one line of an INI file.
void checkOneLine(const QString &path)
{
    // Any character below 0x20, a newline or tab included, would end or break the INI line the
    // path goes into.
    for (const QChar c : path)
        if (c.unicode() < 0x20)
            throw StoreError(
                QStringLiteral("The calendar service cannot use a path with control characters: %1")
                    .arg(path));
}

void endChild(QProcess &process)
{
    // A child that never started, or has already ended, needs nothing. Otherwise it gets SIGTERM
    // and up to EndWait ms, then SIGKILL and one more wait, so this blocks for at most about 10 s.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(EndWait)) {
        process.kill();
        process.waitForFinished(EndWait);
    }
}

QString tail(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Only the last 2000 bytes of the log go into a message, trimmed; a log that cannot be opened
    // gives an empty text.
    if (file.size() > 2000)
        file.seek(file.size() - 2000);
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

// Every path lies under the profile's dav directory; the constructor only names them and touches
// no file.
DavFiles::DavFiles(const Profile &profile)
    : directory(QDir(profile.directory).filePath(QStringLiteral("dav"))),
      storage(directory + QStringLiteral("/storage")),
      radicaleConfig(directory + QStringLiteral("/radicale.conf")),
      users(directory + QStringLiteral("/users")),
      syncConfig(directory + QStringLiteral("/vdirsyncer.conf")),
      syncStatus(directory + QStringLiteral("/status")),
      changed(directory + QStringLiteral("/changed")),
      log(directory + QStringLiteral("/service.log")),
      lock(directory + QStringLiteral("/service.lock"))
{
}

DavService::DavService(Profile profile, QList<DavFolder> folders, QByteArray password,
                       QObject *parent)
    : QObject(parent), m_profile(std::move(profile)), m_folders(std::move(folders)),
      m_password(std::move(password)), m_files(m_profile)
{
    // Changes that come within 200 ms of each other, such as a burst of file events, start one
    // sync, because each start() of the single-shot timer restarts the wait.
    m_syncDelay.setSingleShot(true);
    m_syncDelay.setInterval(200);
    connect(&m_syncDelay, &QTimer::timeout, this, &DavService::runSync);
    m_restartDelay.setSingleShot(true);
    // The starting restart delay; onRadicaleEnded raises it with each death, and a successful
    // probe sets it back.
    m_restartDelay.setInterval(1000);
    connect(&m_restartDelay, &QTimer::timeout, this, &DavService::startRadicale);
    m_probeTimer.setSingleShot(true);
    m_probeTimer.setInterval(ProbeInterval);
    connect(&m_probeTimer, &QTimer::timeout, this, &DavService::probe);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this](const QString &path) {
        // A file replaced rather than touched leaves the watch: take it up again.
        if (!m_watcher.files().contains(path) && QFile::exists(path))
            m_watcher.addPath(path);
        requestSync();
    });
    // A file added to or removed from a watched folder directory shows up here.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &DavService::requestSync);
}

DavService::~DavService()
{
    stop();
}

void DavService::start()
{
    // Only a stopped service starts; a call while hashing, starting or running does nothing.
    if (m_phase != Phase::Stopped)
        return;
    try {
        prepare();
    } catch (const Exception &e) {
        fail(e.message());
        return;
    }
    m_phase = Phase::Hashing;
    m_hasher = std::make_unique<QProcess>();
    m_hasher->setProgram(Python);
    m_hasher->setArguments({QStringLiteral("-c"), HashScript});
    // The output must look like a bcrypt hash, starting "$2". On success it becomes the single
    // USER:HASH line of the users file that the configuration names as htpasswd.
    connect(m_hasher.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus how) {
        const QByteArray hash = m_hasher->readAllStandardOutput().trimmed();
        const QString error = QString::fromUtf8(m_hasher->readAllStandardError()).trimmed();
        if (how != QProcess::NormalExit || code != 0 || !hash.startsWith("$2")) {
            fail(QStringLiteral("Cannot hash the calendar service's password (python3-bcrypt): %1")
                     .arg(error));
            return;
        }
        try {
            writePrivate(m_files.users, m_profile.dav.user.toUtf8() + ':' + hash + '\n');
        } catch (const Exception &e) {
            fail(e.message());
            return;
        }
        startRadicale();
    });
    // Only FailedToStart is handled here; a crash arrives in finished() as an abnormal exit.
    connect(m_hasher.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            fail(QStringLiteral("Cannot start %1: %2").arg(Python, m_hasher->errorString()));
    });
    // The password goes to python's stdin rather than its command line, and closing the channel
    // ends the script's read.
    m_hasher->start();
    m_hasher->write(m_password);
    m_hasher->closeWriteChannel();
}

void DavService::prepare()
{
    // The user name becomes a directory, an htpasswd entry and a URL segment, so it cannot start
    // with '.' or '-' and cannot hold '/' or ':'.
    static const QRegularExpression userName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
    const QString &user = m_profile.dav.user;
    if (!userName.match(user).hasMatch())
        throw StoreError(QStringLiteral("The calendar service's user name may hold only letters, "
                                        "digits, '.', '_' and '-': %1")
                             .arg(user));
    // Checked before anything is made, since this directory's path and the paths under it are
    // written into Radicale's configuration.
    checkOneLine(m_files.directory);

    makePrivateDirectory(m_files.directory);
    // One service per profile: a second would rewrite the first one's files and find its port
    // taken.
    m_lock = std::make_unique<QLockFile>(m_files.lock);
    // With a stale time of 0, a lock file is never judged stale by its age; tryLock(0) fails at
    // once instead of waiting, and the holder's pid goes into the message.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString application;
        m_lock->getLockInfo(&pid, &host, &application);
        // The lock object goes before the throw, so a failed prepare() holds no lock.
        m_lock.reset();
        throw StoreError(
            QStringLiteral("The calendar service of this profile already runs (process %1)")
                .arg(pid));
    }
    makePrivateDirectory(m_files.syncStatus);
    makePrivateDirectory(m_files.storage);
    writeConfiguration();

    // Append creates the hook's file when it is missing, so the watcher has a file to watch, and
    // leaves an existing one unchanged.
    QFile changed(m_files.changed);
    if (!changed.open(QIODevice::Append))
        throw StoreError(
            QStringLiteral("Cannot write %1: %2").arg(m_files.changed, changed.errorString()));
    // The log starts empty on each start, so tail() shows only this run's output.
    QFile(m_files.log).resize(0);
}

void DavService::writeConfiguration()
{
    const QString &user = m_profile.dav.user;
    // Collections live under collection-root/USER/NAME; the user directory is made first, so the
    // listing below always finds it.
    const QString root = m_files.storage + QStringLiteral("/collection-root");
    makePrivateDirectory(root + u'/' + user);

    // The collections: one per served folder, named by its entry id; everything else under the
    // root (gone folders, a former user name) goes.
    QStringList kept;
    for (const DavFolder &folder : std::as_const(m_folders)) {
        // The third '/' section of "/USER/ENTRYID/" is the entry id, which names the collection's
        // directory.
        const QString name = folder.collection.section(u'/', 2, 2);
        kept.append(name);
        const QString dir = root + u'/' + user + u'/' + name;
        if (!QFileInfo::exists(dir)) {
            // A new collection starts empty: vdirsyncer's memory of an earlier one by that name
            // would take that for the deletion of every item.
            QFile::remove(m_files.syncStatus + QStringLiteral("/f_") + name +
                          QStringLiteral(".items"));
            QFile::remove(m_files.syncStatus + QStringLiteral("/f_") + name +
                          QStringLiteral(".collections"));
        }
        makePrivateDirectory(dir);
        const QString propsPath = dir + QStringLiteral("/.Radicale.props");
        const QByteArray props = collectionProps(folder);
        QFile current(propsPath);
        // Rewritten only when the content differs, so an unchanged folder leaves its props file
        // untouched.
        if (!current.open(QIODevice::ReadOnly) || current.readAll() != props)
            writePrivate(propsPath, props);
    }
    for (const QString &other : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (other != user)
            QDir(root + u'/' + other).removeRecursively();
    // Hidden lists dot entries too, but any name starting with '.' is kept; only directories of
    // folders no longer served are removed.
    for (const QString &other :
         QDir(root + u'/' + user).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        if (!kept.contains(other) && !other.startsWith(u'.'))
            QDir(root + u'/' + user + u'/' + other).removeRecursively();

    // Radicale: our storage, our users, only their own collections. Its hook runs inside its
    // write lock with its process group killed afterwards, so it only touches a file (in the
    // storage's parent, the hook's working directory being the storage) that we watch.
    const bool network = m_profile.dav.reach == DavSettings::Reach::Network;
    const QString port = QString::number(m_profile.dav.port);
    // Without network reach, Radicale listens only on the loopback address.
    QString server = QStringLiteral("[server]\nhosts = 127.0.0.1:%1\n").arg(port);
    QString fingerprint;
    if (network) {
        const QString &certificate = m_profile.dav.certificate;
        const QString &key = m_profile.dav.key;
        QFile certificateFile(certificate);
        // Both files must be named and openable; only the certificate's content is read, for its
        // fingerprint.
        if (certificate.isEmpty() || key.isEmpty() || !certificateFile.open(QIODevice::ReadOnly) ||
            !QFile(key).open(QIODevice::ReadOnly))
            throw StoreError(QStringLiteral(
                "The calendar service reachable from the network needs TLS: profile.ini's [dav] "
                "certificate and key must name readable PEM files"));
        fingerprint = pemFingerprint(certificateFile.readAll());
        if (fingerprint.isEmpty())
            throw StoreError(QStringLiteral("No PEM certificate in %1 for the calendar service")
                                 .arg(certificate));
        checkOneLine(certificate);
        checkOneLine(key);
        // With network reach, Radicale listens on every IPv4 and IPv6 address with TLS, and both
        // paths are made absolute.
        server = QStringLiteral("[server]\nhosts = 0.0.0.0:%1, [::]:%1\nssl = True\n"
                                "certificate = %2\nkey = %3\n")
                     .arg(port, QFileInfo(certificate).absoluteFilePath(),
                          QFileInfo(key).absoluteFilePath());
    }
    // bcrypt here matches the hash the users file holds; owner_only confines the single user to
    // collections under its own name.
    const QString radicale = server + QStringLiteral("[auth]\ntype = htpasswd\n"
                                                     "htpasswd_filename = %1\n"
                                                     "htpasswd_encryption = bcrypt\n"
                                                     "[rights]\ntype = owner_only\n"
                                                     "[web]\ntype = none\n"
                                                     "[storage]\nfilesystem_folder = %2\n"
                                                     "hook = touch ../changed\n"
                                                     "[logging]\nlevel = warning\n"
                                                     "mask_passwords = True\n")
                                          .arg(m_files.users, m_files.storage);
    writePrivate(m_files.radicaleConfig, radicale.toUtf8());

    // vdirsyncer: one pair per folder (its filesystem storage sees one directory level). The vdir
    // side wins a conflict: it is the version the store has recorded and already shared with the
    // other computers; the client sees it at its next request, and the overwritten edit is the
    // one change that is lost.
    QString sync = QStringLiteral("[general]\nstatus_path = %1\n").arg(json(m_files.syncStatus));
    const QString scheme = network ? QStringLiteral("https") : QStringLiteral("http");
    for (const DavFolder &folder : std::as_const(m_folders)) {
        // Each pair and its two storages are named f_ENTRYID, the same prefix the status files
        // removed above carry.
        const QString name = QStringLiteral("f_") + folder.collection.section(u'/', 2, 2);
        const bool contacts = folder.kind == CollectionKind::Contacts;
        // collections = null makes each pair sync exactly the one collection that its path and URL
        // name.
        sync += QStringLiteral("\n[pair %1]\na = \"%1_vdir\"\nb = \"%1_dav\"\ncollections = null\n"
                               "conflict_resolution = \"a wins\"\n")
                    .arg(name);
        sync += QStringLiteral("\n[storage %1_vdir]\ntype = \"filesystem\"\npath = %2\n"
                               "fileext = \"%3\"\n")
                    .arg(name, json(folder.directory),
                         contacts ? QStringLiteral(".vcf") : QStringLiteral(".ics"));
        sync +=
            QStringLiteral("\n[storage %1_dav]\ntype = \"%2\"\nurl = %3\nusername = %4\n"
                           "password.fetch = [\"command\", \"printenv\", \"%5\"]\n")
                .arg(
                    name, contacts ? QStringLiteral("carddav") : QStringLiteral("caldav"),
                    json(
                        QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme, port, folder.collection)),
                    json(user), PasswordVariable);
        // Calendar storages are narrowed to the single component type that collectionProps
        // declares for the collection.
        if (!contacts)
            sync += QStringLiteral("item_types = [\"%1\"]\n")
                        .arg(folder.kind == CollectionKind::Tasks ? QStringLiteral("VTODO")
                                                                  : QStringLiteral("VEVENT"));
        if (network)
            sync += QStringLiteral("verify_fingerprint = %1\n").arg(json(fingerprint));
    }
    writePrivate(m_files.syncConfig, sync.toUtf8());
}

void DavService::startRadicale()
{
    // A restart timer can still fire after stop(); a stopped service stays stopped.
    if (m_phase == Phase::Stopped)
        return;
    m_phase = Phase::Starting;
    m_radicale = std::make_unique<QProcess>();
    m_radicale->setProgram(Python);
    m_radicale->setArguments({QStringLiteral("-m"), QStringLiteral("radicale"),
                              QStringLiteral("--config"), m_files.radicaleConfig});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("RADICALE_CONFIG"));
    m_radicale->setProcessEnvironment(environment);
    // Both streams append to the log that prepare() emptied, which tail() reads for failure
    // messages.
    m_radicale->setStandardOutputFile(m_files.log, QIODevice::Append);
    m_radicale->setStandardErrorFile(m_files.log, QIODevice::Append);
    // Radicale ends with us, should we die without stopping it.
    m_radicale->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(m_radicale.get(), &QProcess::finished, this, &DavService::onRadicaleEnded);
    connect(m_radicale.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            fail(QStringLiteral("Cannot start %1: %2").arg(Python, m_radicale->errorString()));
    });
    m_radicale->start();
    // The probe count starts again for every Radicale, restarts included.
    m_probes = 0;
    m_probeTimer.start();
}

void DavService::probe()
{
    if (m_phase != Phase::Starting)
        return;
    // One socket per attempt, parented to the service and deleted later by whichever handler runs.
    auto *socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        socket->deleteLater();
        // An answer counts only while the phase is still Starting and this Radicale is still
        // running, so a connection made after it ended does not pass for it.
        if (m_phase != Phase::Starting || !m_radicale || m_radicale->state() != QProcess::Running)
            return;
        m_phase = Phase::Running;
        m_deaths = 0;
        // A Radicale that answered resets the backoff: m_deaths goes to 0 and the restart delay
        // back to 1000 ms.
        m_restartDelay.setInterval(1000);
        watch();
        runSync();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
        socket->deleteLater();
        if (m_phase != Phase::Starting)
            return;
        // Failed connections are retried until the 300th failure; the log's tail then explains
        // why.
        if (++m_probes >= ProbeAttempts) {
            fail(QStringLiteral("The calendar service did not answer on port %1: %2")
                     .arg(m_profile.dav.port)
                     .arg(tail(m_files.log)));
            return;
        }
        m_probeTimer.start();
    });
    socket->connectToHost(QHostAddress::LocalHost, quint16(m_profile.dav.port));
}

void DavService::onRadicaleEnded()
{
    if (m_phase == Phase::Stopped)
        return;
    const QString reason =
        QStringLiteral("The calendar service (Radicale) ended: %1").arg(tail(m_files.log));
    // m_ready turns true only when the first sync run ends, so a Radicale that dies before that
    // ends the whole service.
    if (!m_ready) {
        // It never served: a bad configuration or a port in use will not mend by itself.
        fail(reason);
        return;
    }
    qWarning("%s", qPrintable(reason));
    // Back to Starting, so runSync ignores requests until the new Radicale has answered a probe.
    m_phase = Phase::Starting;
    ++m_deaths;
    // The delay doubles with each death and stays within 60 s: deaths 1, 2 and 3 give 1, 2 and 4
    // s. From the seventh death on, the shift stays at 6, giving 64 s, cut to 60 s.
    m_restartDelay.setInterval(std::min(MaxRestartDelay, 1000 << std::min(m_deaths - 1, 6)));
    m_restartDelay.start();
}

void DavService::watch()
{
    // The changed file carries Radicale's writes and each folder directory carries the store's own
    // changes; both lead to requestSync.
    QStringList watched{m_files.changed};
    for (const DavFolder &folder : std::as_const(m_folders))
        watched.append(folder.directory);
    // Everything watched before is dropped first, so folders no longer served stop being watched;
    // removePaths is never called with an empty list.
    if (!m_watcher.files().isEmpty())
        m_watcher.removePaths(m_watcher.files());
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
    m_watcher.addPaths(watched);
}

void DavService::setFolders(QList<DavFolder> folders)
{
    if (folders == m_folders)
        return;
    m_folders = std::move(folders);
    if (m_phase == Phase::Stopped || m_phase == Phase::Hashing)
        return; // start() writes them
    try {
        writeConfiguration();
    } catch (const Exception &e) {
        qWarning("The calendar service cannot take the changed folders: %s",
                 qPrintable(e.message()));
        return;
    }
    // New pairs are unknown to vdirsyncer until it discovers them again.
    m_discovered = false;
    // While Starting, a successful probe calls watch() and runSync() itself, with the new folders.
    if (m_phase == Phase::Running) {
        watch();
        requestSync();
    }
}

void DavService::requestSync()
{
    if (m_phase == Phase::Stopped)
        return;
    // Restarts the 200 ms wait; runSync ignores the request unless the service is Running.
    m_syncDelay.start();
}

QProcessEnvironment DavService::syncEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every vdirsyncer run gets the password and a UTF-8 C locale, and loses any inherited
    // VDIRSYNCER_CONFIG, so only --config applies.
    environment.insert(PasswordVariable, QString::fromUtf8(m_password));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.remove(QStringLiteral("VDIRSYNCER_CONFIG"));
    return environment;
}

void DavService::runSync()
{
    if (m_phase != Phase::Running)
        return;
    // One run at a time: a request made during a run is remembered and started again when that run
    // ends.
    if (m_sync && m_sync->state() != QProcess::NotRunning) {
        m_syncAgain = true;
        return;
    }
    m_syncAgain = false;
    // A service that has not discovered since it started, or since the folders changed, runs
    // discover instead of sync; success there queues the sync.
    const bool discovering = !m_discovered;
    m_sync = std::make_unique<QProcess>();
    m_sync->setProgram(Vdirsyncer);
    m_sync->setArguments({QStringLiteral("--verbosity"), QStringLiteral("WARNING"),
                          QStringLiteral("--config"), m_files.syncConfig,
                          discovering ? QStringLiteral("discover") : QStringLiteral("sync")});
    // A client that deletes the last item of a collection means it: vdirsyncer would otherwise
    // refuse to empty the other side. (A vdir store holds back mass deletions on its own.)
    if (!discovering)
        m_sync->setArguments(m_sync->arguments() << QStringLiteral("--force-delete"));
    m_sync->setProcessEnvironment(syncEnvironment());
    // Stdin is the null device, so a run can never read input.
    m_sync->setStandardInputFile(QProcess::nullDevice());
    m_sync->setStandardOutputFile(m_files.log, QIODevice::Append);
    m_sync->setStandardErrorFile(m_files.log, QIODevice::Append);
    m_sync->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(m_sync.get(), &QProcess::finished, this,
            [this, discovering](int code, QProcess::ExitStatus how) {
                if (m_phase == Phase::Stopped)
                    return;
                const bool ok = how == QProcess::NormalExit && code == 0;
                if (discovering) {
                    if (!ok) {
                        // A failed discover ends the whole service, Radicale included.
                        fail(QStringLiteral("vdirsyncer cannot reach the calendar service: %1")
                                 .arg(tail(m_files.log)));
                        return;
                    }
                    m_discovered = true;
                    // Straight on to the first synchronisation, not through the post.
                    QMetaObject::invokeMethod(this, &DavService::runSync, Qt::QueuedConnection);
                    return;
                }
                if (!ok) {
                    qWarning("The calendar service's synchronisation failed: %s",
                             qPrintable(tail(m_files.log)));
                    // Radicale's HTTP/1.0 server now and then closes a connection that
                    // vdirsyncer reuses; a few more runs mend that, a lasting fault waits for the
                    // next change.
                    if (++m_failedRuns <= MaxRetries)
                        m_syncDelay.start();
                } else {
                    m_failedRuns = 0;
                }
                // synced and, the first time, ready are emitted after a failed sync too; only a
                // failed discover prevents them.
                emit synced();
                if (!m_ready) {
                    m_ready = true;
                    emit ready();
                }
                // A request made during this run starts a new run through the event loop, after
                // this handler has returned.
                if (m_syncAgain)
                    QMetaObject::invokeMethod(this, &DavService::runSync, Qt::QueuedConnection);
            });
    connect(m_sync.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            fail(QStringLiteral("Cannot start %1: %2").arg(Vdirsyncer, m_sync->errorString()));
    });
    m_sync->start();
}

// stop() runs before the signal, so a receiver sees a stopped service, which start() accepts
// again.
void DavService::fail(const QString &reason)
{
    stop();
    emit failed(reason);
}

void DavService::stop()
{
    // The phase is set first, so any timer or queued call reached while the children end below
    // returns at once.
    m_phase = Phase::Stopped;
    m_ready = false;
    // The next start() discovers again.
    m_discovered = false;
    m_syncDelay.stop();
    m_restartDelay.stop();
    m_probeTimer.stop();
    if (!m_watcher.files().isEmpty())
        m_watcher.removePaths(m_watcher.files());
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
    // Their finished() signals must not reach a service that is going.
    for (QProcess *process : {m_hasher.get(), m_sync.get(), m_radicale.get()}) {
        if (!process)
            continue;
        process->disconnect(this);
        // The children end one after another: hasher, then vdirsyncer, then Radicale, each with up
        // to two EndWait waits.
        endChild(*process);
    }
    // The lock is released last, after every child has ended, so a new service cannot start while
    // this Radicale still runs.
    m_lock.reset();
}

} // namespace mailstore::dav
