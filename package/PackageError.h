#pragma once

#include "platform/Exception.h"

// An update package that cannot be taken: a malformed part list, an archive that is refused, a
// sender that does not match. The message is the reason, for the error log.
class PackageError : public Exception {
public:
    using Exception::Exception;
};
