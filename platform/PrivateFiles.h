#pragma once

#include <QString>

// The program's own directories (the mail profile, the settings directory, the inbox and outbox
// work directories) hold mail, keys and addresses: only their owner may read them, whatever the
// umask. A directory is 0700 and the files directly in it 0600, as the GnuPG home is.

// Makes the directory `path` (and missing parents, as the umask says) when it is missing, then
// sets it to 0700 and every regular file directly in it to 0600, so that one made under an older
// version or a looser umask is tightened at its next use. Entries below subdirectories are left
// as they are (the directory itself already keeps others out), as are symbolic links (never
// followed) and entries of another owner. Returns false when the directory cannot be made or
// its own mode cannot be set; a file whose mode cannot be set is skipped. Never throws.
[[nodiscard]] bool makePrivateDirectory(const QString &path);

// Sets the regular file `path` to 0600 when it is one of this user's, without following a
// symbolic link. Returns whether the file has that mode now. Never throws.
bool makePrivateFile(const QString &path);
