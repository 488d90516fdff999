/*
 * Asks a running mail client to send and receive through late-bound dispatch calls.
 * StartSendReceive checks that a client object is active, gets its MAPI namespace, logs on, runs
 * ExecuteSendReceiveButton on it and logs off. ExecuteSendReceiveButton uses the first two
 * characters of the client's version to choose between executing a command bar control found by
 * its id and calling the namespace's SendAndReceive.
 */
#include "messaging/SendReceive.h"

#include "messaging/Codes.h"
#include "messaging/Loader.h"
#include "platform/Exception.h"
#include "platform/com/Runtime.h"

void ExecuteSendReceiveButton(IDispatch &nameSpace)
{
    if (DispatchGet(&nameSpace, QStringLiteral("Offline")).toBool())
        return;
    const ComPtr<IDispatch> application =
        DispatchGet(&nameSpace, QStringLiteral("Application")).toDispatch();
    if (!application)
        throw Exception(QStringLiteral("The mail client's namespace has no application"));
    const QString version =
        DispatchGet(application.get(), QStringLiteral("Version")).toString().left(2);
    const int commandId = version == u"10" ? 5488 : version == u"11" ? 7095 : 0;
    if (commandId == 0) {
        DispatchCall(&nameSpace, QStringLiteral("SendAndReceive"), {Variant(false)});
        return;
    }
    try {
        const ComPtr<IDispatch> explorer =
            DispatchCall(application.get(), QStringLiteral("ActiveExplorer")).toDispatch();
        const ComPtr<IDispatch> bars =
            explorer ? DispatchGet(explorer.get(), QStringLiteral("CommandBars")).toDispatch()
                     : nullptr;
        // Each step yields null when the one before it did, so a missing explorer, command bars or
        // control ends quietly without executing anything.
        const ComPtr<IDispatch> control =
            bars ? DispatchCall(
                       bars.get(), QStringLiteral("FindControl"),
                       {Variant(1), Variant(commandId), Variant::missing(), Variant::missing()})
                       .toDispatch()
                 : nullptr;
        if (control)
            DispatchCall(control.get(), QStringLiteral("Execute"));
    } catch (const Exception &) {
        LoggedWhenRaised();
        // Without an explorer window or the button the mail client sends at its own pace.
    }
}

void StartSendReceive()
{
    // Returns before any object is created when no client is registered as active, so nothing is
    // sent.
    if (!IsObjectActive(MailClientProgId))
        return;
    const ComPtr<IDispatch> client = CreateOleObject(MailClientProgId);
    const ComPtr<IDispatch> nameSpace = DispatchCall(client.get(), QStringLiteral("GetNameSpace"),
                                                     {Variant(QStringLiteral("MAPI"))})
                                            .toDispatch();
    if (!nameSpace)
        throw Exception(QStringLiteral("The mail client has no MAPI namespace"));
    DispatchCall(nameSpace.get(), QStringLiteral("Logon"),
                 {Variant(QString()), Variant(QString()), Variant(false), Variant(false)});
    ExecuteSendReceiveButton(*nameSpace);
    DispatchCall(nameSpace.get(), QStringLiteral("Logoff"));
}
