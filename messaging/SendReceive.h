#pragma once

#include "platform/com/Dispatch.h"

// Starts the mail client's send and receive through its namespace object `nameSpace`: nothing
// when it is offline; its send/receive button for versions 10 and 11 (failures there are
// ignored); its "SendAndReceive" otherwise. Other failures reach the caller.
void ExecuteSendReceiveButton(IDispatch &nameSpace);

// Asks a running mail client to send and receive now (see ExecuteSendReceiveButton); nothing
// when none runs. Failures reach the caller.
void StartSendReceive();
