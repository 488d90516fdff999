#pragma once

// evolution-data-server's vCard reader, EVCard, for this folder and its tests. GLib's headers use
// `signals` as a name, which Qt defines as a keyword; it is undefined while they are read, and
// defined again afterwards, so this header may come before or after any Qt header.

#pragma push_macro("signals")
#undef signals
#include <libebook-contacts/libebook-contacts.h>
#pragma pop_macro("signals")
