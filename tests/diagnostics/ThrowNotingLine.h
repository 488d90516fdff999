#pragma once

// Throws `object` after storing the line of the throw in `lineVariable`, as the debug information
// records it: the macro's whole expansion is on the line where it is used.
#define THROW_NOTING_LINE(lineVariable, object)                                                    \
    do {                                                                                           \
        lineVariable = __LINE__;                                                                   \
        throw object;                                                                              \
    } while (false)
