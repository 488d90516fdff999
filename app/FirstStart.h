#pragma once

#include <QString>

// The first start of an installed copy: with no mail profile yet, the program makes the default
// one as `./run.sh` does, so that it works when started from the application menu.
namespace FirstStart {

// The profile the mail store opens: `$MAILSTORE_PROFILE`, else `<XDG data>/Drumel/Mail/default`.
[[nodiscard]] QString profileDirectory();

// Makes the default profile when it has none, with the `mailstore` program beside this one:
// the address `$QUORVEL_ADDRESS`, else `<user>@<host>`, and a local post office in
// `<XDG data>/Drumel/PostOffice`. Returns what it did for the log ("" when there was a profile
// already); throws Exception when the profile could not be made (the logon then says how).
[[nodiscard]] QString makeDefaultProfile();

} // namespace FirstStart
