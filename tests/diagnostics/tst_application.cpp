#include "diagnostics/Application.h"
#include "diagnostics/DruDebug.h"
#include "platform/Exception.h"
#include "support/ApplicationTestMain.h"

#include <QEventLoop>
#include <QPushButton>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The ways by which the program's handlers are reached.
enum class Delivery { TimerTick, QueuedCall, PostedEvent, Click, SocketNotifier };

using Thrower = void (*)();

[[noreturn]] void throwException()
{
    throw Exception(QStringLiteral("the store went away"));
}
[[noreturn]] void throwStandardException()
{
    throw std::runtime_error("out of range");
}
[[noreturn]] void throwInteger()
{
    throw 7;
}

// Runs its handler for each event of type Run it receives, and answers that it did; declines
// events of type Decline.
class Receiver : public QObject {
public:
    static constexpr QEvent::Type Run = QEvent::User;
    static constexpr QEvent::Type Decline = QEvent::Type(QEvent::User + 1);
    explicit Receiver(std::function<void()> handler) : m_handler(std::move(handler)) {}

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == Decline)
            return false;
        if (event->type() != Run)
            return QObject::event(event);
        m_handler();
        return true;
    }

private:
    std::function<void()> m_handler;
};

// The two ends of a connected socket pair, closed when it goes.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { (void)::socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~SocketPair()
    {
        for (const int end : fd)
            if (end >= 0)
                ::close(end);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
};

} // namespace

Q_DECLARE_METATYPE(Delivery)
Q_DECLARE_METATYPE(Thrower)

// The application object: what escapes an event's handler ends there and the program goes on.
class TestApplication : public QObject {
    Q_OBJECT
private:
    // Arranges for `handler` to run once the event loop runs, reached through `delivery`; the
    // returned object is what delivers it and must live until then.
    std::unique_ptr<QObject> deliver(Delivery delivery, const std::function<void()> &handler,
                                     SocketPair &sockets)
    {
        switch (delivery) {
        case Delivery::TimerTick: {
            auto timer = std::make_unique<QTimer>();
            timer->setSingleShot(true);
            connect(timer.get(), &QTimer::timeout, this, handler);
            timer->start(0);
            return timer;
        }
        case Delivery::QueuedCall:
            QMetaObject::invokeMethod(this, handler, Qt::QueuedConnection);
            return nullptr;
        case Delivery::PostedEvent: {
            auto receiver = std::make_unique<Receiver>(handler);
            QCoreApplication::postEvent(receiver.get(), new QEvent(Receiver::Run));
            return receiver;
        }
        case Delivery::Click: {
            auto button = std::make_unique<QPushButton>(QStringLiteral("Go"));
            connect(button.get(), &QPushButton::clicked, this, handler);
            button->show();
            if (!QTest::qWaitForWindowExposed(button.get()))
                return nullptr;
            QTimer::singleShot(0, button.get(), [clicked = button.get()] {
                QTest::mouseClick(clicked, Qt::LeftButton);
            });
            return button;
        }
        case Delivery::SocketNotifier: {
            auto notifier = std::make_unique<QSocketNotifier>(sockets.fd[0], QSocketNotifier::Read);
            connect(notifier.get(), &QSocketNotifier::activated, this,
                    [handler, notifier = notifier.get()] {
                        notifier->setEnabled(false);
                        handler();
                    });
            const char byte = 1;
            if (::write(sockets.fd[1], &byte, 1) != 1)
                return nullptr;
            return notifier;
        }
        }
        return nullptr;
    }

private slots:
    // Whatever a handler lets escape, however it was reached: the event loop handles the next
    // event, and the exception is in the log (written when it was raised).
    void escapingExceptionEndsInTheApplication_data()
    {
        QTest::addColumn<Delivery>("delivery");
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<QString>("title");
        const struct {
            const char *name;
            Delivery delivery;
        } deliveries[] = {{"timer tick", Delivery::TimerTick},
                          {"queued call", Delivery::QueuedCall},
                          {"posted event", Delivery::PostedEvent},
                          {"click", Delivery::Click},
                          {"socket notifier", Delivery::SocketNotifier}};
        const struct {
            const char *name;
            Thrower thrower;
            const char *title;
        } thrown[] = {{"Exception", &throwException, "Exception Exception: the store went away"},
                      {"std::exception", &throwStandardException, "Exception std::runtime_error"},
                      {"int", &throwInteger, "Exception int"}};
        for (const auto &d : deliveries)
            for (const auto &t : thrown)
                QTest::addRow("%s, %s", d.name, t.name)
                    << d.delivery << t.thrower << QString::fromLatin1(t.title);
    }
    void escapingExceptionEndsInTheApplication()
    {
        QFETCH(Delivery, delivery);
        QFETCH(Thrower, thrower);
        QFETCH(QString, title);

        LogFile log;
        const ExceptionLoggerRegistration registration(log);
        QEventLoop loop;
        int runs = 0;
        SocketPair sockets;
        QVERIFY(sockets.fd[0] >= 0);
        // The next event, queued before the handler fails, ends the loop.
        const auto handler = [&runs, &loop, thrower] {
            ++runs;
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            thrower();
        };
        const std::unique_ptr<QObject> source = deliver(delivery, handler, sockets);
        QVERIFY(source || delivery == Delivery::QueuedCall);
        // A guard against a lost event, never reached when all is well.
        QTimer::singleShot(std::chrono::seconds(20), &loop, [&loop] { loop.exit(1); });
        QCOMPARE(loop.exec(), 0);

        QCOMPARE(runs, 1);
        QStringList titles;
        for (const LogRecord &record : log.records())
            titles << record.title;
        QVERIFY2(titles.contains(title), qPrintable(titles.join(u'\n')));
    }

    // An event whose handling fails counts as handled; one that nothing fails on keeps the
    // answer of its handler.
    void answerOfTheHandling_data()
    {
        QTest::addColumn<QEvent::Type>("type");
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<bool>("handled");
        QTest::newRow("handled") << Receiver::Run << Thrower(nullptr) << true;
        QTest::newRow("declined") << Receiver::Decline << Thrower(nullptr) << false;
        QTest::newRow("failed") << Receiver::Run << &throwException << true;
    }
    void answerOfTheHandling()
    {
        QFETCH(QEvent::Type, type);
        QFETCH(Thrower, thrower);
        QFETCH(bool, handled);
        Receiver receiver([thrower] {
            if (thrower)
                thrower();
        });
        QEvent event(type);
        QCOMPARE(QCoreApplication::sendEvent(&receiver, &event), handled);
    }
};

QUORVEL_APPLICATION_TEST_MAIN(TestApplication)
#include "tst_application.moc"
