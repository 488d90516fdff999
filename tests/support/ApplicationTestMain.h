#pragma once

#include "diagnostics/Application.h"

#include <QTest>

// QTEST_MAIN with the program's application object, so that events reach their handlers as in
// the program and what escapes a handler ends in TApplication::notify().
#define QUORVEL_APPLICATION_TEST_MAIN(TestObject)                                                  \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TApplication app(argc, argv);                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject test;                                                                           \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
