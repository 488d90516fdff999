#pragma once

// The permission bits of a file as the tests compare them.

#include <QFile>
#include <QString>

#include <sys/stat.h>

// The mode bits (07777) of `path` itself, a link not followed; 07777 when it cannot be read, which
// no file the program makes has.
inline mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 07777;
    return st.st_mode & 07777;
}
