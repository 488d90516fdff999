// Writes to a store as another program would, for the event tests:
//   storewriter STORE sequence   create, modify, copy, move to Tasks, delete twice (calendar item)
//   storewriter STORE burst N    N notes, one transaction each
// Exit status 0 on success, 1 with the error on stderr.

#include "mailstore/core/Store.h"

#include <QCoreApplication>
#include <QTextStream>

using namespace mailstore;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        if (args.size() < 3)
            throw StoreError(QStringLiteral("usage: storewriter STORE sequence|burst N"));
        auto store = Store::open(args.at(1));
        if (args.at(2) == u"sequence") {
            MessageData m;
            m.folderId = store->defaultFolder(olFolderCalendar)->id;
            m.messageClass = QStringLiteral("IPM.Appointment");
            m.subject = QStringLiteral("Planning");
            store->save(m);
            m.subject = QStringLiteral("Planning, later");
            store->save(m);
            store->copy(m.id, m.folderId);
            store->move(m.id, store->defaultFolder(olFolderTasks)->id);
            store->remove(m.id, dfMoveToDeletedItems);
            store->remove(m.id, dfHardDelete);
        } else if (args.at(2) == u"burst" && args.size() == 4) {
            const qint64 notes = store->defaultFolder(olFolderNotes)->id;
            for (int i = 0; i < args.at(3).toInt(); ++i) {
                MessageData m;
                m.folderId = notes;
                m.messageClass = QStringLiteral("IPM.StickyNote");
                m.subject = QString::number(i);
                store->save(m);
            }
        } else {
            throw StoreError(QStringLiteral("unknown scenario"));
        }
    } catch (const Exception &e) {
        QTextStream(stderr) << e.message() << '\n';
        return 1;
    }
    return 0;
}
