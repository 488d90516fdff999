#pragma once

#include "platform/Exception.h"
#include "platform/Seams.h"

#include <QString>
#include <QStringList>

#include <functional>

// The error report: a support e-mail composed in the user's mail client (through xdg-email) with
// error.log and config.xml attached, so that the user can edit, send or discard it.

// The maker's support address, the report's recipient.
inline constexpr char16_t SupportAddress[] = u"support@quorvel.example";

// What the report needs from the layers above: the main window's values at the time of sending.
struct ErrorReportSource {
    QString appName;       // the product name, `AppName` ("Quorvel for Outlook")
    QString version;       // "major.minor.release"; empty when unknown
    QString officeVersion; // `OfficeVersion`, the mail client's version text
    QString settingsDir;   // the settings directory holding error.log and config.xml
};

// One composed report e-mail.
struct ErrorReport {
    QString recipient;
    QString subject;
    QString body;
    QStringList attachments; // absolute paths, error.log first, then config.xml

    friend bool operator==(const ErrorReport &, const ErrorReport &) = default;
};

// Raised when the report cannot be handed to a mail client (xdg-email missing or not startable).
class MailClientException : public Exception {
public:
    using Exception::Exception;
};

// The report for `source`: recipient SupportAddress, subject appName + " " + version +
// " support request", body "Please describe your problem here.\r\n\r\nWindows version: " + the
// operating system's product name + "\r\n" + "Office version: " + officeVersion + " 64-bit\r\n",
// and as attachments error.log then config.xml of settingsDir, each only if it exists as a file.
[[nodiscard]] ErrorReport buildErrorReport(const ErrorReportSource &source);

// The xdg-email arguments for `report`: --subject, --body, one --attach per attachment in order,
// then the recipient.
[[nodiscard]] QStringList xdgEmailArguments(const ErrorReport &report);

// Starts `program` with `arguments` detached from this process, without a shell; returns whether
// it could be started. The real one is QProcess::startDetached; tests stand in for it with a
// ScopedSubstitute.
using ProgramLauncher = bool(const QString &program, const QStringList &arguments);
[[nodiscard]] Seam<ProgramLauncher> &programLauncher();

// Builds the report for `source` and hands it to "xdg-email", which opens the compose window of
// the user's default mail client. What the mail client does with it is not examined. Throws
// MailClientException when xdg-email cannot be started.
void sendErrorReport(const ErrorReportSource &source);
