// Outlook message files at the rate the mail store saves them: typical items (an appointment with
// a few properties, a mail with a 20 KB attachment) encoded, saved one file each, loaded and
// decoded. Prints microseconds per item and items per second, and the same files written and
// read with plain QFile, so the ratio shows what the codec adds to the file system's cost.
// Goal: at least 2,000 saves per second for each kind.
//
//   build/bin/bench_msgfile [items]      (default: 10000 of each kind)

#include "mailstore/msg/MsgFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>

namespace {

QByteArray filler(qsizetype size)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 12345;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245U + 12345U;
        b[i] = char(x >> 24);
    }
    return b;
}

msg::Message appointment(int i)
{
    using namespace msg;
    Message m;
    m.setMessageClass(QStringLiteral("IPM.Appointment"));
    m.setSubject(QStringLiteral("Project review %1").arg(i));
    m.setBody(QStringLiteral("Agenda: status, risks, next steps.\r\nRoom 4.12"));
    const QDateTime start = QDateTime(QDate(2025, 3, 1), QTime(9, 0), Qt::UTC).addSecs(3600LL * i);
    m.props.setNamed(NamedKey{propset::Appointment, quint32(0x820D)},
                     PropValue{PropType::SysTime, start});
    m.props.setNamed(NamedKey{propset::Appointment, quint32(0x820E)},
                     PropValue{PropType::SysTime, start.addSecs(3600)});
    m.props.setNamed(NamedKey{propset::Appointment, quint32(0x8208)},
                     PropValue{PropType::Unicode, QStringLiteral("Room 4.12")});
    m.props.setNamed(NamedKey{propset::Appointment, quint32(0x8205)},
                     PropValue{PropType::Int32, 2});
    m.props.setNamed(
        NamedKey{propset::PublicStrings, QStringLiteral("Drumel")},
        PropValue{PropType::Unicode, QStringLiteral("%1").arg(i, 32, 16, QChar(u'0'))});
    m.props.set(tag::CreationTime, PropValue{PropType::SysTime, start.addDays(-7)});
    m.recipients << Recipient::smtp(QStringLiteral("team@example.org"), QStringLiteral("Team"));
    return m;
}

msg::Message mailWithAttachment(int i, const QByteArray &attachment)
{
    using namespace msg;
    Message m;
    m.setSubject(QStringLiteral("Monthly figures %1").arg(i));
    m.setBody(QStringLiteral("Hello,\r\n\r\nthe figures are attached.\r\n\r\nRegards\r\nDora"));
    m.props.setString(tag::SenderName, QStringLiteral("Dora Sender"));
    m.props.setString(tag::SenderEmailAddress, QStringLiteral("dora@example.org"));
    m.recipients << Recipient::smtp(QStringLiteral("anna@example.org"), QStringLiteral("Anna"))
                 << Recipient::smtp(QStringLiteral("cem@example.org"), QStringLiteral("Cem"),
                                    Recipient::Type::Cc);
    Attachment a;
    a.setFileName(QStringLiteral("figures.xlsx"));
    a.data = attachment;
    m.attachments << a;
    return m;
}

bool saveFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray loadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

double seconds(const std::function<void()> &work)
{
    QElapsedTimer t;
    t.start();
    work();
    return double(t.nsecsElapsed()) / 1e9;
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "bench_msgfile: %s\n", what);
    std::exit(1);
}

void run(const char *kind, int items, const std::function<msg::Message(int)> &make,
         const QString &dir)
{
    QList<msg::Message> messages;
    messages.reserve(items);
    for (int i = 0; i < items; ++i)
        messages << make(i);
    QList<QByteArray> files(items);
    for (int i = 0; i < items; ++i)
        files[i] = msg::write(messages.at(i));
    auto path = [&](const char *prefix, int i) {
        return QStringLiteral("%1/%2%3.msg").arg(dir, QLatin1String(prefix)).arg(i);
    };

    // In memory: each phase runs twice and the faster run counts. On disk: the codec and plain
    // QFile take turns item by item, so that both meet the same page cache and writeback; plain
    // QFile writes a fresh copy of the bytes, as the codec's output is fresh (buffers made long
    // before are markedly slower to write here, which would flatter the codec).
    auto best = [](const std::function<void()> &work) {
        return std::min(seconds(work), seconds(work));
    };
    qint64 bytes = 0;
    const double encode = best([&] {
        for (int i = 0; i < items; ++i)
            bytes += msg::write(messages.at(i)).size();
    });
    const double decode = best([&] {
        for (int i = 0; i < items; ++i)
            if (msg::read(files.at(i)).subject() != messages.at(i).subject())
                die("a message did not read back");
    });
    double save = 0;
    double plainWrite = 0;
    for (int i = 0; i < items; ++i) {
        plainWrite += seconds([&] {
            const QByteArray &f = files.at(i);
            if (!saveFile(path("plain", i), QByteArray(f.constData(), f.size())))
                die("cannot write");
        });
        save += seconds([&] {
            if (!saveFile(path("codec", i), msg::write(messages.at(i))))
                die("cannot save");
        });
    }
    double load = 0;
    double plainRead = 0;
    for (int i = 0; i < items; ++i) {
        plainRead += seconds([&] {
            if (loadFile(path("plain", i)).size() != files.at(i).size())
                die("a plain file did not read back");
        });
        load += seconds([&] {
            if (msg::read(loadFile(path("codec", i))).subject() != messages.at(i).subject())
                die("a saved message did not load back");
        });
    }
    if (bytes != 2 * std::accumulate(files.cbegin(), files.cend(), qint64(0),
                                     [](qint64 n, const QByteArray &f) { return n + f.size(); }))
        die("the encoder's output size is not stable");
    for (int i = 0; i < items; ++i) {
        QFile::remove(path("codec", i));
        QFile::remove(path("plain", i));
    }

    auto us = [items](double s) { return s * 1e6 / items; };
    std::printf("%s: %d items, %lld bytes per file\n", kind, items,
                static_cast<long long>(files.first().size()));
    std::printf("  encode in memory   %8.1f us/item\n", us(encode));
    std::printf("  save (encode+file) %8.1f us/item  %8.0f saves/s  (goal >= 2000)  %s\n", us(save),
                items / save, items / save >= 2000 ? "ok" : "BELOW GOAL");
    std::printf("  plain QFile write  %8.1f us/item  %8.0f files/s  save/plain = %.2f\n",
                us(plainWrite), items / plainWrite, save / plainWrite);
    std::printf("  decode in memory   %8.1f us/item\n", us(decode));
    std::printf("  load (file+decode) %8.1f us/item  %8.0f loads/s\n", us(load), items / load);
    std::printf("  plain QFile read   %8.1f us/item  %8.0f files/s  load/plain = %.2f\n\n",
                us(plainRead), items / plainRead, load / plainRead);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int items = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    if (items <= 0)
        die("usage: bench_msgfile [items]");
    QTemporaryDir dir;
    if (!dir.isValid())
        die("no temporary directory");
    const QByteArray attachment = filler(20 * 1024);
    run("appointment with a few properties", items, appointment, dir.path());
    run(
        "mail with a 20 KB attachment", items,
        [&](int i) { return mailWithAttachment(i, attachment); }, dir.path());
    return 0;
}
