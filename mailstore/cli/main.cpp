/*
 * Starts Qt, sets UTF-8 on stdout and stderr, and returns runMailstoreCommand's status for the
 * arguments after the program name.
 */
#include "mailstore/cli/Command.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    out.setEncoding(QStringConverter::Utf8);
    err.setEncoding(QStringConverter::Utf8);
    return mailstore::runMailstoreCommand(QCoreApplication::arguments().mid(1), out, err);
}
