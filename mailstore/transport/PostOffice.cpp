#include "mailstore/transport/PostOffice.h"

#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <atomic>


namespace mailstore {

namespace {

// A name no other delivery uses: time, process, a counter and the host, as Maildir asks.
QString uniqueName()
{
    static std::atomic<quint64> counter{0};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QString host = QSysInfo::machineHostName();
    host.replace(u'/', u'_').replace(u':', u'_');
    return QStringLiteral("%1.%2_%3.%4")
        .arg(now)
        .arg(QCoreApplication::applicationPid())
        .arg(++counter)
        .arg(host.isEmpty() ? QStringLiteral("localhost") : host);
}

} // namespace

void checkMailboxAddress(const QString &address)
{
    // On top of the address form: nothing that could make it a path when it names a mailbox.
    const bool ok = Profile::isAddress(address) && !address.startsWith(u'.') &&
                    !address.contains(u"..") &&
                    std::none_of(address.begin(), address.end(), [](QChar c) {
                        return c == u'/' || c == u'\\' || c.unicode() < 0x20;
                    });
    if (!ok)
        throw TransportError(QStringLiteral("\"%1\" is not an e-mail address").arg(address));
}

PostOffice::PostOffice(QString directory, QString ownAddress)
    : m_directory(std::move(directory)), m_ownAddress(std::move(ownAddress))
{
}

QString PostOffice::mailbox(const QString &address) const
{
    checkMailboxAddress(address);
    const QString box = m_directory + u'/' + address.toLower();
    for (const char *sub : {"tmp", "new", "cur"})
        if (!QDir().mkpath(box + u'/' + QLatin1String(sub)))
            throw TransportError(QStringLiteral("Cannot create the mailbox %1 in the post office").arg(box));
    return box;
}

QString PostOffice::incomingDirectory() const
{
    return mailbox(m_ownAddress) + QStringLiteral("/new");
}

void PostOffice::send(const QByteArray &mime, const QString &, const QStringList &recipients)
{
    if (recipients.isEmpty())
        throw TransportError(QStringLiteral("The message has no recipient"));
    for (const QString &to : recipients)
        checkMailboxAddress(to);
    for (const QString &to : recipients) {
        const QString box = mailbox(to);
        const QString name = uniqueName();
        const QString temporary = box + QStringLiteral("/tmp/") + name;
        if (!writeNewFile(temporary, mime))
            throw TransportError(QStringLiteral("Cannot write into the post office at %1").arg(box));
        if (!QFile::rename(temporary, box + QStringLiteral("/new/") + name)) {
            QFile::remove(temporary);
            throw TransportError(QStringLiteral("Cannot deliver into the post office at %1").arg(box));
        }
    }
}

int PostOffice::receive(const std::function<bool(const QByteArray &)> &accept)
{
    const QString incoming = incomingDirectory();
    const QDir dir(incoming);
    // Names begin with the delivery time: in name order is oldest first.
    const QStringList names = dir.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    int accepted = 0;
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue; // taken by a pickup running at the same time
        const QByteArray raw = file.readAll();
        file.close();
        if (!accept(raw))
            continue;
        QFile::remove(path);
        ++accepted;
    }
    return accepted;
}

} // namespace mailstore
