#pragma once

// The info.xml of a package directory as the tests read and write it: the sender ("User"), the
// deletions ("DeletedItems"), a deleted item's version, through the same storage the program
// uses.

#include "settings/CommaText.h"
#include "settings/XmlStorage.h"

#include <QDir>
#include <QString>
#include <QStringList>

// The path of the info.xml in `packageDir` (with or without a trailing slash).
inline QString packageInfoPath(const QString &packageDir)
{
    return QDir(packageDir).filePath(QStringLiteral("info.xml"));
}

// Value `key` of the info.xml in `packageDir`; empty when the file or the value is missing.
inline QString readPackageInfo(const QString &packageDir, QStringView key)
{
    XmlStorage info(XmlStorage::packageInfoOptions());
    info.setFileName(packageInfoPath(packageDir));
    return info.readString(key);
}

// The item files that the info.xml in `packageDir` records as deleted.
inline QStringList packageDeletedItems(const QString &packageDir)
{
    return CommaText::split(readPackageInfo(packageDir, u"DeletedItems"));
}

// Writes value `key` of the info.xml in `packageDir` (made when missing) to the disk.
inline void writePackageInfo(const QString &packageDir, QStringView key, const QString &value)
{
    XmlStorage info(XmlStorage::packageInfoOptions());
    info.setFileName(packageInfoPath(packageDir));
    info.writeString(key, value);
    info.setFileName(QString());
}
