// The synchronisation at the size of a full folder: a resync of 1,000 and 10,000 items, and the
// import of packages of 1,000 and 10,000 items, in items per second. Both should stay flat from
// the smaller size to the larger one (linear work). Then the import of a newer version of each
// of 10,000 items, with the versions compared and without: what deciding by versions costs.
// Usage: bench_sync [large]
#include "incoming/Import.h"
#include "mailstore/core/MessageFile.h"
#include "mailstore/core/Store.h"
#include "outgoing/Export.h"
#include "outgoing/Resync.h"
#include "support/PackageInfoReader.h"
#include "support/SyncFixture.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

namespace {

// A folder of `count` appointments, written straight into the store.
QString fillFolder(const mailstore::Profile &profile, const QString &name, int count)
{
    const auto store = mailstore::Store::open(profile.storePaths().first());
    const qint64 calendar = store->defaultFolder(olFolderCalendar)->id;
    const qint64 folder = store->createFolder(calendar, name, 1).id;
    for (int i = 0; i < count; ++i) {
        mailstore::MessageData m;
        m.folderId = folder;
        m.messageClass = QStringLiteral("IPM.Appointment");
        m.subject = QStringLiteral("Meeting %1").arg(i);
        m.body = QString(400, u'x');
        store->save(m);
    }
    return store->folderEntryId(folder);
}

// A folder of `count` items holding the version in `sample`, written straight into the store
// and mapped as the files ITEM0… of a package, as an earlier import leaves them.
QString fillMapped(TestSyncForm &form, const QString &name, const QString &sample, int count)
{
    const auto store = mailstore::Store::open(form.profile().storePaths().first());
    const qint64 calendar = store->defaultFolder(olFolderCalendar)->id;
    const qint64 folder = store->createFolder(calendar, name, 1).id;
    const QString folderId = store->folderEntryId(folder);
    mailstore::MessageData version;
    mailstore::MessageFile::load(sample, version);
    for (int i = 0; i < count; ++i) {
        mailstore::MessageData m = version;
        m.folderId = folder;
        store->save(m, mailstore::Version::Given);
        form.exportMap.mapItem(folderId, QStringLiteral("ITEM%1").arg(i),
                               store->messageEntryId(m.id));
    }
    return folderId;
}

double resync(TestSyncForm &form, const QString &folderId)
{
    QTreeWidgetItem *item = FindNode(form.FoldersVST(), folderId);
    item->setCheckState(0, Qt::Checked);
    form.FoldersVST().setCurrentItem(item);
    QElapsedTimer clock;
    clock.start();
    ResyncButtonClick(form);
    return clock.nsecsElapsed() / 1e9;
}

double import(TestSyncForm &form, const QString &folderId, const QString &sample, int count)
{
    const QString dir = QStringLiteral("BENCH%1").arg(count);
    const QString package = form.InboxDir + dir;
    QDir().mkpath(package);
    for (int i = 0; i < count; ++i)
        QFile::copy(sample, package + QStringLiteral("/ITEM%1.msg").arg(i));
    writePackageInfo(package, u"User", QStringLiteral("anna@example.test"));
    form.exportMap.mapFolder(dir, folderId, form.folder(olFolderCalendar)->StoreID());
    form.sharing.save(folderId, QStringLiteral("bench"),
                      {reader(QStringLiteral("anna@example.test"))});
    QElapsedTimer clock;
    clock.start();
    ImportPackage(form, package);
    return clock.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int large = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    const int small = large / 10;
    QTemporaryDir dir;
    const mailstore::Profile profile = makeTestProfile(dir, QStringLiteral("bench"), Offline::Yes);
    const QString smallFolder = fillFolder(profile, QStringLiteral("Small"), small);
    const QString largeFolder = fillFolder(profile, QStringLiteral("Large"), large);
    TestSyncForm form(profile, dir.filePath(QStringLiteral("home")));
    LoadStores(form.FoldersVST(), *form.RSession->Stores(), *form.RSession, form.aFormStorage);

    std::printf("%-28s %8s %10s %12s\n", "step", "items", "seconds", "items/s");
    double rate[2] = {};
    int k = 0;
    for (const auto &[folder, count] :
         {std::pair{smallFolder, small}, std::pair{largeFolder, large}}) {
        const double s = resync(form, folder);
        rate[k++] = count / s;
        std::printf("%-28s %8d %10.2f %12.0f\n", "resync", count, s, count / s);
    }
    std::printf("resync: per-item rate at %d is %.2f of the rate at %d (1.00 = linear)\n", large,
                rate[1] / rate[0], small);

    const QString sample = dir.filePath(QStringLiteral("sample.msg"));
    form.addItem(olFolderTasks, QStringLiteral("IPM.Appointment"), QStringLiteral("Sample"))
        ->SaveAs(sample);
    k = 0;
    for (const auto &[name, count] : {std::pair{QStringLiteral("ImportSmall"), small},
                                      std::pair{QStringLiteral("ImportLarge"), large}}) {
        const QString folder = fillFolder(profile, name, 0);
        const double s = import(form, folder, sample, count);
        rate[k++] = count / s;
        std::printf("%-28s %8d %10.2f %12.0f\n", "import", count, s, count / s);
    }
    std::printf("import: per-item rate at %d is %.2f of the rate at %d (1.00 = linear)\n", large,
                rate[1] / rate[0], small);

    // A newer version of the sample: a change of it, which has seen the first.
    const QString newer = dir.filePath(QStringLiteral("newer.msg"));
    const ComPtr<IRDOMail> stored =
        form.folder(olFolderTasks)->Items()->Add(QStringLiteral("IPM.Appointment"));
    stored->Import(sample, olMSG);
    stored->Save();
    stored->SetSubject(QStringLiteral("Sample, changed"));
    stored->Save();
    stored->SaveAs(newer);
    // Alternating, twice each, the best of each kept: the store grows between the runs.
    double best[2] = {};
    for (int round = 0; round < 4; ++round) {
        const VersionCheck check = round % 2 ? VersionCheck::Compare : VersionCheck::Off;
        const QString folder =
            fillMapped(form, QStringLiteral("Update%1").arg(round), sample, large);
        form.versions = check;
        const double s = import(form, folder, newer, large);
        best[round % 2] = std::max(best[round % 2], large / s);
        std::printf("%-28s %8d %10.2f %12.0f\n",
                    check == VersionCheck::Off ? "update, versions ignored"
                                               : "update, versions compared",
                    large, s, large / s);
    }
    rate[0] = best[0];
    rate[1] = best[1];
    std::printf("update: with versions compared the rate is %.2f of the rate without (goal: more "
                "than 0.90)\n",
                rate[1] / rate[0]);
    return 0;
}
