#pragma once

// The steps of an end-to-end test on the computers of TwoComputers.h that fail the test when they
// do not succeed (Qt Test; the road benchmark, which has no test, uses TwoComputers.h alone).

#include "support/TwoComputers.h"

#include <QTest>

namespace e2e {

// Starts the program on `c` with these unattended steps and waits until it has run them (at most
// 30 s); fails the test, with what the program said, when it ends instead.
inline void startReady(Computer &c, const QStringList &script)
{
    c.start(script);
    QTRY_VERIFY2_WITH_TIMEOUT(c.ready() || !c.running(), qPrintable(c.said()), 30000);
    QVERIFY2(c.running(), qPrintable(c.said()));
}

// Runs `mailstore` on `on`; fails the test, with its error, unless it succeeds.
inline void runMailstore(const Computer &on, const QStringList &args)
{
    const Output done = on.mailstore(args);
    QVERIFY2(done.exitCode == 0, qPrintable(on.name() + QStringLiteral(": ") + done.error));
}

} // namespace e2e
