#pragma once

// Inside this folder only: the entry from the replaced runtime throw function into the
// notification service.

#include <QtGlobal>

#include <typeinfo>

namespace ThrowHook {

// Notifies the registered notifiers of an object about to be thrown from `address`. Cheap when
// no notifier is registered; never throws.
void notifyThrow(const void *object, const std::type_info *type, quintptr address) noexcept;

} // namespace ThrowHook
