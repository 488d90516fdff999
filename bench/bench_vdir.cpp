// The vdir store at the size of a large calendar: a directory of N event files (default 1,000
// and 10,000, each with a time zone, a weekly rule, two attendees and an alarm), read the way
// the program reads it.
//
//   index     the first opening: every file read and put in the store's index
//   open      opening again with the index there (every later start): the files compared with it
//   list      listing the folder (best of 5)
//   change    a file replaced by another program (a rename over it) until the watcher has
//             journaled it (median of 20)
//   convert   iCalendar text to a .msg file, per second (libical and the .msg writer)
//
// Goals: open and list 10,000 items under 1 s; a change noticed under 100 ms. Each figure is
// given per item too, so that growing linearly shows as a flat per-item figure.

#include "mailstore/core/MessageFile.h"
#include "mailstore/vdir/ItemText.h"
#include "mailstore/vdir/VdirStore.h"
#include "mailstore/vdir/VdirWatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace mailstore;

namespace {

QByteArray eventText(int i)
{
    const QByteArray n = QByteArray::number(i);
    const QByteArray day = QByteArray::number(10 + i % 18);
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\n"
           "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
           "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
           "END:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:bench-" +
           n + "@example.test\r\nDTSTAMP:20261201T120000Z\r\nDTSTART;TZID=Europe/Berlin:202612" +
           day + "T090000\r\nDTEND;TZID=Europe/Berlin:202612" + day +
           "T100000\r\nSUMMARY:Meeting " + n + "\r\nLOCATION:Room " + n +
           "\r\nDESCRIPTION:Agenda for meeting " + n +
           "\\nfirst point\\nsecond point\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n"
           "ORGANIZER;CN=Anna:mailto:anna@example.test\r\n"
           "ATTENDEE;CN=Ben;ROLE=REQ-PARTICIPANT:mailto:ben@example.test\r\n"
           "ATTENDEE;CN=Cleo;ROLE=OPT-PARTICIPANT:mailto:cleo@example.test\r\n"
           "CATEGORIES:Work\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\n"
           "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

double ms(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

void row(const char *what, int items, double milliseconds)
{
    std::printf("  %-8s %8.1f ms  %8.1f us/item\n", what, milliseconds,
                milliseconds * 1000.0 / items);
}

int run(int items, const QString &base)
{
    QTemporaryDir dir(base + QStringLiteral("/bench-vdir-XXXXXX"));
    const QString root = dir.filePath(QStringLiteral("vdir"));
    const QString calendar = root + QStringLiteral("/calendar");
    QDir().mkpath(calendar);
    std::vector<QByteArray> texts;
    for (int i = 0; i < items; ++i) {
        texts.push_back(eventText(i));
        QFile f(calendar + QStringLiteral("/bench-%1.ics").arg(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(texts.back()) != texts.back().size())
            return 1;
    }
    std::printf("%d events\n", items);
    const QString storePath = dir.filePath(QStringLiteral("vdir.store"));

    QElapsedTimer t;
    t.start();
    {
        auto store =
            vdir::VdirStore::create(storePath, QStringLiteral("Files"), root, Store::Folders::None);
        row("index", items, ms(t));
    }
    t.restart();
    auto store = vdir::VdirStore::open(storePath);
    const double openMs = ms(t);
    row("open", items, openMs);
    const qint64 folder = store->folderByPath({QStringLiteral("calendar")})->id;
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        t.restart();
        const auto list = store->list(folder);
        best = std::min(best, ms(t));
        if (list.size() != items) {
            std::printf("listed %lld of %d\n", qlonglong(list.size()), items);
            return 1;
        }
    }
    row("list", items, best);
    std::printf("  open + list %.1f ms (goal under 1000 ms at 10,000)\n", openMs + best);

    vdir::VdirWatcher watcher(*store);
    std::vector<double> notices;
    for (int round = 0; round < 20; ++round) {
        const QString target = calendar + QStringLiteral("/bench-%1.ics").arg(round);
        const QString temporary = calendar + QStringLiteral("/.bench.tmp");
        QFile f(temporary);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write(QByteArray(texts.at(round)).replace("SUMMARY:Meeting", "SUMMARY:Moved meeting"));
        f.close();
        const qint64 before = store->lastJournalSeq();
        QEventLoop loop;
        QObject::connect(&watcher, &vdir::VdirWatcher::changed, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        t.restart();
        QFile::remove(target);
        if (!QFile::rename(temporary, target))
            return 1;
        loop.exec();
        notices.push_back(ms(t));
        if (store->lastJournalSeq() != before + 1) {
            std::printf("the change was journaled %lld times\n",
                        qlonglong(store->lastJournalSeq() - before));
            return 1;
        }
    }
    std::sort(notices.begin(), notices.end());
    std::printf("  change   %8.1f ms median, %.1f ms at most (goal under 100 ms; 25 ms of it is "
                "the settling wait)\n",
                notices.at(notices.size() / 2), notices.back());

    t.restart();
    qint64 bytes = 0;
    for (const QByteArray &text : texts)
        bytes += MessageFile::encode(vdir::readICalendar(text, 1).message).size();
    const double convertMs = ms(t);
    std::printf("  convert  %8.0f items/s iCalendar to .msg (%.1f us each, %lld bytes in all)\n",
                items * 1000.0 / convertMs, convertMs * 1000.0 / items, qlonglong(bytes));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.append(QByteArray(argv[i]).toInt());
    if (sizes.isEmpty())
        sizes = {1000, 10000};
    for (int items : sizes)
        if (run(items, QDir::tempPath()) != 0)
            return 1;
    return 0;
}
