#pragma once

#include "package/PartList.h"

#include <QString>
#include <QStringList>

// The files of one update package on disk, as both computers name them. A package {dir} travels
// as a split archive: numbered parts {dir}.z01, {dir}.z02, ... and a final part, {dir}.zip or
// {dir} with the sender's extension, listed in the part list {dir}.txt.

// Where the sender keeps the packages it is mailing: "<outbox>.sending/", beside the package
// directories that keep filling meanwhile.
[[nodiscard]] QString SendingDir(const QString &outboxDir);

// Removes from `dir` the archive parts and the part list of package `name` that a failed run
// left: "<name>.txt", "<name>.zNN", any other "<name>.<ext>" file and the temporaries of a part
// being written when the run was killed (".<name>.zip-XXXXXX"). Directories stay.
void RemovePackageParts(const QString &dir, const QString &name);

// Moves the package directory `source` to `target`. When `target` exists already (a package that
// failed to leave), the files of `source` replace theirs and the two "info.xml" are merged: the
// newer "User", "FolderName" and "DefaultItemType" win, "DeletedItems" holds the names of both
// but those whose item file `source` brings (restored since), each with its deletion version
// (DeletedVersionPath), the newer one first.
// Nothing happens when `source` does not exist. Throws when a file cannot be moved.
void MergePackageDir(const QString &source, const QString &target);

// Moves every "*.broken" file (an info.xml that could not be read, set aside by its store) out of
// the package directory `packageDir` into "<outbox>.broken/", so that it never travels, and
// throws PackageError naming them: the deletions such a file held do not travel either, and the
// error log says so. Does nothing when there is none.
void SetAsideBroken(const QString &packageDir, const QString &outboxDir);

// Writes the part list: one name a line, each line ended by CR LF. Throws on a write failure.
void WritePartList(const QString &path, const QStringList &parts);
