#pragma once

// The Secret Service as others see it: from outside the program, as a person would (secret-tool,
// libsecret's command, looks up what QtKeychain stored under a service ("server") and key
// ("user")), and from a thread of the program's own, as the transport asks it. The tests that use
// it run in tests/support/with-secret-service.

#include "mailstore/transport/Transport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

// The secret stored with these attributes (name, value, name, value…), "" when there is none.
inline QString secretToolLookup(const QStringList &attributes)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), QStringList{QStringLiteral("lookup")} + attributes);
    if (!tool.waitForFinished(30000))
        return QStringLiteral("(secret-tool did not finish)");
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The password stored under `service` and `key`, "" when there is none.
inline QString secretToolLookup(const QString &service, const QString &key)
{
    return secretToolLookup({QStringLiteral("server"), service, QStringLiteral("user"), key});
}

// Runs `work` on a thread of its own while this thread's event loop runs; returns what it threw.
inline QString onAnotherThread(const std::function<void()> &work)
{
    QString failure;
    const std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            work();
        } catch (const mailstore::TransportError &e) {
            failure = e.message();
        }
    }));
    thread->start();
    while (!thread->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return failure;
}
