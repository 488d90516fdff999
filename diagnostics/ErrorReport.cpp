/*
 * Composes the support e-mail and hands it to xdg-email. buildErrorReport gathers the recipient,
 * subject, body and whichever of the two settings files exist. xdgEmailArguments turns that into a
 * command line, and sendErrorReport starts it through the replaceable launcher seam, throwing when
 * the start fails.
 */
#include "diagnostics/ErrorReport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

namespace {

const QString MailProgram = QStringLiteral("xdg-email");

} // namespace

Seam<ProgramLauncher> &programLauncher()
{
    // The default launcher starts the program detached and without a shell, so each argument
    // reaches it unchanged; tests swap it through the seam.
    static Seam<ProgramLauncher> seam{[](const QString &program, const QStringList &arguments) {
        return QProcess::startDetached(program, arguments);
    }};
    return seam;
}

ErrorReport buildErrorReport(const ErrorReportSource &source)
{
    ErrorReport report;
    report.recipient = QString::fromUtf16(SupportAddress);
    report.subject =
        source.appName + QStringLiteral(" ") + source.version + QStringLiteral(" support request");
    report.body = QStringLiteral("Please describe your problem here.\r\n\r\nWindows version: ") +
                  QSysInfo::prettyProductName() + QStringLiteral("\r\n") +
                  QStringLiteral("Office version: ") + source.officeVersion +
                  QStringLiteral(" 64-bit") + QStringLiteral("\r\n");
    const QDir dir(source.settingsDir);
    // error.log always comes before config.xml; a missing file, or a directory of that name, is
    // skipped, so zero, one or two paths result.
    for (const QString &name : {QStringLiteral("error.log"), QStringLiteral("config.xml")}) {
        const QFileInfo file(dir, name);
        if (file.isFile())
            report.attachments.append(file.absoluteFilePath());
    }
    return report;
}

QStringList xdgEmailArguments(const ErrorReport &report)
{
    QStringList arguments{QStringLiteral("--subject"), report.subject, QStringLiteral("--body"),
                          report.body};
    for (const QString &path : report.attachments)
        arguments << QStringLiteral("--attach") << path;
    // The recipient goes last, after every option.
    arguments << report.recipient;
    return arguments;
}

void sendErrorReport(const ErrorReportSource &source)
{
    const QStringList arguments = xdgEmailArguments(buildErrorReport(source));
    const bool started = programLauncher()(MailProgram, arguments);
    // Only a failed start is reported; what the mail client does afterwards is not checked.
    if (!started)
        throw MailClientException(
            QStringLiteral("Cannot start %1 to compose the error report").arg(MailProgram));
}
