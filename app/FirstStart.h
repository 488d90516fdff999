#pragma once

#include "platform/Seams.h"

#include <QString>

class QProcessEnvironment;

// The first start of an installed copy: with no mail profile yet, a person is shown the
// mail-account window (AccountSetup); when nobody watches, the program makes the default
// post-office profile as `./run.sh` does, so that it works when started from the application
// menu.
namespace FirstStart {

// The profile the mail store opens: `$MAILSTORE_PROFILE`, else `<XDG data>/Drumel/Mail/default`.
[[nodiscard]] QString profileDirectory();

// Makes the default profile when it has none, with the `mailstore` program beside this one:
// the address `$QUORVEL_ADDRESS`, else `<user>@<host>`, a local post office in
// `<XDG data>/Drumel/PostOffice`, and its folders as files (a vdir store) in
// Profile::newFilesDirectory(), `<XDG data>/Drumel/Folders/default`. Returns what it did for the
// log ("" when there was a profile already); throws Exception when the profile could not be made
// (the logon then says how).
[[nodiscard]] QString makeDefaultProfile();

// Whether a person is there to fill in the mail-account window.
enum class Watcher { Person, Nobody };

// Nobody when the address is given (`QUORVEL_ADDRESS`: `./run.sh`, scripts and tests name it),
// a script answers every dialog (`QUORVEL_UNATTENDED`), or the platform shows no window
// (`offscreen`, `minimal`); a person otherwise.
[[nodiscard]] Watcher watcherFor(const QProcessEnvironment &environment,
                                 const QString &platformName);

// watcherFor() of this process and its platform. A seam, so a test can ask for the window.
[[nodiscard]] Seam<Watcher()> &watcher();

// What a start does before the main window.
enum class Plan {
    None,              // the profile exists
    SetupWindow,       // a person chooses: AccountSetup
    PostOfficeProfile, // makeDefaultProfile()
};
[[nodiscard]] Plan plan();

} // namespace FirstStart
