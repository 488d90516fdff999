#pragma once

#include <QLocalServer>
#include <QObject>

// At most one copy of the program per settings directory (so two users, or two test homes,
// never collide). The first copy listens; a later one finds it, sends it its command line and
// is told to end.
class TSingleInstance : public QObject {
    Q_OBJECT
public:
    explicit TSingleInstance(const QString &settingsDirectory, QObject *parent = nullptr);
    // True when another copy runs; it has been told that an instance was created.
    [[nodiscard]] bool otherInstanceNotified(const QStringList &arguments);
    // Starts listening for later copies.
    void listen();

signals:
    // A later copy started (its command line is not used).
    void instanceCreated();

private:
    QString m_name;
    QLocalServer m_server;
};
