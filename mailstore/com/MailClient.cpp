#include "mailstore/com/MailClient.h"
#include "platform/Exception.h"

#include "platform/com/ClassFactory.h"
#include "platform/com/DispatchTable.h"
#include "platform/com/Runtime.h"
#include "mailstore/transport/PostOffice.h"
#include "quorvel_version.h"

#include <QFileSystemWatcher>
#include <QPointer>

namespace mailstore {

namespace {

constexpr CLSID CLSID_MailClient{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B, 0x60, 0x7D, 0x10, 0x05, 0x00};
constexpr IID IID_MailClient{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B, 0x60, 0x7D, 0x10, 0x05, 0x01};
constexpr IID IID_MailNamespace{0x5E2A7C01, 0x4C1D, 0x4E8B, 0x9A, 0x11, 0x2B, 0x60, 0x7D, 0x10, 0x05, 0x02};

// Does the passes on the runner's thread, with a connection of its own.
class Worker : public QObject {
public:
    Worker(Profile profile, QString storePath)
        : m_profile(std::move(profile)), m_storePath(std::move(storePath))
    {
    }
    PassReport pass()
    {
        try {
            if (!m_store)
                m_store = Store::open(m_storePath);
            if (!m_transport)
                m_transport = makeTransport(m_profile);
            return runSendReceive(m_profile, *m_store, *m_transport);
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
};

// The runner of the registered mail client; the objects handed out look it up at each call,
// so they fail cleanly once the session is gone.
QPointer<TransportRunner> &registeredRunner()
{
    static QPointer<TransportRunner> runner;
    return runner;
}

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
                .get("Version", [](MailClient &) {
                    // Never "10…" or "11…": those would ask for an old client's toolbar button.
                    return Variant(QStringLiteral(QUORVEL_VERSION_TEXT " (Quorvel mail store)"));
                })
                .get("Name", [](MailClient &) { return Variant(QStringLiteral("Quorvel mail store")); })
                .method("GetNameSpace", ArgCount{.total = 1}, [](MailClient &, const QList<Variant> &a) {
                    if (a[0].toString().compare(u"MAPI", Qt::CaseInsensitive) != 0)
                        throw ComError(E_INVALIDARG, QStringLiteral("Unknown namespace \"%1\"").arg(a[0].toString()));
                    return Variant(makeCom<MailNamespace>());
                });
        return t;
    }
};

const DispatchTable<MailNamespace> &MailNamespace::dispatchTable()
{
    static const auto t =
        DispatchTable<MailNamespace>(IID_MailNamespace, "NameSpace")
            .method("Logon", ArgCount{.total = 4, .optional = 4}, [](MailNamespace &, const QList<Variant> &) {
                (void)runner();
                return Variant();
            })
            .method("Logoff", NoArguments, [](MailNamespace &, const QList<Variant> &) { return Variant(); })
            .get("Offline", [](MailNamespace &) { return Variant(runner().profile().offline); })
            .get("Application", [](MailNamespace &) { return Variant(makeCom<MailClient>()); })
            .method("SendAndReceive", ArgCount{.total = 1, .optional = 1}, [](MailNamespace &, const QList<Variant> &) {
                runner().requestPass();
                return Variant();
            });
    return t;
}

} // namespace

TransportRunner::TransportRunner(Profile profile, QString storePath) : m_profile(std::move(profile))
{
    qRegisterMetaType<mailstore::PassReport>();
    auto *worker = new Worker(m_profile, std::move(storePath));
    m_worker = worker;
    worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("mail transport"));
    m_thread.start();

    m_interval.setInterval(std::max(1, m_profile.intervalSeconds) * 1000);
    connect(&m_interval, &QTimer::timeout, this, &TransportRunner::requestPass);
    if (!m_profile.offline)
        m_interval.start();
    if (m_profile.transport.kind == TransportSettings::Kind::PostOffice && !m_profile.offline) {
        try {
            const QString drop =
                PostOffice(m_profile.transport.postOffice, m_profile.address).incomingDirectory();
            m_dropWatcher = new QFileSystemWatcher({drop}, this);
            connect(m_dropWatcher, &QFileSystemWatcher::directoryChanged, this,
                    &TransportRunner::requestPass);
        } catch (const Exception &) {
            LoggedWhenRaised();
            // A post office that cannot be reached now is tried at every interval.
        }
    }
}

TransportRunner::~TransportRunner()
{
    m_thread.quit();
    m_thread.wait();
}

void TransportRunner::requestPass()
{
    auto *worker = static_cast<Worker *>(m_worker);
    QPointer<TransportRunner> self(this);
    // Queued on the worker's thread: passes run one after the other, never at once.
    QMetaObject::invokeMethod(worker, [worker, self] {
        const PassReport report = worker->pass();
        QMetaObject::invokeMethod(
            self.data(),
            [self, report] {
                if (self)
                    emit self->passFinished(report);
            },
            Qt::QueuedConnection);
    });
}

MailClientRegistration::MailClientRegistration(TransportRunner &runner)
{
    registeredRunner() = &runner;
    RegisterProgID(QStringLiteral("Outlook.Application"), CLSID_MailClient);
    RegisterActiveObject(makeCom<MailClient>().get(), CLSID_MailClient, &m_activeCookie);
    const auto factory = makeCom<ClassFactory>([]() -> ComPtr<IUnknown> {
        if (!registeredRunner())
            return {};
        return ComPtr<IUnknown>(makeCom<MailClient>());
    });
    CoRegisterClassObject(CLSID_MailClient, factory.get(), &m_classCookie);
}

MailClientRegistration::~MailClientRegistration()
{
    RevokeActiveObject(m_activeCookie);
    CoRevokeClassObject(m_classCookie);
    UnregisterProgID(QStringLiteral("Outlook.Application"));
    registeredRunner() = nullptr;
}

} // namespace mailstore
