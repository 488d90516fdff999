// Moving a profile's store into a vdir store (`mailstore move-to-vdir`) at the size of a
// profile used for years: N items (default 1,000 and 5,000), a fifth each appointments,
// contacts, tasks, notes and mail with a 4 KiB attachment, in a temporary folder under
// `directory` or the system's.
//
//   fill   the items saved in the store file (one transaction each), for scale
//   move   the whole move: the copy of the store, a directory per folder, a file per item
//          (each written atomically and flushed), the switch of profile.ini
//   open   the moved store opened once (every file compared with its index)
//
// Goal: 5,000 items moved in under a minute (a person waits for it once). Each figure is given
// per item too, so that growing linearly shows as a flat per-item figure.

#include "mailstore/core/Profile.h"
#include "mailstore/vdir/MoveToVdir.h"
#include "mailstore/vdir/VdirStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace mailstore;

namespace {

double ms(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

void report(const char *what, double milliseconds, int items)
{
    std::printf("  %-5s %9.1f ms  %7.3f ms per item\n", what, milliseconds, milliseconds / items);
}

void fill(Store &store, int items)
{
    const DefaultFolder folders[] = {olFolderCalendar, olFolderContacts, olFolderTasks,
                                     olFolderNotes, olFolderInbox};
    const char *classes[] = {"IPM.Appointment", "IPM.Contact", "IPM.Task", "IPM.StickyNote",
                             "IPM.Note"};
    const QByteArray attachment(4096, 'a');
    for (int i = 0; i < items; ++i) {
        MessageData m;
        m.folderId = store.defaultFolder(folders[i % 5])->id;
        m.messageClass = QLatin1String(classes[i % 5]);
        m.subject = QStringLiteral("Item %1").arg(i);
        m.body = QStringLiteral("Line one of item %1\nLine two\nLine three").arg(i);
        if (i % 5 == 0) {
            m.properties.insert(QStringLiteral("Start"), QStringLiteral("2026-12-10T09:00:00Z"));
            m.properties.insert(QStringLiteral("End"), QStringLiteral("2026-12-10T10:00:00Z"));
        } else if (i % 5 == 1) {
            m.properties.insert(QStringLiteral("FullName"), m.subject);
            m.properties.insert(QStringLiteral("Email1Address"),
                                QStringLiteral("person%1@example.test").arg(i));
        } else if (i % 5 == 4) {
            m.attachments.append({QStringLiteral("Data"), QStringLiteral("data.bin"), attachment});
        }
        store.save(m);
    }
}

void run(int items, const QString &base)
{
    QTemporaryDir tmp(base + QStringLiteral("/bench_movetovdir-XXXXXX"));
    const QString profileDirectory = tmp.filePath(QStringLiteral("profile"));
    TransportSettings transport;
    transport.postOffice = tmp.filePath(QStringLiteral("po"));
    const Profile profile = Profile::create(profileDirectory, QStringLiteral("bench@example.test"),
                                            QStringLiteral("Bench"), transport, 60, false);
    QElapsedTimer t;
    t.start();
    fill(*Store::open(profile.storePaths().first()), items);
    const double filled = ms(t);

    t.restart();
    const vdir::MoveOutcome moved =
        vdir::moveToVdir(profileDirectory, {}, tmp.filePath(QStringLiteral("files")));
    const double move = ms(t);
    if (moved.items != items)
        qFatal("moved %lld of %d items", moved.items, items);

    t.restart();
    (void)vdir::VdirStore::open(Profile::load(profileDirectory).storePaths().first());
    const double open = ms(t);

    std::printf("%d items\n", items);
    report("fill", filled, items);
    report("move", move, items);
    report("open", open, items);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    QString base = QDir::tempPath();
    for (int i = 1; i < argc; ++i) {
        bool number = false;
        const int n = QString::fromLocal8Bit(argv[i]).toInt(&number);
        if (number && n > 0)
            sizes.append(n);
        else
            base = QString::fromLocal8Bit(argv[i]);
    }
    if (sizes.isEmpty())
        sizes = {1000, 5000};
    for (const int n : sizes)
        run(n, base);
    return 0;
}
