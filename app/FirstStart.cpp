/*
 * Decides what a start does when no mail profile exists yet, and makes the default profile when
 * nobody can fill in the account window. plan() checks for profile.ini in profileDirectory() and
 * asks the watcher() seam whether a person is present. makeDefaultProfile() then runs the
 * `mailstore` program beside this one with `init`, waits up to a minute, and turns a failed run
 * into an Exception that carries the program's error output.
 */
#include "app/FirstStart.h"

#include "mailstore/core/Profile.h"
#include "platform/Exception.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

namespace FirstStart {

namespace {

QString dataDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString userName()
{
    // Uses the account name from the password database first, then $USER, then the literal "user".
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER", QStringLiteral("user"));
}

} // namespace

QString profileDirectory()
{
    // An empty MAILSTORE_PROFILE counts as unset.
    const QString given = qEnvironmentVariable("MAILSTORE_PROFILE");
    return given.isEmpty() ? dataDirectory() + QStringLiteral("/Drumel/Mail/default") : given;
}

namespace {

bool hasProfile(const QString &directory)
{
    return QFileInfo::exists(directory + QStringLiteral("/profile.ini"));
}

} // namespace

Watcher watcherFor(const QProcessEnvironment &environment, const QString &platformName)
{
    // An empty QUORVEL_ADDRESS does not count, but QUORVEL_UNATTENDED counts as soon as it is set,
    // even with an empty value.
    if (!environment.value(QStringLiteral("QUORVEL_ADDRESS")).isEmpty() ||
        environment.contains(QStringLiteral("QUORVEL_UNATTENDED")))
        return Watcher::Nobody;
    if (platformName == u"offscreen" || platformName == u"minimal")
        return Watcher::Nobody;
    return Watcher::Person;
}

Seam<Watcher()> &watcher()
{
    // Built once, on the first call; a test may replace the function held by the returned seam.
    static Seam<Watcher()> seam{[] {
        return watcherFor(QProcessEnvironment::systemEnvironment(),
                          QGuiApplication::platformName());
    }};
    return seam;
}

Plan plan()
{
    if (hasProfile(profileDirectory()))
        return Plan::None;
    // With no profile, only a person gets the setup window; in every other case the default
    // profile is made.
    return watcher()() == Watcher::Person ? Plan::SetupWindow : Plan::PostOfficeProfile;
}

QString makeDefaultProfile()
{
    const QString profile = profileDirectory();
    // Checked again here, so a second call after success does nothing and returns an empty string.
    if (hasProfile(profile))
        return {};
    QString address = qEnvironmentVariable("QUORVEL_ADDRESS");
    if (address.isEmpty())
        address = userName() + u'@' + QHostInfo::localHostName();
    const QString postOffice = dataDirectory() + QStringLiteral("/Drumel/PostOffice");
    const QString mailstore = QCoreApplication::applicationDirPath() + QStringLiteral("/mailstore");
    const QString files = mailstore::Profile::newFilesDirectory(profile);
    QProcess init;
    init.start(mailstore, {QStringLiteral("--profile"), profile, QStringLiteral("init"),
                           QStringLiteral("--address"), address, QStringLiteral("--post-office"),
                           postOffice, QStringLiteral("--vdir"), files});
    // Fails when the program cannot start, runs past 60 000 ms, crashes or exits with a non-zero
    // code; the message then joins Qt's error string and the trimmed standard error.
    if (!init.waitForFinished(60000) || init.exitStatus() != QProcess::NormalExit ||
        init.exitCode() != 0)
        throw Exception(
            QStringLiteral("The mail profile %1 could not be made: %2")
                .arg(profile, init.errorString() + u' ' +
                                  QString::fromLocal8Bit(init.readAllStandardError()).trimmed()));
    return QStringLiteral("Created the mail profile %1 for %2 (post office %3, folders in %4).")
        .arg(profile, address, postOffice, files);
}

} // namespace FirstStart
