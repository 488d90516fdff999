/*
 * Implements the small containers the sync state uses, the setup of its timers and the status-bar
 * failure line. TSortedStringList keeps m_items in case-insensitive order by inserting each new
 * string at its lower bound. TBusyFolders counts takes per upper-cased id. TSyncForm's constructor
 * fixes the intervals of the three timers before any run arms them.
 */
#include "package/SyncForm.h"

#include "settings/CommaText.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

void TSortedStringList::add(const QString &s)
{
    // Checked before the search so that a name present in another case is not inserted a second
    // time.
    if (contains(s))
        return;
    const auto at =
        std::lower_bound(m_items.begin(), m_items.end(), s, [](const QString &a, const QString &b) {
            return a.compare(b, Qt::CaseInsensitive) < 0;
        });
    m_items.insert(at, s);
}

void TSortedStringList::remove(const QString &s)
{
    m_items.removeIf([&s](const QString &x) { return x.compare(s, Qt::CaseInsensitive) == 0; });
}

bool TSortedStringList::contains(const QString &s) const
{
    return m_items.contains(s, Qt::CaseInsensitive);
}

void TSortedStringList::setItems(const QStringList &items)
{
    m_items.clear();
    // Going through add sorts and deduplicates the input: ["b","A","a"] becomes ["A","b"].
    for (const QString &s : items)
        add(s);
}

void TBusyFolders::take(const QString &folderId)
{
    // Upper-casing the key makes "abc" and "ABC" one folder with one shared count.
    ++m_owners[folderId.toUpper()];
}

void TBusyFolders::release(const QString &folderId)
{
    const auto it = m_owners.find(folderId.toUpper());
    // Releasing a folder that was never taken does nothing; when the count reaches zero the entry
    // goes, so contains turns false.
    if (it != m_owners.end() && --it.value() <= 0)
        m_owners.erase(it);
}

bool TBusyFolders::contains(const QString &folderId) const
{
    return m_owners.contains(folderId.toUpper());
}

void arm(QTimer &timer)
{
    if (!timer.isActive())
        timer.start();
}

TSyncForm::TSyncForm()
{
    zTimer.setInterval(10000);
    zTimer.setSingleShot(true);
    // Ten seconds, not the coarse timer's anywhere from 9.5 to 10.5: the road of a change is
    // as long every time.
    zTimer.setTimerType(Qt::PreciseTimer);
    // zTimerSup is not single-shot, so the inbox poll repeats every 20 seconds once started.
    zTimerSup.setInterval(20000);
    zTimer2.setInterval(1000);
    zTimer2.setSingleShot(true);
}

TSyncForm::~TSyncForm() = default;

void TSyncForm::saveMonitoredFolders()
{
    aFormStorage.writeString(u"MonitoredFolders", CommaText::join(MonitoredFolders.items()));
}

QString StatusTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    // The default QLocale decides the date and time formats.
    const QLocale locale;
    return locale.toString(now.date(), QLocale::ShortFormat) + u' ' +
           locale.toString(now.time(), QLocale::LongFormat);
}

void ShowFailure(TSyncForm &form, const QString &what, const Exception &e)
{
    // The exception's message passes through ShownText, capped at MaxShownLine, before it reaches
    // the status bar.
    form.setStatusText(QStringLiteral("%1 failed on %2: %3 (see error.log)")
                           .arg(what, StatusTime(), ShownText(e.message(), MaxShownLine)));
}
