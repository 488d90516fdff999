#pragma once

#include "mailstore/transport/ImapWatch.h"
#include "mailstore/transport/SendReceive.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QFileSystemWatcher;

namespace mailstore {

// Runs send/receive passes for a profile on a thread of its own, one at a time, so that a slow
// server never blocks the window. A pass runs when asked (SendAndReceive), at the profile's
// interval unless offline, and when mail arrives: it lands in the own post-office mailbox, or the
// IMAP server reports it to one of the watches (INBOX and the profile's own folder, in IDLE).
class TransportRunner : public QObject {
    Q_OBJECT
public:
    // `storePath` is the store with the Outbox, Sent Items and Inbox; the runner opens its own
    // connection to it.
    TransportRunner(Profile profile, QString storePath);
    // Waits for a running pass to end; passes asked for and not begun are dropped.
    ~TransportRunner() override;

    // Asks for a pass; returns at once. Asking while one runs asks for one more after it.
    void requestPass();
    [[nodiscard]] const Profile &profile() const { return m_profile; }
    [[nodiscard]] QTimer &intervalTimer() { return m_interval; }
    // Armed after a pass that left messages waiting (the send limit, a server's "not now"):
    // its tick asks for a pass.
    [[nodiscard]] QTimer &retryTimer() { return m_retry; }
    // The IDLE watches of an IMAP profile that is not offline (INBOX, then the own folder);
    // none for the post office, offline, or a server URL the watch cannot use. Owned here.
    [[nodiscard]] const std::vector<std::unique_ptr<ImapWatch>> &watches() const
    {
        return m_watches;
    }
    // A watch's report of new mail: asks for a pass at once, and for one more at the end of
    // PushCollapse when more reports came meanwhile (a burst costs at most two passes).
    void mailArrived();
    // Single-shot, started by a report that asked for a pass: its tick asks for the one more.
    [[nodiscard]] QTimer &pushTimer() { return m_push; }
    static constexpr std::chrono::milliseconds PushCollapse{200};

signals:
    // Emitted on the runner's thread of creation after every pass.
    void passFinished(const mailstore::PassReport &report);

private:
    // On the runner's thread: the passes, one at a time, until the runner goes.
    void runPasses(const std::stop_token &stop, const QString &storePath);
    // On the thread of creation: passFinished for each report that has come in.
    Q_INVOKABLE void deliverReports();
    void startWatches();

    Profile m_profile;
    QTimer m_interval;
    QTimer m_retry;
    QFileSystemWatcher *m_dropWatcher = nullptr;
    QTimer m_push;
    bool m_pushedMeanwhile = false;
    std::vector<std::unique_ptr<ImapWatch>> m_watches;
    // Shared with the runner's thread: every hand-over between the threads goes through this
    // lock, none through Qt's event queue, so that the thread sanitizer sees each of them.
    std::mutex m_mutex;
    std::condition_variable_any m_passAsked;
    int m_passesAsked = 0;
    QList<PassReport> m_reports;
    // Last: started when everything above is in place, and joined before any of it goes.
    std::jthread m_thread;
};

// The name the mail store gives itself as a mail client (the application object's "Name").
inline const QString MailStoreName = QStringLiteral("Quorvel mail store");

// The mail store's version as a mail client gives it (the application object's "Version", the
// session's OutlookVersion): the project version followed by MailStoreName in brackets. Never
// "10…" or "11…": those would ask for an old client's toolbar button.
[[nodiscard]] QString MailStoreVersion();

// The mail-client object: registered as "Outlook.Application" in the running-object table
// (with a class object, so that creating it by ProgID reaches this instance) for as long as it
// lives. GetNameSpace("MAPI") gives the namespace with Logon, Logoff, Offline, Application and
// SendAndReceive, which asks `runner` for a pass.
class MailClientRegistration {
public:
    explicit MailClientRegistration(TransportRunner &runner);
    ~MailClientRegistration();
    MailClientRegistration(const MailClientRegistration &) = delete;
    MailClientRegistration &operator=(const MailClientRegistration &) = delete;

private:
    std::uint32_t m_activeCookie = 0;
    std::uint32_t m_classCookie = 0;
};

} // namespace mailstore
