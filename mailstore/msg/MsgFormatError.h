#pragma once

#include "platform/Exception.h"

namespace msg {

// A compound file or an Outlook message file that cannot be read (malformed, truncated, hostile,
// nested beyond the limits), or a message that cannot be written as one (a name or value that the
// format cannot hold). The message names what is wrong and where.
class MsgFormatError : public Exception {
public:
    using Exception::Exception;
};

} // namespace msg
