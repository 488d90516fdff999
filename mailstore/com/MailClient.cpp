/*
 * Exposes the running mail store to COM automation and runs its send/receive passes away from the
 * main thread. TransportRunner turns requests from its timers, the post-office drop-directory
 * watcher, the IMAP watches and COM's SendAndReceive into a counter under m_mutex. Its jthread
 * takes the requests one at a time through a Worker, which holds its own store, transport and
 * keys, and then queues deliverReports back to the creating thread. That thread arms the retry
 * timer and emits passFinished. MailClientRegistration publishes the client object and its class
 * factory, and the dispatch objects reach the runner only through registeredRunner, so they fail
 * once it is cleared.
 */
#include "mailstore/com/MailClient.h"

#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/Password.h"
#include "mailstore/transport/PostOffice.h"
#include "mailstore/vdir/VdirStore.h"
#include "messaging/Codes.h"
#include "platform/Exception.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/DispatchTable.h"
#include "platform/com/Runtime.h"
#include "quorvel_version.h"

#include <QFileSystemWatcher>
#include <QPointer>

#include <pthread.h>
#include <utility>

namespace mailstore {

namespace {

// The class identifier and the two interface identifiers share every field except the last byte.
constexpr CLSID CLSID_MailClient{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                                 0x60,       0x7D,   0x10,   0x05, 0x00};
constexpr IID IID_MailClient{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                             0x60,       0x7D,   0x10,   0x05, 0x01};
constexpr IID IID_MailNamespace{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B,
                                0x60,       0x7D,   0x10,   0x05, 0x02};

// Does the passes on the runner's thread, with a connection of its own.
class Worker {
public:
    // Built on the runner's thread inside runPasses, so the store connection, the transport and
    // the keys are created and used only there.
    Worker(Profile profile, QString storePath)
        : m_profile(std::move(profile)), m_storePath(std::move(storePath))
    {
    }
    // Each member is made at most once and then kept. If one of them throws, those already made
    // stay, and the next pass retries only the missing ones. Any Exception becomes a report whose
    // errors hold its message, so a failing pass never ends the thread.
    PassReport pass()
    {
        try {
            if (!m_store)
                m_store = vdir::VdirStore::open(m_storePath);
            if (!m_transport)
                m_transport = makeTransport(m_profile);
            if (!m_keys)
                m_keys = std::make_unique<MailKeys>(m_profile);
            return runSendReceive(m_profile, *m_store, *m_transport, m_keys.get());
        } catch (const Exception &e) {
            PassReport failed;
            failed.errors.append(e.message());
            return failed;
        }
    }

private:
    Profile m_profile;
    QString m_storePath;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<Transport> m_transport;
    std::unique_ptr<MailKeys> m_keys;
};

// The runner of the registered mail client; the objects handed out look it up at each call,
// so they fail cleanly once the session is gone.
QPointer<TransportRunner> &registeredRunner()
{
    // The QPointer goes null by itself if the runner object is destroyed, and
    // MailClientRegistration's destructor also clears it explicitly.
    static QPointer<TransportRunner> runner;
    return runner;
}

// Every dispatch call that needs the session goes through here, so a call after shutdown throws a
// ComError instead of touching a destroyed runner.
TransportRunner &runner()
{
    TransportRunner *r = registeredRunner().data();
    if (!r)
        throw ComError(hresult(0x800401E3), QStringLiteral("The mail client has stopped"));
    return *r;
}

class MailClient;

class MailNamespace final : public DispatchObject<MailNamespace, IDispatch> {
public:
    static const DispatchTable<MailNamespace> &dispatchTable();
};

class MailClient final : public DispatchObject<MailClient, IDispatch> {
public:
    static const DispatchTable<MailClient> &dispatchTable()
    {
        static const auto t =
            DispatchTable<MailClient>(IID_MailClient, "Application")
                .get("Version", [](MailClient &) { return Variant(MailStoreVersion()); })
                .get("Name", [](MailClient &) { return Variant(MailStoreName); })
                .method(
                    "GetNameSpace", ArgCount{.total = 1},
                    [](MailClient &, const QList<Variant> &a) {
                        // The namespace name is matched without regard to case, so "mapi" works
                        // too. Any other name gives E_INVALIDARG.
                        if (a[0].toString().compare(u"MAPI", Qt::CaseInsensitive) != 0)
                            throw ComError(
                                E_INVALIDARG,
                                QStringLiteral("Unknown namespace \"%1\"").arg(a[0].toString()));
                        return Variant(makeCom<MailNamespace>());
                    });
        return t;
    }
};

const DispatchTable<MailNamespace> &MailNamespace::dispatchTable()
{
    // The namespace holds no state. Each member looks up the runner when it is called.
    static const auto t =
        DispatchTable<MailNamespace>(IID_MailNamespace, "NameSpace")
            .method("Logon", ArgCount{.total = 4, .optional = 4},
                    [](MailNamespace &, const QList<Variant> &) {
                        (void)runner();
                        return Variant();
                    })
            .method("Logoff", NoArguments,
                    [](MailNamespace &, const QList<Variant> &) { return Variant(); })
            .get("Offline", [](MailNamespace &) { return Variant(runner().profile().offline); })
            .get("Application", [](MailNamespace &) { return Variant(makeCom<MailClient>()); })
            .method("SendAndReceive", ArgCount{.total = 1, .optional = 1},
                    [](MailNamespace &, const QList<Variant> &) {
                        // Returns before the pass runs. Any result of the pass arrives later
                        // through passFinished.
                        runner().requestPass();
                        return Variant();
                    });
    return t;
}

} // namespace

TransportRunner::TransportRunner(Profile profile, QString storePath) : m_profile(std::move(profile))
{
    qRegisterMetaType<mailstore::PassReport>();
    // A setting of 0 or less gives a 1-second interval. A setting of 300 gives 300000 ms.
    m_interval.setInterval(std::max(1, m_profile.intervalSeconds) * 1000);
    connect(&m_interval, &QTimer::timeout, this, &TransportRunner::requestPass);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &TransportRunner::requestPass);
    // An offline profile never polls, but it still runs passes that are asked for explicitly.
    if (!m_profile.offline)
        m_interval.start();
    if (m_profile.transport.kind == TransportSettings::Kind::PostOffice && !m_profile.offline) {
        try {
            const QString drop =
                PostOffice(m_profile.transport.postOffice, m_profile.address).incomingDirectory();
            // Parented to the runner, so the runner deletes the watcher. Any change in the
            // incoming directory asks for a pass.
            m_dropWatcher = new QFileSystemWatcher({drop}, this);
            connect(m_dropWatcher, &QFileSystemWatcher::directoryChanged, this,
                    &TransportRunner::requestPass);
        } catch (const Exception &) {
            // If the post office cannot be reached, no watcher is made. m_dropWatcher then stays
            // null for the runner's whole life.
            LoggedWhenRaised();
            // A post office that cannot be reached now is tried at every interval.
        }
    }
    m_push.setSingleShot(true);
    m_push.setInterval(PushCollapse);
    // The lambda clears the flag as it reads it. A burst that ended during the window therefore
    // costs exactly one extra pass.
    connect(&m_push, &QTimer::timeout, this, [this] {
        if (std::exchange(m_pushedMeanwhile, false))
            requestPass();
    });
    if (m_profile.transport.kind == TransportSettings::Kind::SmtpImap && !m_profile.offline)
        startWatches();
    // Started last, after every timer and watch is connected, because the thread reads m_profile
    // and the shared members from its first step.
    m_thread = std::jthread([this, storePath = std::move(storePath)](std::stop_token stop) {
        runPasses(stop, storePath);
    });
}

void TransportRunner::startWatches()
{
    try {
        // Both watches share one login object.
        auto login = std::make_shared<WatchLogin>(m_profile.transport);
        // Every watch is created before any is started. If a constructor throws, the watches
        // already made are discarded and none runs.
        for (const QString &mailbox : {QStringLiteral("INBOX"), m_profile.transport.imapFolder}) {
            auto watch = std::make_unique<ImapWatch>(m_profile.transport, mailbox, login);
            connect(watch.get(), &ImapWatch::mailArrived, this, &TransportRunner::mailArrived);
            m_watches.push_back(std::move(watch));
        }
    } catch (const Exception &) {
        LoggedWhenRaised();
        // The same settings fail each pass, which reports them; the interval still polls.
        m_watches.clear();
        return;
    }
    // Only reached when every watch was created.
    for (const auto &watch : m_watches)
        watch->start();
}

void TransportRunner::mailArrived()
{
    // The first report asks at once; the rest of a burst (several messages, both mailboxes)
    // asks for one more pass when it is over, which takes what came after the first pass began.
    if (m_push.isActive()) {
        m_pushedMeanwhile = true;
        return;
    }
    // The timer opens a PushCollapse window. Any report that arrives before it expires only sets
    // m_pushedMeanwhile.
    m_push.start();
    requestPass();
}

TransportRunner::~TransportRunner()
{
    // This thread waits below and answers nothing more: a pass asking for the password gives up.
    abandonSecretServiceWaits();
    // The stop is requested before the join. Otherwise the thread could wait forever on the
    // condition variable and the join would never return.
    m_thread.request_stop();
    m_thread.join();
}

void TransportRunner::requestPass()
{
    {
        const std::lock_guard lock(m_mutex);
        // A counter, not a flag. Three requests made during a running pass make it run three more
        // times.
        ++m_passesAsked;
    }
    // Notified after the lock is released, so the woken thread can take the mutex straight away.
    m_passAsked.notify_one();
}

void TransportRunner::runPasses(const std::stop_token &stop, const QString &storePath)
{
    ::pthread_setname_np(::pthread_self(), "mail transport");
    Worker worker(m_profile, storePath);
    std::unique_lock lock(m_mutex);
    // The wait returns false when stop is requested. The extra check also ends the loop when stop
    // and a request arrive together, so requests still counted are dropped.
    while (m_passAsked.wait(lock, stop, [this] { return m_passesAsked > 0; }) &&
           !stop.stop_requested()) {
        --m_passesAsked;
        // The lock is released during the pass, so requestPass and deliverReports on the main
        // thread never wait for a slow server.
        lock.unlock();
        PassReport report = worker.pass();
        lock.lock();
        // Reports pile up until deliverReports takes them, so none is lost if several passes
        // finish before the main thread runs.
        m_reports.append(std::move(report));
        // By name: the report waits here, under the lock, for the thread of creation.
        QMetaObject::invokeMethod(this, "deliverReports", Qt::QueuedConnection);
    }
}

void TransportRunner::deliverReports()
{
    // The pending list is swapped out under the lock. A queued call that finds it empty does
    // nothing, because an earlier call already took all the reports.
    QList<PassReport> reports;
    {
        const std::lock_guard lock(m_mutex);
        reports.swap(m_reports);
    }
    for (const PassReport &report : std::as_const(reports)) {
        // The earliest time asked for wins; a pass that left nothing waiting leaves it be.
        const int retryMs = report.retryAfterSeconds * 1000;
        // For example, with retryAfterSeconds 30 the delay is 30000 ms. It replaces a running
        // retry with 50000 ms left, but leaves one with 10000 ms left alone. A value of 0 never
        // touches the timer.
        if (report.retryAfterSeconds > 0 &&
            (!m_retry.isActive() || m_retry.remainingTime() > retryMs))
            m_retry.start(retryMs);
        emit passFinished(report);
    }
}

QString MailStoreVersion()
{
    // Gives the build's version text followed by MailStoreName in round brackets.
    return QStringLiteral(QUORVEL_VERSION_TEXT " (") + MailStoreName + u')';
}

MailClientRegistration::MailClientRegistration(TransportRunner &runner)
{
    // The runner is stored before anything is registered, so the very first incoming call already
    // finds it.
    registeredRunner() = &runner;
    RegisterProgID(MailClientProgId, CLSID_MailClient);
    RegisterActiveObject(makeCom<MailClient>().get(), CLSID_MailClient, &m_activeCookie);
    // When no runner is registered, the factory returns an empty pointer instead of an object that
    // would fail on every call.
    const auto factory = makeCom<ClassFactory>([]() -> ComPtr<IUnknown> {
        if (!registeredRunner())
            return {};
        return ComPtr<IUnknown>(makeCom<MailClient>());
    });
    CoRegisterClassObject(CLSID_MailClient, factory.get(), &m_classCookie);
}

MailClientRegistration::~MailClientRegistration()
{
    // Revokes in the reverse order of registration, and clears the runner only after nothing new
    // can be handed out.
    RevokeActiveObject(m_activeCookie);
    CoRevokeClassObject(m_classCookie);
    UnregisterProgID(MailClientProgId);
    registeredRunner() = nullptr;
}

} // namespace mailstore
