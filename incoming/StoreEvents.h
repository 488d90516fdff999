#pragma once

#include "incoming/ComEvent.h"
#include "outgoing/SyncState.h"

#include <memory>
#include <vector>

// One event sink per store of the session, in store order; a slot stays empty when its store
// could not be subscribed.
using TStoreSinks = std::vector<std::unique_ptr<TComEvents>>;

// Attaches a connected sink to every store of the session, each passing its events to
// OnStoreEvent. A store that fails keeps an empty slot (or an unconnected sink); the others are
// subscribed all the same. Only a failure to list the stores reaches the caller.
void SubscribeStoreEvents(TSyncForm &form, TStoreSinks &sinks);

// Turns one store event into work: a new update e-mail anywhere goes to the reception; a created,
// copied, changed or moved-in item of a shared folder is exported; a deleted or moved-out one is
// recorded as deleted. `Sender` holds the store. Every failure ends the handling of this event
// silently (the error log has it).
void OnStoreEvent(TSyncForm &form, const Variant &Sender, const QString &Event,
                  TVariantArray &Params);
