#include "diagnostics/DruDebug.h"
#include "platform/Exception.h"

#include <QTest>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// What a notifier saw: the titles of the exceptions, in order.
struct Seen {
    QStringList titles;
    std::vector<std::thread::id> threads;
    void operator()(const RaisedException &exception)
    {
        titles.append(exceptionTitle(exception));
        threads.push_back(std::this_thread::get_id());
    }
};

QString throwAndCatch(const QString &message)
{
    try {
        throw Exception(message);
    } catch (const Exception &e) {
        return e.message();
    }
    return {};
}

} // namespace

class TestExceptionNotifier : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        for (ExceptionNotifierId id : m_ids)
            removeExceptionNotifier(id);
        m_ids.clear();
        unregisterExceptionLogger();
    }

    // An exception raised inside a notifier, on the notifying thread, is not notified; the one
    // being raised goes on to its handler unchanged.
    void exceptionInsideNotifierIsNotNotified()
    {
        Seen seen;
        QString innerCaught;
        m_ids.push_back(addExceptionNotifier([&](const RaisedException &exception) {
            seen(exception);
            innerCaught = throwAndCatch(QStringLiteral("inner"));
        }));

        QCOMPARE(throwAndCatch(QStringLiteral("outer")), "outer");
        QCOMPARE(innerCaught, "inner");
        QCOMPARE(seen.titles, QStringList{"Exception Exception: outer"});

        // The guard ends with the notification.
        QCOMPARE(throwAndCatch(QStringLiteral("again")), "again");
        QCOMPARE(seen.titles,
                 (QStringList{"Exception Exception: outer", "Exception Exception: again"}));
    }

    // An exception that escapes a notifier stops there: later notifiers still run and the raised
    // exception reaches its handler.
    void exceptionEscapingNotifier()
    {
        Seen seen;
        m_ids.push_back(addExceptionNotifier(
            [](const RaisedException &) { throw std::runtime_error("notifier failed"); }));
        m_ids.push_back(addExceptionNotifier(std::ref(seen)));

        QCOMPARE(throwAndCatch(QStringLiteral("outer")), "outer");
        QCOMPARE(throwAndCatch(QStringLiteral("second")), "second");
        QCOMPARE(seen.titles,
                 (QStringList{"Exception Exception: outer", "Exception Exception: second"}));
    }

    // An exception raised while the logger runs is not logged: a notifier that throws beside
    // the logger adds nothing to the four records of the exception being raised.
    void loggerLogsOnlyTheRaisedException()
    {
        LogFile log;
        registerExceptionLogger(log);
        m_ids.push_back(addExceptionNotifier([](const RaisedException &) {
            try {
                throw Exception(QStringLiteral("while logging"));
            } catch (const Exception &) {
            }
        }));

        QCOMPARE(throwAndCatch(QStringLiteral("outer")), "outer");
        QCOMPARE(log.records().size(), 4);
        QCOMPARE(log.records().at(1).title, "Exception Exception: outer");
    }

    // Notifiers run on the thread that raised the exception.
    void otherThreadsAreNotified()
    {
        Seen seen;
        m_ids.push_back(addExceptionNotifier(std::ref(seen)));
        std::thread::id worker;
        std::thread thread([&worker] {
            worker = std::this_thread::get_id();
            throwAndCatch(QStringLiteral("on a worker"));
        });
        thread.join();
        QCOMPARE(seen.titles, QStringList{"Exception Exception: on a worker"});
        QVERIFY(seen.threads.at(0) == worker);
    }

    void removedNotifierIsNotCalled()
    {
        Seen kept;
        Seen removed;
        m_ids.push_back(addExceptionNotifier(std::ref(kept)));
        const ExceptionNotifierId id = addExceptionNotifier(std::ref(removed));
        removeExceptionNotifier(id);
        removeExceptionNotifier(id); // a second time, and an unknown id, are ignored

        throwAndCatch(QStringLiteral("after removal"));
        QCOMPARE(kept.titles.size(), 1);
        QCOMPARE(removed.titles.size(), 0);
    }

private:
    std::vector<ExceptionNotifierId> m_ids;
};

QTEST_GUILESS_MAIN(TestExceptionNotifier)
#include "tst_exceptionnotifier.moc"
