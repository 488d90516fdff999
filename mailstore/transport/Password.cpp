#include "mailstore/transport/Password.h"

#include "mailstore/transport/OnlineAccounts.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <signal.h>
#include <unistd.h>

namespace mailstore {

namespace {

QString seconds(std::chrono::milliseconds timeout)
{
    return QString::number(double(timeout.count()) / 1000.0, 'g', 3);
}

// What a command prints a secret of, for its messages.
struct CommandKind {
    QString command; // "The password command"
    QString secret;  // "password"
};

QByteArray runSecretCommand(const QString &command, const CommandKind &kind,
                            std::chrono::milliseconds timeout)
{
    if (command.trimmed().isEmpty())
        throw TransportError(kind.command + QStringLiteral(" is empty"));
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), command});
    process.setStandardInputFile(QProcess::nullDevice());
    // Its messages (a failed decryption, say) are for the user; what it prints on stdout is the
    // secret and goes nowhere else.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A group of its own, so that a time-out ends what the command started as well.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start();
    if (!process.waitForStarted())
        throw TransportError(
            QStringLiteral("%1 cannot be started (%2)").arg(kind.command, process.errorString()));
    if (!process.waitForFinished(int(timeout.count()))) {
        ::kill(-pid_t(process.processId()), SIGKILL);
        process.waitForFinished();
        throw TransportError(QStringLiteral("%1 did not finish within %2 seconds")
                                 .arg(kind.command, seconds(timeout)));
    }
    QByteArray out = process.readAllStandardOutput();
    const auto wipeOutput = qScopeGuard([&] { out.fill('\0'); });
    if (process.exitStatus() != QProcess::NormalExit)
        throw TransportError(kind.command + QStringLiteral(" was killed"));
    if (process.exitCode() != 0)
        throw TransportError(
            QStringLiteral("%1 failed (exit status %2)").arg(kind.command).arg(process.exitCode()));
    qsizetype end = out.indexOf('\n');
    if (end < 0)
        end = out.size();
    if (end > 0 && out.at(end - 1) == '\r')
        --end;
    if (end == 0)
        throw TransportError(QStringLiteral("%1 printed no %2").arg(kind.command, kind.secret));
    return QByteArray(out.constData(), end);
}

} // namespace

QByteArray runPasswordCommand(const QString &command, std::chrono::milliseconds timeout)
{
    return runSecretCommand(
        command, {QStringLiteral("The password command"), QStringLiteral("password")}, timeout);
}

QByteArray runTokenCommand(const QString &command, std::chrono::milliseconds timeout)
{
    return runSecretCommand(
        command, {QStringLiteral("The OAuth2 token command"), QStringLiteral("access token")},
        timeout);
}

namespace {

// What a finished QtKeychain job said.
struct KeychainOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QByteArray password;
};

KeychainOutcome outcomeOf(QKeychain::Job *job)
{
    const auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    return KeychainOutcome{job->error(), job->errorString(),
                           read ? read->binaryData() : QByteArray()};
}

// Counts abandonSecretServiceWaits() calls: a wait that sees it change gives up.
std::atomic<unsigned> &abandonedWaits()
{
    static std::atomic<unsigned> count{0};
    return count;
}

// Starts `job` (made to delete itself once finished, also after we stopped waiting) and waits for
// it. Nothing when it did not finish within `timeout`.
//
// Every job runs on the application's thread: libsecret answers on the thread that first used
// it, so jobs of several threads (the account window's, the transport's) would be answered on
// the wrong one. Another thread hands its job over and waits; the application's thread must
// keep running its event loop meanwhile (the program's does), or the wait ends by `timeout`.
std::optional<KeychainOutcome> runKeychainJob(QKeychain::Job *job,
                                              std::chrono::milliseconds timeout)
{
    QThread *applicationThread = QCoreApplication::instance()->thread();
    if (QThread::currentThread() == applicationThread) {
        std::optional<KeychainOutcome> outcome;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *) {
            outcome = outcomeOf(job);
            loop.quit();
        });
        job->start();
        timer.start(timeout);
        if (!outcome)
            loop.exec();
        return outcome;
    }

    // Shared with the job's handler, which may run after this wait has given up.
    struct Handover {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<KeychainOutcome> outcome;
        ~Handover()
        {
            if (outcome)
                outcome->password.fill('\0');
        }
    };
    const auto handover = std::make_shared<Handover>();
    job->moveToThread(applicationThread);
    QObject::connect(job, &QKeychain::Job::finished, job, [handover](QKeychain::Job *finished) {
        const std::lock_guard lock(handover->mutex);
        handover->outcome = outcomeOf(finished);
        handover->done.notify_all();
    });
    // Held from here until the wait below lets it go: the application's thread takes it before it
    // touches the job, so every hand-over goes through the lock, also for the thread sanitizer.
    std::unique_lock lock(handover->mutex);
    QMetaObject::invokeMethod(
        job,
        [job, handover] {
            {
                const std::lock_guard handedOver(handover->mutex);
            }
            job->start();
        },
        Qt::QueuedConnection);
    const unsigned epoch = abandonedWaits().load();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // In steps, so that a program that is ending (and no longer answers) can abandon the wait.
    while (!handover->outcome && abandonedWaits().load() == epoch) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        handover->done.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                          deadline - now, std::chrono::milliseconds(100)));
    }
    return handover->outcome;
}

void requireApplication()
{
    if (!QCoreApplication::instance())
        throw TransportError(
            QStringLiteral("The Secret Service can only be asked by a running application"));
}

QString entryName(const QString &service, const QString &key)
{
    return QStringLiteral("service \"%1\", key \"%2\"").arg(service, key);
}

// Throws the TransportError for a job that did not finish or failed; returns when it succeeded.
void throwOnFailure(const std::optional<KeychainOutcome> &outcome, const QString &entry,
                    std::chrono::milliseconds timeout)
{
    if (!outcome)
        throw TransportError(QStringLiteral("The Secret Service did not answer within %1 seconds "
                                            "(%2)")
                                 .arg(seconds(timeout), entry));
    switch (outcome->error) {
    case QKeychain::NoError:
        return;
    case QKeychain::EntryNotFound:
        throw SecretNotFound(
            QStringLiteral("No password is stored in the Secret Service (%1)").arg(entry));
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        throw TransportError(
            QStringLiteral("Access to the password in the Secret Service was denied (%1)")
                .arg(entry));
    default:
        throw TransportError(QStringLiteral("No Secret Service is reachable (%1: %2); a password "
                                            "command can give the password instead")
                                 .arg(entry, outcome->errorText));
    }
}

} // namespace

QByteArray readSecretServicePassword(const QString &service, const QString &key,
                                     std::chrono::milliseconds timeout)
{
    requireApplication();
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    std::optional<KeychainOutcome> outcome = runKeychainJob(job, timeout);
    const auto wipe = qScopeGuard([&] {
        if (outcome)
            outcome->password.fill('\0');
    });
    const QString entry = entryName(service, key);
    throwOnFailure(outcome, entry, timeout);
    if (outcome->password.isEmpty())
        throw TransportError(
            QStringLiteral("The password in the Secret Service is empty (%1)").arg(entry));
    return QByteArray(outcome->password.constData(), outcome->password.size());
}

namespace {

// A job that stores `password`, not started yet. Throws TransportError for an empty password.
QKeychain::WritePasswordJob *makeWriteJob(const QString &service, const QString &key,
                                          const QByteArray &password)
{
    requireApplication();
    if (password.isEmpty())
        throw TransportError(
            QStringLiteral("An empty password is not stored in the Secret Service (%1)")
                .arg(entryName(service, key)));
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(key);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    // As text, the way other programs (secret-tool, a password manager) store and show it; a
    // password that is not UTF-8 goes in as bytes.
    if (const QString text = QString::fromUtf8(password); text.toUtf8() == password)
        job->setTextData(text);
    else
        job->setBinaryData(password);
    return job;
}

} // namespace

void writeSecretServicePassword(const QString &service, const QString &key,
                                const QByteArray &password, std::chrono::milliseconds timeout)
{
    throwOnFailure(runKeychainJob(makeWriteJob(service, key, password), timeout),
                   entryName(service, key), timeout);
}

void startSecretServiceWrite(const QString &service, const QString &key, const QByteArray &password,
                             QObject *context, std::function<void(const QString &failure)> done)
{
    QKeychain::WritePasswordJob *job = nullptr;
    try {
        job = makeWriteJob(service, key, password);
    } catch (const TransportError &e) {
        QMetaObject::invokeMethod(
            context, [done, why = e.message()] { done(why); }, Qt::QueuedConnection);
        return;
    }
    const QString entry = entryName(service, key);
    QObject::connect(job, &QKeychain::Job::finished, context, [done, entry](QKeychain::Job *j) {
        try {
            throwOnFailure(KeychainOutcome{j->error(), j->errorString(), {}}, entry, {});
            done(QString());
        } catch (const TransportError &e) {
            done(e.message());
        }
    });
    job->start();
}

AccountLogin::AccountLogin(const TransportSettings &settings, QString secretServiceKey)
    : m_oauth2Mechanism(settings.oauth2Mechanism.toUpper().toLatin1()),
      m_secretServiceKey(std::move(secretServiceKey))
{
    if (!settings.onlineAccount.isEmpty()) {
        m_onlineAccount = settings.onlineAccount;
    } else if (!settings.oauth2TokenCommand.trimmed().isEmpty()) {
        m_method = LoginMethod::OAuth2;
        m_command = settings.oauth2TokenCommand;
    } else {
        m_command = settings.passwordCommand;
    }
}

AccountLogin::~AccountLogin()
{
    forget();
}

QByteArray &AccountLogin::cached(MailService service)
{
    const bool apart = !m_onlineAccount.isEmpty() && m_method == LoginMethod::Password &&
                       service == MailService::Smtp;
    return m_cached[apart ? 1 : 0];
}

QByteArray AccountLogin::secret(MailService service)
{
    if (cached(service).isEmpty()) {
        QByteArray fetched = fetch(service);
        // fetch() learns an online account's method, which decides where it is kept.
        cached(service) = std::exchange(fetched, {});
    }
    return cached(service);
}

bool isBearerToken(const QByteArray &token)
{
    // RFC 6750 b64token: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
    qsizetype end = token.size();
    while (end > 0 && token.at(end - 1) == '=')
        --end;
    return end > 0 && std::all_of(token.begin(), token.begin() + end, [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("-._~+/", c) != nullptr;
           });
}

QByteArray AccountLogin::fetch(MailService service)
{
    QByteArray secret;
    QString source;
    if (!m_onlineAccount.isEmpty()) {
        onlineaccounts::Secret given = onlineaccounts::accountSecret(m_onlineAccount, service);
        const auto wipe = qScopeGuard([&] { given.secret.fill('\0'); });
        m_method = given.method;
        secret = QByteArray(given.secret.constData(), given.secret.size());
        source = QStringLiteral("GNOME Online Accounts gave");
    } else if (m_command.trimmed().isEmpty()) {
        return readSecretServicePassword(SecretServiceName, m_secretServiceKey);
    } else if (m_method == LoginMethod::OAuth2) {
        secret = runTokenCommand(m_command);
        source = QStringLiteral("The OAuth2 token command printed");
    } else {
        return runPasswordCommand(m_command);
    }
    // The token goes into the SASL message between field separators: bytes that could end its
    // field or add another are refused here, before any server sees them.
    if (m_method == LoginMethod::OAuth2 && !isBearerToken(secret)) {
        secret.fill('\0');
        throw TransportError(QStringLiteral("%1 no access token of the form RFC 6750 allows "
                                            "(letters, digits and -._~+/, then = signs)")
                                 .arg(source));
    }
    return secret;
}

LoginRetry AccountLogin::refused(MailService service)
{
    QByteArray refusedSecret = std::exchange(cached(service), {});
    const auto wipe = qScopeGuard([&] { refusedSecret.fill('\0'); });
    if (m_method != LoginMethod::OAuth2 || refusedSecret.isEmpty())
        return LoginRetry::Later;
    try {
        cached(service) = fetch(service);
        // GOA hands out its token until it learns otherwise: let it check with the provider,
        // which refreshes the token or marks the account for its person to sign in again.
        if (cached(service) == refusedSecret && !m_onlineAccount.isEmpty()) {
            onlineaccounts::ensureCredentials(m_onlineAccount);
            cached(service) = fetch(service);
        }
    } catch (const TransportError &) {
        forget();
        return LoginRetry::Later; // the next connection asks again and reports why it failed
    }
    if (cached(service) == refusedSecret) {
        forget();
        return LoginRetry::Later;
    }
    return LoginRetry::Now;
}

void AccountLogin::forget()
{
    for (QByteArray &secret : m_cached) {
        secret.fill('\0');
        secret.clear();
    }
}

QString secretServiceKey(const TransportSettings &settings)
{
    return settings.user + u'@' + QUrl(settings.imapUrl).host();
}

void abandonSecretServiceWaits()
{
    ++abandonedWaits();
}

} // namespace mailstore
