/*
 * Turns one store's change journal into events on the store's connection point, on the thread that
 * owns the handle. Deliveries are started by a 500 ms poll, by a file watcher on the database file
 * and its -wal file, by a watcher of a vdir store's files, and by the writes save, remove, move,
 * copy and resolveHeldDeletions. The poll calls deliverEvents directly. All the other starts go
 * through scheduleDelivery, which keeps at most one queued call pending. deliverEvents reads the
 * journal past m_lastSeq one entry at a time and fires each entry to the sinks. The write methods
 * forward to the shared Store and bump m_changes, which changeCount adds to the journal's last
 * sequence.
 */
#include "mailstore/com/StoreHandle.h"

#include "mailstore/core/EntryId.h"
#include "mailstore/vdir/VdirStore.h"
#include "mailstore/vdir/VdirWatcher.h"
#include "messaging/Messaging.h"
#include "platform/Exception.h"

#include <QFileInfo>
#include <QFileSystemWatcher>

namespace mailstore {

namespace {
// The backstop period: a change the file system did not report is still raised within about half a
// second.
constexpr int PollMilliseconds = 500;

// The dispatch ids are those storeTypeLibrary declares for IRDOStoreEvents; a value outside the
// enum gives 0.
DISPID dispatchIdOf(JournalEvent event)
{
    switch (event) {
    case JournalEvent::Created:
        return OnMessageCreatedEx;
    case JournalEvent::Copied:
        return OnMessageCopied;
    case JournalEvent::Deleted:
        return OnMessageDeletedEx;
    case JournalEvent::Modified:
        return OnMessageModifiedEx;
    case JournalEvent::Moved:
        return OnMessageMoved3;
    }
    return 0;
}

// The counts match the type library: Copied has 1+2=3 arguments, Moved has 4+2=6, and every other
// event has 2+2=4, with origin and sequence always last.
QList<Variant> argumentsOf(const JournalEntry &e)
{
    QList<Variant> arguments;
    switch (e.event) {
    case JournalEvent::Copied:
        arguments = {Variant(e.entryId)};
        break;
    case JournalEvent::Moved:
        arguments = {Variant(e.entryId), Variant(e.folderId), Variant(e.otherFolderId),
                     Variant(e.oldEntryId)};
        break;
    default:
        arguments = {Variant(e.entryId), Variant(e.folderId)};
        break;
    }
    arguments << Variant(e.origin) << Variant(qint64(e.seq));
    return arguments;
}
} // namespace

// m_points is declared before m_events, so it is already constructed when the initializer adds the
// event point to it.
StoreHandle::StoreHandle(std::shared_ptr<Store> store)
    : m_store(std::move(store)), m_events(&m_points.add(nullptr, IID_RDOStoreEvents))
{
    // Starting at the journal's current end means sinks hear only changes committed after the
    // handle opened; older ones come only through raiseEventsAfter.
    m_lastSeq = m_store->lastJournalSeq();
    m_poll.setInterval(PollMilliseconds);
    connect(&m_poll, &QTimer::timeout, this, &StoreHandle::deliverEvents);
    m_poll.start();
    m_watcher = new QFileSystemWatcher(this);
    const QString path = m_store->path();
    m_watcher->addPath(path);
    // A commit can touch only the -wal file beside the database, so that file is watched too when
    // it exists; one that appears later is added in scheduleDelivery.
    if (QFileInfo::exists(path + QStringLiteral("-wal")))
        m_watcher->addPath(path + QStringLiteral("-wal"));
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &StoreHandle::scheduleDelivery);
    // Only a vdir store gets a file watcher, because other programs can change its files without
    // writing the journal.
    if (vdir::VdirStore::of(*m_store)) {
        m_files = std::make_unique<vdir::VdirWatcher>(*m_store);
        connect(m_files.get(), &vdir::VdirWatcher::changed, this, &StoreHandle::scheduleDelivery);
    }
}

StoreHandle::~StoreHandle() = default;

void StoreHandle::raiseEventsAfter(qint64 seq)
{
    // A negative seq replays from the journal's start. Because deliverEvents rereads m_lastSeq on
    // every step, a call made during a delivery moves that delivery too.
    m_lastSeq = std::max<qint64>(0, seq);
    scheduleDelivery();
}

quint64 StoreHandle::changeCount()
{
    // The journal grows with every write of any process; its length is a cheap change mark.
    return quint64(m_store->lastJournalSeq()) + m_changes;
}

void StoreHandle::scheduleDelivery()
{
    // The WAL file may be new since the watcher started; watch it from now on.
    const QString wal = m_store->path() + QStringLiteral("-wal");
    // The contains check keeps the same path from being added again each time a delivery is
    // scheduled.
    if (!m_watcher->files().contains(wal) && QFileInfo::exists(wal))
        m_watcher->addPath(wal);
    // Coalesces: fifty fileChanged signals before the event loop turns still queue a single
    // deliverEvents.
    if (m_scheduled)
        return;
    m_scheduled = true;
    // The queued call means events never run inside the write or signal handler that caused them.
    QMetaObject::invokeMethod(this, &StoreHandle::deliverEvents, Qt::QueuedConnection);
}

void StoreHandle::deliverEvents()
{
    // Cleared first, so a change reported while sinks run can schedule the next pass.
    m_scheduled = false;
    // A sink may run an event loop (a dialog) or write to the store; the outer call goes on
    // with what is new, so nothing is raised twice or out of order.
    if (m_delivering)
        return;
    m_delivering = true;
    try {
        // A thousand arrivals at once are raised a few at a time, with the event loop turning in
        // between, so that the window keeps answering while their sinks work.
        constexpr int EventsPerTurn = 16;
        // For example, 40 new entries are raised 16 at a time, then 16 more, then the last 8,
        // before the journal reads empty. The call to scheduleDelivery queues the next turn, which
        // runs after m_delivering is reset.
        for (int fired = 0;; ++fired) {
            if (fired == EventsPerTurn) {
                scheduleDelivery();
                break;
            }
            // One entry per read, so a seq moved by raiseEventsAfter inside a sink takes effect at
            // the next step.
            const QList<JournalEntry> entries = m_store->journalAfter(m_lastSeq, 1);
            if (entries.isEmpty())
                break;
            const JournalEntry &e = entries.front();
            // The sequence advances even without sinks, so changes nobody listens to are dropped,
            // not saved for a later Advise.
            m_lastSeq = e.seq;
            if (m_events->hasSinks())
                m_events->fire(dispatchIdOf(e.event), argumentsOf(e));
        }
    } catch (const Exception &) {
        // When the journal read fails, m_lastSeq still names the last entry raised, so the next
        // poll or scheduled pass starts from there.
        LoggedWhenRaised();
        // A store that cannot be read now is tried again at the next poll.
    }
    m_delivering = false;
}

// If the store throws, neither the count nor a delivery changes; the same holds for remove, move
// and copy.
void StoreHandle::save(MessageData &message, Version version)
{
    m_store->save(message, version);
    ++m_changes;
    scheduleDelivery();
}

void StoreHandle::remove(qint64 id, DeleteMode mode)
{
    m_store->remove(id, mode);
    ++m_changes;
    scheduleDelivery();
}

qint64 StoreHandle::move(qint64 id, qint64 folderId)
{
    const qint64 result = m_store->move(id, folderId);
    ++m_changes;
    scheduleDelivery();
    return result;
}

qint64 StoreHandle::copy(qint64 id, qint64 folderId)
{
    const qint64 result = m_store->copy(id, folderId);
    ++m_changes;
    scheduleDelivery();
    return result;
}

FolderData StoreHandle::createFolder(qint64 parentId, const QString &name, int defaultItemType)
{
    // Only m_changes moves here; any journal entry the store makes for the folder is raised by the
    // next poll or file change.
    const FolderData f = m_store->createFolder(parentId, name, defaultItemType);
    ++m_changes;
    return f;
}

QString StoreHandle::heldDeletions()
{
    vdir::VdirStore *mirror = vdir::VdirStore::of(*m_store);
    if (!mirror)
        return {};
    QStringList lines;
    // One tab-separated line per folder, for example the folder's entry id, then 3, then
    // Inbox/Old.
    for (const vdir::VdirStore::HeldDeletions &h : mirror->heldDeletions())
        lines.append(QStringLiteral("%1\t%2\t%3")
                         .arg(m_store->folderEntryId(h.folderId))
                         .arg(h.count)
                         .arg(h.folderPath));
    return lines.join(u'\n');
}

int StoreHandle::resolveHeldDeletions(const QString &folderEntryId, bool apply)
{
    vdir::VdirStore *mirror = vdir::VdirStore::of(*m_store);
    const std::optional<EntryId> id = EntryId::parse(folderEntryId);
    // Every rejection (a non-vdir store, unparsable text, a store or message id, another store's
    // GUID, or a folder that no longer exists) gives the same StoreError.
    if (!mirror || !id || id->kind != EntryKind::Folder || id->store != m_store->guid() ||
        !m_store->folderExists(id->number))
        throw StoreError(QStringLiteral("The folder %1 has no held deletions in the store \"%2\"")
                             .arg(folderEntryId, m_store->displayName()));
    const int taken =
        mirror->resolveHeldDeletions(id->number, apply ? vdir::VdirStore::HeldChoice::Apply
                                                       : vdir::VdirStore::HeldChoice::Restore);
    // Counted and delivered like any other write, so sinks hear of the applied deletions through
    // the event loop.
    ++m_changes;
    scheduleDelivery();
    return taken;
}

} // namespace mailstore
