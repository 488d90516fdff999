#pragma once
// What lies below a directory after an extraction, for the archive tests and the fuzz target.

#include <QDir>
#include <QDirIterator>
#include <QStringList>

// Everything below `dir`, directories and hidden files included, as sorted relative paths.
inline QStringList listAll(const QString &dir)
{
    QStringList all;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        all << QDir(dir).relativeFilePath(it.next());
    all.sort();
    return all;
}
