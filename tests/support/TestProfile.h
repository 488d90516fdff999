#pragma once

#include "mailstore/core/Profile.h"

#include <QFile>
#include <QTemporaryDir>

// A profile for tests: `name`@example.test, in <dir>/<name>, with the post office <dir>/po
// that every profile of the same directory shares.
enum class Offline { No, Yes };
inline mailstore::Profile makeTestProfile(const QTemporaryDir &dir, const QString &name,
                                          Offline offline = Offline::No, int interval = 60)
{
    mailstore::TransportSettings t;
    t.postOffice = dir.filePath(QStringLiteral("po"));
    return mailstore::Profile::create(dir.filePath(name), name + QStringLiteral("@example.test"),
                                      name, t, interval, offline == Offline::Yes);
}

// The same, and the profile that the mail-store module logs on to from now on.
inline mailstore::Profile useTestProfile(const QTemporaryDir &dir, const QString &name,
                                         Offline offline = Offline::No, int interval = 60)
{
    mailstore::Profile p = makeTestProfile(dir, name, offline, interval);
    qputenv("MAILSTORE_PROFILE", QFile::encodeName(p.directory));
    return p;
}
