// Mail through the post office: N messages, each with a 1 MiB attachment, sent by one profile
// and received by another, beside a plain copy of the same bytes into a Maildir in the same run.
//
//   build/bin/bench_transport [messages]      (default 1000)

#include "mailstore/transport/PostOffice.h"
#include "mailstore/transport/SendReceive.h"
#include "support/TestProfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

using namespace mailstore;

namespace {

// Prints the reason to standard error and ends the process with status 1, so a failed check needs
// no return after it.
[[noreturn]] void die(const QString &what)
{
    std::fprintf(stderr, "bench_transport: %s\n", qPrintable(what));
    std::exit(1);
}

Profile profile(const QTemporaryDir &dir, const QString &name)
{
    return makeTestProfile(dir, name);
}

void line(const char *what, double seconds, int count, qint64 bytes, double plainSeconds)
{
    std::printf(
        "%-10s %9.2f s %9.1f msg/s %9.1f MB/s   plain copy %7.2f s %9.1f MB/s   ratio %5.2f\n",
        what, seconds, count / seconds, bytes / seconds / 1e6, plainSeconds,
        bytes / plainSeconds / 1e6, seconds / plainSeconds);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    QTemporaryDir dir;
    const Profile anna = profile(dir, "anna");
    const Profile ben = profile(dir, "ben");
    auto annaStore = Store::open(anna.storePaths().first());
    auto benStore = Store::open(ben.storePaths().first());
    auto annaTransport = makeTransport(anna);
    auto benTransport = makeTransport(ben);

    QByteArray attachment(1024 * 1024, Qt::Uninitialized);
    // A fixed seed, so every run sends the same bytes.
    QRandomGenerator random(7);
    // Fills the buffer as 32-bit words: 1,048,576 / 4 = 262,144 words cover it exactly.
    random.fillRange(reinterpret_cast<quint32 *>(attachment.data()), attachment.size() / 4);
    const qint64 outbox = annaStore->defaultFolder(olFolderOutbox)->id;
    for (int i = 0; i < count; ++i) {
        MessageData m;
        m.folderId = outbox;
        m.subject = QStringLiteral("Quorvel Update Email");
        m.body = QStringLiteral("part %1").arg(i);
        m.recipients.append({"ben@example.test", "ben@example.test", 1, true});
        m.attachments.append(
            {QStringLiteral("%1.z01").arg(i), QStringLiteral("%1.z01").arg(i), attachment});
        annaStore->save(m);
    }
    // Counts only the attachment payloads, not bodies or headers, so the MB/s figures are
    // attachment bytes per second.
    const qint64 bytes = qint64(count) * attachment.size();

    QElapsedTimer t;
    t.start();
    const PassReport sent =
        runSendReceive(anna, *annaStore, *annaTransport, nullptr, Direction::Send);
    const double sendSeconds = t.nsecsElapsed() / 1e9;
    // A pass that reports success but sent fewer than `count` still ends the run.
    if (sent.sent != count || !sent.ok())
        die(sent.summary());

    // Restarting the timer leaves the send time out of the receive time.
    t.start();
    const PassReport received =
        runSendReceive(ben, *benStore, *benTransport, nullptr, Direction::Receive);
    const double receiveSeconds = t.nsecsElapsed() / 1e9;
    if (received.received != count || !received.ok())
        die(received.summary());
    const QList<MessageSummary> inbox = benStore->list(benStore->defaultFolder(olFolderInbox)->id);
    // Only the first attachment of the last listed message is compared byte for byte; `value(0)`
    // yields an empty attachment if there is none, which then counts as changed.
    if (benStore->message(inbox.last().id).attachments.value(0).data != attachment)
        die(QStringLiteral("an attachment arrived changed"));

    // The same bytes copied into a Maildir and read back: what the file system alone costs.
    const QString plain = dir.filePath("plain");
    // The Maildir delivery order: write into tmp, then rename into new, so a file shows up in new
    // only when complete.
    QDir().mkpath(plain + "/tmp");
    QDir().mkpath(plain + "/new");
    t.start();
    for (int i = 0; i < count; ++i) {
        const QString name = QString::number(i);
        QFile f(plain + "/tmp/" + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(attachment) != attachment.size() || !f.flush())
            die(QStringLiteral("cannot write %1").arg(f.fileName()));
        ::fsync(f.handle());
        f.close();
        QFile::rename(f.fileName(), plain + "/new/" + name);
    }
    const double plainWrite = t.nsecsElapsed() / 1e9;
    t.start();
    // Each file is read whole and then removed, so the removal time is part of the plain read
    // time.
    for (int i = 0; i < count; ++i) {
        QFile f(plain + "/new/" + QString::number(i));
        if (!f.open(QIODevice::ReadOnly) || f.readAll().size() != attachment.size())
            die(QStringLiteral("cannot read %1").arg(f.fileName()));
        f.close();
        f.remove();
    }
    const double plainRead = t.nsecsElapsed() / 1e9;

    std::printf("%d messages, each with a 1 MiB attachment, through the post office\n", count);
    // Sending is set against the plain write and receiving against the plain read.
    line("sending", sendSeconds, count, bytes, plainWrite);
    line("receiving", receiveSeconds, count, bytes, plainRead);
    return 0;
}
