#pragma once

#include <QString>

class LogFile;
class XmlStorage;

// The per-user application-data folder: $XDG_DATA_HOME, else ~/.local/share. No trailing "/".
[[nodiscard]] QString ApplicationDataFolder();

// The settings directory of the program: the application-data folder + "/Drumel/" + appName.
[[nodiscard]] QString SettingsDirectory(const QString &appName);

// Creates `directory` with every missing parent, names the log file directory + "/error.log"
// (saved after every record) and the settings store's file directory + "/config.xml" (which
// loads it). Throws Exception when the directory cannot be created.
void CreateConfigFiles(const QString &directory, LogFile &log, XmlStorage &settings);

// The program's version as "major.minor.release", compiled in from the project version.
[[nodiscard]] QString ReadAppVersion();
