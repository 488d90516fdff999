// The calendar service at the size of a large calendar: N events (default 10,000) served by the
// service (Radicale and vdirsyncer, as the program runs them), listed the way clients list a
// collection: a calendar-query REPORT asking for the ETags (vdirsyncer, most sync clients), and
// one asking for the events' text too (clients that read everything at once).
//
//   start     the service's start until it is ready: Radicale up and the first vdirsyncer run
//             over a folder and a collection that already hold the same N items
//   first     the first REPORT (Radicale builds its item cache)
//   etags     the ETag listing, median of 5
//   data      the listing with the events' text, median of 3
//
// Goal: a calendar of 10,000 events answers a REPORT listing in under 2 s.

#include "mailstore/dav/DavService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace mailstore;
using namespace mailstore::dav;

namespace {

const QByteArray Password = "bench-password-24-chars!";

QByteArray eventText(int i)
{
    const QByteArray n = QByteArray::number(i);
    const QByteArray day = QByteArray::number(10 + i % 18);
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\nBEGIN:VEVENT\r\n"
           "UID:bench-" +
           n + "\r\nDTSTAMP:20261201T120000Z\r\nDTSTART:202612" + day + "T090000Z\r\nDTEND:202612" +
           day + "T100000Z\r\nSUMMARY:Meeting " + n + "\r\nLOCATION:Room " + n +
           "\r\nDESCRIPTION:Agenda for meeting " + n +
           "\\nfirst point\\nsecond point\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

QByteArray queryBody(bool withData)
{
    return QByteArray(
               "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
               "<D:prop><D:getetag/>") +
           (withData ? "<C:calendar-data/>" : "") +
           "</D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"/>"
           "</C:comp-filter></C:filter></C:calendar-query>";
}

// One REPORT; returns its time in seconds and the number of items it listed.
std::pair<double, int> report(QNetworkAccessManager &network, const QUrl &url, bool withData)
{
    QNetworkRequest request(url);
    request.setRawHeader("Depth", "1");
    request.setRawHeader("Content-Type", "application/xml");
    request.setRawHeader("Authorization",
                         "Basic " + (QByteArray("quorvel:") + Password).toBase64());
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = network.sendCustomRequest(request, "REPORT", queryBody(withData));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    const double seconds = timer.nsecsElapsed() / 1e9;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    if (status != 207) {
        std::fprintf(stderr, "REPORT answered %d\n", status);
        std::exit(1);
    }
    return {seconds, int(body.count("getetag>") / 2)};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    QTemporaryDir dir;
    Profile profile;
    profile.directory = dir.filePath(QStringLiteral("profile"));
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        profile.dav.port = probe.serverPort();
    }
    const DavFolder folder{.path = QStringLiteral("Personal Folders/Calendar"),
                           .displayName = QStringLiteral("Calendar"),
                           .directory = dir.filePath(QStringLiteral("vdir/Calendar")),
                           .entryId = QStringLiteral("00AB"),
                           .kind = CollectionKind::Events,
                           .collection = QStringLiteral("/quorvel/00AB/")};
    // The same items in the folder and in the collection, as after the service's first run.
    const DavFiles files(profile);
    const QString collection = files.storage + QStringLiteral("/collection-root/quorvel/00AB");
    QDir().mkpath(folder.directory);
    QDir().mkpath(collection);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("bench-%1.ics").arg(i);
        writeFile(folder.directory + u'/' + name, eventText(i));
        writeFile(collection + u'/' + name, eventText(i));
    }

    DavService service(profile, {folder}, Password);
    QEventLoop waiting;
    QString failure;
    QObject::connect(&service, &DavService::ready, &waiting, &QEventLoop::quit);
    QObject::connect(&service, &DavService::failed, &waiting, [&](const QString &reason) {
        failure = reason;
        waiting.quit();
    });
    QElapsedTimer timer;
    timer.start();
    service.start();
    waiting.exec();
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "the service failed: %s\n", qPrintable(failure));
        return 1;
    }
    const double started = timer.nsecsElapsed() / 1e9;

    QNetworkAccessManager network;
    const QUrl url(
        QStringLiteral("http://127.0.0.1:%1%2").arg(profile.dav.port).arg(folder.collection));
    const auto [first, listed] = report(network, url, false);
    std::vector<double> etags;
    for (int i = 0; i < 5; ++i)
        etags.push_back(report(network, url, false).first);
    std::vector<double> data;
    for (int i = 0; i < 3; ++i)
        data.push_back(report(network, url, true).first);
    std::printf("events %d (listed %d)\nstart   %.2f s\nfirst   %.3f s\netags   %.3f s "
                "(median of 5)\ndata    %.3f s (median of 3)\ngoal    under 2 s: %s\n",
                count, listed, started, first, median(etags), median(data),
                median(etags) < 2.0 && median(data) < 2.0 ? "met" : "MISSED");
    service.stop();
    return 0;
}
