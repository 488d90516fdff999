#pragma once

#include "incoming/ComEvent.h"
#include "package/SyncForm.h"

#include <memory>
#include <vector>

// One event sink per store of the session, in store order; a slot stays empty when its store
// could not be subscribed.
using TStoreSinks = std::vector<std::unique_ptr<TComEvents>>;

// Attaches a connected sink to every store of the session, each passing its events to
// OnStoreEvent. A store that fails keeps an empty slot (or an unconnected sink); the others are
// subscribed all the same. Only a failure to list the stores reaches the caller. Each subscribed
// store then catches up (CatchUpStoreEvents).
void SubscribeStoreEvents(TSyncForm &form, TStoreSinks &sinks);

// Asks `store` to raise again the events of every change after the last one handled
// (form.changePositions), so that what changed while the program was not running, or what a crash
// kept from being handled, is handled now, once, like a live change. A store seen for the first
// time starts from its latest change. Failures are logged and leave the store with its live
// events only.
void CatchUpStoreEvents(TSyncForm &form, IRDOStore &store);

// Asks each store with a change whose export failed (form.changePositions.retries()) to raise
// its events again from there; of those, only the failed changes are handled again. Called by
// the poll, so that exports that a full disk stopped complete once there is room. Failures are
// logged; the next poll tries again.
void RetryStoreEvents(TSyncForm &form);

// Turns one store event into work: a new update e-mail anywhere goes to the reception; a created,
// copied, changed or moved-in item of a shared folder is exported; a deleted or moved-out one is
// recorded as deleted. `Sender` holds the store. A change that the import made (its change origin
// is ImportChangeOrigin) is left alone: it came from the folder's other computers. Every event
// with a journal number moves the store's position in form.changePositions, also when handling it
// failed. Every failure ends the handling of this event silently (the error log has it).
void OnStoreEvent(TSyncForm &form, const Variant &Sender, const QString &Event,
                  TVariantArray &Params);
