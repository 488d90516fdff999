#pragma once

#include <QStringList>

class QTextStream;

namespace mailstore {

// Runs one `mailstore` command line. `arguments` are the words after the program name, for
// example {"--profile", "/tmp/p", "list", "--folder", "Personal Folders/Inbox"}.
//
// Results go to `out`, one line per object, fields separated by tabs, entry id first; a
// backslash, tab, carriage return or newline inside a field is written as \\, \t, \r or \n.
// Errors go to `err` as one line "mailstore: COMMAND: what is wrong" (a usage error adds the
// command's synopsis). Returns the exit status: 0 done, 1 the command failed (no profile, an
// unknown folder path or entry id, an unreadable file, a refusal of the store), 2 a usage error
// (unknown command or option, a missing or malformed argument).
[[nodiscard]] int runMailstoreCommand(const QStringList &arguments, QTextStream &out,
                                      QTextStream &err);

} // namespace mailstore
