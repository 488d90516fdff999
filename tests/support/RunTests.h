#pragma once
// Runs several Qt Test classes from one program's main(), as QTEST_MAIN does for one.

#include <QApplication>
#include <QTest>

// Runs one test class of a program that has several.
template<class Test> int runTestClass(int argc, char **argv)
{
    Test test;
    return QTest::qExec(&test, argc, argv);
}

// Runs several test classes in one program, as QTEST_MAIN does for one.
template<class... Tests> int runTestClasses(int argc, char **argv)
{
    QApplication app(argc, argv);
    return (runTestClass<Tests>(argc, argv) | ...);
}
