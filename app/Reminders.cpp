#include "app/Reminders.h"

#include "mailstore/core/ProfileStores.h"
#include "messaging/Codes.h"
#include "platform/Exception.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLocale>
#include <QVariantMap>

#include <algorithm>
#include <functional>
#include <limits>

using namespace mailstore;

namespace {

const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString LoginService = QStringLiteral("org.freedesktop.login1");
const QString LoginPath = QStringLiteral("/org/freedesktop/login1");
const QString LoginManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString SnoozeAction = QStringLiteral("snooze");
const QString DismissAction = QStringLiteral("dismiss");
// Answered notifications are dropped at once; these many unanswered ones are kept at most (a
// service that never answers must not make the list grow).
constexpr qsizetype MaxShowing = 200;

constexpr int CalendarItems = 1;
constexpr int TaskItems = 3;

// The body of a notification: when the occurrence starts, in this computer's time. Servers may
// read the body as markup, so the text is escaped.
QString bodyOf(const Reminders::Shown &shown)
{
    const QDateTime start = shown.occurrence.start.toLocalTime();
    return QLocale().toString(start, QLocale::LongFormat).toHtmlEscaped();
}

} // namespace

Reminders::Reminders(std::shared_ptr<ProfileStores> stores, Buses buses, QObject *parent)
    : QObject(parent), m_stores(std::move(stores)), m_buses(std::move(buses)),
      m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    m_seenUntil = m_clock();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Reminders::showDue);
    m_refresh.setInterval(RefreshInterval);
    connect(&m_refresh, &QTimer::timeout, this, &Reminders::refresh);
    m_refresh.start();
    m_buses.notifications.connect(NotificationsService, NotificationsPath, NotificationsService,
                                  QStringLiteral("ActionInvoked"), this,
                                  SLOT(actionInvoked(uint, QString)));
    m_buses.notifications.connect(NotificationsService, NotificationsPath, NotificationsService,
                                  QStringLiteral("NotificationClosed"), this,
                                  SLOT(notificationClosed(uint, uint)));
    m_buses.login.connect(LoginService, LoginPath, LoginManager, QStringLiteral("PrepareForSleep"),
                          this, SLOT(prepareForSleep(bool)));
    refresh();
}

Reminders::~Reminders() = default;

void Reminders::setClock(Clock clock)
{
    m_clock = std::move(clock);
    m_seenUntil = m_clock();
    for (Item &item : m_items)
        item.knownUntil = {}; // worked out by the other clock
    schedule();
}

void Reminders::refresh()
{
    readItems();
    schedule();
}

void Reminders::readItems()
{
    QHash<QString, Item> known;
    for (const Item &item : std::as_const(m_items))
        known.insert(item.entryId, item);
    QList<Item> items;
    QList<qint64> journalAt;
    try {
        // Every change of a store is journaled: while no journal moved, nothing is read.
        for (const std::shared_ptr<Store> &store : m_stores->stores())
            journalAt.append(store->lastJournalSeq());
        if (journalAt == m_journalAt)
            return;
        for (const std::shared_ptr<Store> &store : m_stores->stores()) {
            const std::function<void(qint64)> walk = [&](qint64 parentId) {
                for (const FolderData &folder : store->subfolders(parentId)) {
                    if (folder.defaultItemType == CalendarItems ||
                        folder.defaultItemType == TaskItems) {
                        for (const qint64 id : store->messageIds(folder.id)) {
                            const MessageData message = store->message(id);
                            const std::optional<vdir::Reminder> r = vdir::reminderOf(message);
                            if (!r)
                                continue;
                            const QString entryId = store->messageEntryId(id);
                            const auto old = known.constFind(entryId);
                            if (old != known.cend() && old->version == message.changeKey &&
                                !message.changeKey.isEmpty())
                                items.append(*old);
                            else
                                items.append({entryId, message.changeKey, *r, {}, {}});
                        }
                    }
                    walk(folder.id);
                }
            };
            walk(store->rootFolder().id);
        }
    } catch (const Exception &) {
        LoggedWhenRaised();
        return; // the items read last time stay until a read succeeds
    }
    m_items = std::move(items);
    m_journalAt = std::move(journalAt);
}

void Reminders::schedule()
{
    const QDateTime now = m_clock();
    std::optional<QDateTime> next;
    const auto earlier = [&next](const QDateTime &t) {
        if (!next || t < *next)
            next = t;
    };
    for (Item &item : m_items) {
        // Worked out again when unknown, shown already, or the horizon is less than half ahead.
        if (!item.knownUntil.isValid() || (item.next && *item.next <= m_seenUntil) ||
            (!item.next && item.knownUntil < now.addDays(LookAheadDays / 2))) {
            item.knownUntil = now.addDays(LookAheadDays);
            const QList<vdir::ReminderOccurrence> due =
                vdir::dueBetween(item.reminder, m_seenUntil, item.knownUntil, 1);
            item.next = due.isEmpty() ? std::nullopt : std::optional(due.first().trigger);
        }
        if (item.next)
            earlier(*item.next);
    }
    for (const Shown &s : std::as_const(m_snoozed))
        earlier(s.showAgainAt);
    if (!next) {
        m_timer.stop();
        return;
    }
    const qint64 wait = std::clamp<qint64>(
        now.msecsTo(*next), 0,
        std::chrono::duration_cast<std::chrono::milliseconds>(LongestWait).count());
    m_timer.start(std::chrono::milliseconds(wait));
}

void Reminders::showDue()
{
    const QDateTime now = m_clock();
    for (const Item &item : std::as_const(m_items)) {
        if (item.knownUntil.isValid() && (!item.next || *item.next > now))
            continue; // nothing due: known without following its recurrence again
        const QList<vdir::ReminderOccurrence> due =
            vdir::dueBetween(item.reminder, m_seenUntil, now, std::numeric_limits<int>::max());
        // Only the latest: after a sleep, the occurrences before it are past anyway.
        if (!due.isEmpty())
            show({item.entryId, item.reminder.subject, due.last(), {}});
    }
    m_seenUntil = std::max(m_seenUntil, now);
    QList<Shown> again;
    for (qsizetype i = m_snoozed.size() - 1; i >= 0; --i)
        if (m_snoozed[i].showAgainAt <= now)
            again.prepend(m_snoozed.takeAt(i));
    for (const Shown &s : std::as_const(again))
        show(s);
    schedule();
}

void Reminders::show(Shown shown)
{
    shown.showAgainAt = {};
    QDBusMessage call = QDBusMessage::createMethodCall(
        NotificationsService, NotificationsPath, NotificationsService, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("category"), QStringLiteral("x-quorvel.reminder")},
                            {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
    call << QStringLiteral("Quorvel for Outlook") << uint(0) << QStringLiteral("appointment-soon")
         << (shown.subject.isEmpty() ? tr("Reminder") : shown.subject) << bodyOf(shown)
         << QStringList{SnoozeAction, tr("Snooze"), DismissAction, tr("Dismiss")} << hints
         << 0; // never expires: a reminder stays until it is answered
    auto *watcher = new QDBusPendingCallWatcher(m_buses.notifications.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, shown](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    qWarning("The reminder of %s could not be shown: %s", qPrintable(shown.entryId),
                             qPrintable(reply.error().message()));
                    emit notified(0, shown.entryId);
                    return;
                }
                if (m_showing.size() >= MaxShowing)
                    m_showing.erase(m_showing.begin());
                m_showing.insert(reply.value(), shown);
                emit notified(reply.value(), shown.entryId);
            });
}

void Reminders::actionInvoked(uint id, const QString &action)
{
    const auto it = m_showing.constFind(id);
    if (it == m_showing.cend())
        return; // another program's notification, or one answered already
    Shown shown = *it;
    if (action == SnoozeAction) {
        m_showing.erase(it);
        shown.showAgainAt = m_clock().addSecs(
            std::chrono::duration_cast<std::chrono::seconds>(SnoozeInterval).count());
        m_snoozed.append(shown);
        schedule();
    } else if (action == DismissAction) {
        m_showing.erase(it);
        acknowledge(shown);
        refresh();
    }
}

void Reminders::notificationClosed(uint id, uint reason)
{
    // Closed without an answer (expired, or closed by the person): it was seen; it is not
    // shown again. An action comes before the close, so an answered one is gone already.
    Q_UNUSED(reason);
    m_showing.remove(id);
}

void Reminders::prepareForSleep(bool sleeping)
{
    if (sleeping) {
        m_timer.stop();
        return;
    }
    // The timer counts time awake only: what fell due while asleep is due now.
    showDue();
}

void Reminders::acknowledge(const Shown &shown)
{
    try {
        const ProfileStores::Lookup found = m_stores->find(shown.entryId, EntryKind::Message);
        if (found.outcome != ProfileStores::Lookup::Outcome::Found)
            return; // deleted meanwhile: nothing to acknowledge
        MessageData message = found.store->message(found.id->number);
        // The moment of the answer, and never before the trigger it answers.
        const QDateTime when = std::max(m_clock(), shown.occurrence.trigger);
        message.properties.insert(vdir::ReminderAcknowledgedProperty,
                                  when.toUTC().toString(Qt::ISODateWithMs));
        found.store->save(message);
    } catch (const Exception &) {
        LoggedWhenRaised();
    }
}
