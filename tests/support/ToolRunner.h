#pragma once

// Runs the independent readers (Python's olefile, msgconvert) that the message file tests check
// our output against.

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace tools {

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end (at most a minute), `input` on its standard input, and returns what
// it printed.
inline Result run(const QString &program, const QStringList &args,
                  const QString &workDir = QString(),
                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                  const QByteArray &input = {})
{
    QProcess p;
    p.setProcessEnvironment(environment);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    Result r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A Python 3 that can import olefile (Debian's python3-olefile installs it for /usr/bin/python3,
// which need not be the first python3 on PATH), or empty.
inline QString pythonWithOlefile()
{
    QStringList candidates{QStringLiteral("/usr/bin/python3")};
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (!onPath.isEmpty())
        candidates << onPath;
    for (const QString &python : candidates)
        if (run(python, {QStringLiteral("-c"), QStringLiteral("import olefile")}).exitCode == 0)
            return python;
    return {};
}

// The directory of the helper scripts beside the tests.
inline QString scriptDir()
{
    return QStringLiteral(QUORVEL_TEST_DATA "/../mailstore");
}

} // namespace tools
