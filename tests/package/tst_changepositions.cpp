#include "package/ChangePositions.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// How far each store's change journal was handled: what reaches the file, what a failed change
// holds back, and which changes a retry raises again.
class TestChangePositions : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    [[nodiscard]] QString file() const { return m_dir.filePath(QStringLiteral("journal.pos")); }
    [[nodiscard]] QByteArray saved() const
    {
        QFile in(file());
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

private slots:
    void init() { QFile::remove(file()); }

    // Steps: "h N" handled, "f N" failed; then the position kept on disk, and the position a
    // retry raises the events after (-1: no retry due).
    void positions_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<qint64>("position");
        QTest::addColumn<qint64>("retryAfter");

        QTest::newRow("handled in order") << QStringList{"h 1", "h 2", "h 3"} << 3LL << -1LL;
        QTest::newRow("an older number does not go back")
            << QStringList{"h 5", "h 3"} << 5LL << -1LL;
        QTest::newRow("a failure holds the position before it")
            << QStringList{"h 1", "f 2", "h 3", "h 4"} << 1LL << 1LL;
        QTest::newRow("the earliest of two failures holds")
            << QStringList{"h 1", "f 2", "f 3", "h 4", "h 3"} << 1LL << 1LL;
        QTest::newRow("a failure handled on retry frees the position")
            << QStringList{"h 1", "f 2", "h 3", "h 2"} << 3LL << -1LL;
        QTest::newRow("one of two failures handled")
            << QStringList{"f 2", "f 4", "h 5", "h 2"} << 3LL << 3LL;
    }

    void positions()
    {
        QFETCH(QStringList, steps);
        QFETCH(qint64, position);
        QFETCH(qint64, retryAfter);
        const QString store = QStringLiteral("0000ABCD");
        ChangePositions positions;
        positions.setFileName(file());
        for (const QString &step : steps) {
            const qint64 seq = step.mid(2).toLongLong();
            if (step.startsWith(u'h'))
                positions.setHandled(store, seq);
            else
                positions.setFailed(store, seq);
        }
        QCOMPARE(positions.position(store), std::optional<qint64>(position));
        const QHash<QString, qint64> due = positions.retries();
        QCOMPARE(due.value(store, -1), retryAfter);
        // What a restart reads is what was saved.
        ChangePositions again;
        again.setFileName(file());
        QCOMPARE(again.position(QStringLiteral("0000abcd")), std::optional<qint64>(position));
        QCOMPARE(saved(), "0000ABCD\t" + QByteArray::number(position) + '\n');
    }

    void aRetryHandlesOnlyWhatFailed()
    {
        ChangePositions positions;
        positions.setFileName(file());
        const QString store = QStringLiteral("S");
        positions.setHandled(store, 1);
        positions.setFailed(store, 2);
        positions.setHandled(store, 3);
        // The retry raises 2 and 3 again: 3 is done, 2 is not; 4 is new.
        QVERIFY(!positions.isDone(store, 2));
        QVERIFY(positions.isDone(store, 3));
        QVERIFY(!positions.isDone(store, 4));
        QVERIFY(!positions.isDone(QStringLiteral("another store"), 1));
    }

    void aStoreNeverSeenHasNoPosition()
    {
        ChangePositions positions;
        positions.setFileName(file());
        QCOMPARE(positions.position(QStringLiteral("S")), std::nullopt);
        QVERIFY(positions.retries().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestChangePositions)
#include "tst_changepositions.moc"
