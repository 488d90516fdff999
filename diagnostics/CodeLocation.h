#pragma once

#include <QString>
#include <QtGlobal>

// Where a code address lies, as far as the debug information of the process's modules knows it.
// Fields that cannot be found are empty (line 0).
struct CodeLocation {
    QString module;    // file name (without directory) of the executable or shared object
    QString procedure; // demangled name of the innermost function there, an inlined one included
    QString unit;      // the source file as the debug information records it (usually a full path)
    int line = 0;      // the source line in `unit`

    friend bool operator==(const CodeLocation &, const CodeLocation &) = default;
};

// Looks `address` up in the modules mapped into this process, including those loaded with dlopen
// after the first look-up. The address must point into an instruction; for a return address pass
// the address minus one, so that the call, not the next line, is found.
//
// Reading the debug information is done once per module and kept; later look-ups are cheap.
// Thread-safe (look-ups are serialised). Never throws: a failure leaves fields empty.
[[nodiscard]] CodeLocation locateCode(quintptr address);
