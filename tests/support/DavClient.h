#pragma once

// A computer's calendar service as the desktop's calendar programs see it: its addresses, user and
// password as `mailstore dav` prints them, and a client (tests/mailstore/davclient.py: the caldav
// library for events and tasks, WebDAV requests for contacts) that makes, changes, deletes and
// lists items there. Run by Debian's Python, which has the caldav library.

#include "support/TwoComputers.h"

#include <QMap>
#include <QProcess>

namespace e2e {

inline const QString DebianPython = QStringLiteral("/usr/bin/python3");
inline const QString DavClientScript =
    QStringLiteral(QUORVEL_TEST_DATA "/../mailstore/davclient.py");

// Why the calendar service cannot run in this test, or nothing: no Secret Service in the test's
// session (tests/support/with-secret-service), or Radicale, vdirsyncer or the caldav library
// missing.
[[nodiscard]] inline QString davMissing()
{
    if (const QString why = qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE"); !why.isEmpty())
        return why;
    QProcess probe;
    probe.start(DebianPython, {"-c", "import radicale, caldav, vdirsyncer"});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        return QStringLiteral("Radicale, vdirsyncer or python3-caldav is not installed "
                              "(scripts/install-deps installs them)");
    return {};
}

struct DavAccount {
    QMap<QString, QString> addresses; // folder path -> collection address
    QString user;
    QString password;
    QString error; // why `mailstore dav` failed, or nothing
};

// Asks `c`'s `mailstore dav` and `mailstore dav --password`.
[[nodiscard]] inline DavAccount davAccount(const Computer &c)
{
    DavAccount account;
    const Output listed = c.mailstore({"dav"});
    if (listed.exitCode != 0) {
        account.error = "mailstore dav: " + listed.error;
        return account;
    }
    for (const QStringList &row : listed.rows) {
        if (row.size() != 2)
            continue;
        if (row.first() == u"user")
            account.user = row.last();
        else
            account.addresses.insert(row.first(), row.last());
    }
    const Output secret = c.mailstore({"dav", "--password"});
    if (secret.exitCode != 0 || secret.rows.isEmpty()) {
        account.error = "mailstore dav --password: " + secret.error;
        return account;
    }
    account.password = secret.rows.first().first();
    return account;
}

// What kind of item a folder holds, as the client names it.
enum class ItemKind { Event, Task, Contact };
[[nodiscard]] inline QString clientName(ItemKind kind)
{
    switch (kind) {
    case ItemKind::Event:
        return QStringLiteral("event");
    case ItemKind::Task:
        return QStringLiteral("task");
    case ItemKind::Contact:
        return QStringLiteral("contact");
    }
    return {};
}

// Runs the client with `args` as `account`'s user; its output lines, split at tabs.
[[nodiscard]] inline Output davClient(const DavAccount &account, const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DAV_USER"), account.user);
    env.insert(QStringLiteral("DAV_PASSWORD"), account.password);
    return runTool(DebianPython, QStringList{DavClientScript} + args, env);
}

// The summaries (contacts: names) the client lists in the collection at `url`; empty when it
// cannot list it.
[[nodiscard]] inline QStringList davSummaries(const DavAccount &account, ItemKind kind,
                                              const QString &url)
{
    QStringList summaries;
    const Output listed = davClient(account, {"list", clientName(kind), url});
    for (const QStringList &row : listed.rows)
        if (row.size() == 2 && row.first() != u"ctag")
            summaries << row.last();
    return summaries;
}

} // namespace e2e
