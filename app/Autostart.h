#pragma once

#include <QString>

// Whether the program starts when the person logs in: an XDG autostart entry,
// `$XDG_CONFIG_HOME/autostart/<app id>.desktop`, that starts this program to the tray (without
// "gui"). The file is the only record of the choice, so that what the desktop's own settings
// change is what the program shows.
namespace Autostart {

enum class StartAtLogin { No, Yes };

// The entry's path (`$XDG_CONFIG_HOME`, else `~/.config`).
[[nodiscard]] QString entryPath();

// Whether the entry exists and is not turned off: "Hidden=true" (the freedesktop.org key) or
// "X-GNOME-Autostart-enabled=false" (what GNOME's settings write) in its [Desktop Entry] group.
[[nodiscard]] bool enabled();

// Writes the entry (starting `program`, an absolute path) or removes it. Throws Exception when
// the file cannot be written or removed.
void set(StartAtLogin start, const QString &program);

// The entry's text for `program`.
[[nodiscard]] QByteArray entryText(const QString &program);

} // namespace Autostart
