#pragma once
// The messages of the exceptions raised while a test runs: what error.log would hold.

#include "diagnostics/DruDebug.h"
#include "platform/Exception.h"

#include <QStringList>

// Collects the message of every system exception raised from its construction to its end (the
// exception notifier of diagnostics/), so that a test can check what a step logged. Read and
// cleared as the QStringList it is; not copyable, as the notifier holds it.
class RaisedMessages : public QStringList {
public:
    RaisedMessages()
        : m_id(addExceptionNotifier([this](const RaisedException &e) {
              if (const Exception *x = asSystemException(e))
                  append(x->message());
          }))
    {
    }
    ~RaisedMessages() { removeExceptionNotifier(m_id); }
    RaisedMessages(const RaisedMessages &) = delete;
    RaisedMessages &operator=(const RaisedMessages &) = delete;

private:
    ExceptionNotifierId m_id;
};
