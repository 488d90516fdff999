#include "settings/DruUtils.h"

#include "diagnostics/LogFile.h"
#include "platform/Exception.h"
#include "platform/PrivateFiles.h"
#include "quorvel_version.h"
#include "settings/XmlStorage.h"

#include <QDir>
#include <QStandardPaths>

QString ApplicationDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString SettingsDirectory(const QString &appName)
{
    return ApplicationDataFolder() + QStringLiteral("/Drumel/") + appName;
}

void CreateConfigFiles(const QString &directory, LogFile &log, XmlStorage &settings)
{
    // Private to its owner (0700, its files 0600), also when an older version made it looser:
    // the settings name the people each folder is shared with, the log names addresses.
    if (!makePrivateDirectory(directory))
        throw Exception(QStringLiteral("Cannot create the folder %1").arg(directory));
    const QString base = QDir(directory).absolutePath();
    log.setFileName(base + QStringLiteral("/error.log"));
    log.setAutoSave(AutoSave::On);
    settings.setFileName(base + QStringLiteral("/config.xml"));
}

QString ReadAppVersion()
{
    return QStringLiteral(QUORVEL_VERSION_TEXT);
}
