/*
 * Tests how the error report is built and how it is sent: the report's recipient, subject, body
 * and attachments, the argument list handed to the mail program, and what happens when that
 * program cannot be started. `CapturingLauncher` replaces the program launcher for the length of
 * one test and records each launch, so no mail client actually opens. `sendErrorReport` is tested
 * through those recorded arguments. `buildErrorReport` is tested on its returned fields. The last
 * two tests cover a launcher that reports failure and a PATH in which the mail program cannot be
 * found.
 */
#include "diagnostics/DruDebug.h"
#include "diagnostics/ErrorReport.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Launch {
    QString program;
    QStringList arguments;
};

// Replaces the launcher for one test: records every launch and answers `result`.
class CapturingLauncher {
public:
    // `result` is what every recorded launch answers; passing false makes the report code behave
    // as if the mail program could not be started.
    explicit CapturingLauncher(bool result = true)
        : m_launcher(programLauncher(),
                     [this, result](const QString &program, const QStringList &arguments) {
                         launches.append({program, arguments});
                         return result;
                     })
    {
    }
    // Copying is deleted because the substitute lambda captures `this`: a copy would record into
    // the original object's `launches`, not its own.
    CapturingLauncher(const CapturingLauncher &) = delete;
    CapturingLauncher &operator=(const CapturingLauncher &) = delete;

    QList<Launch> launches;

private:
    // The substitute is active while this member lives, so the real launcher is back as soon as
    // the `CapturingLauncher` goes out of scope.
    ScopedSubstitute<ProgramLauncher> m_launcher;
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // False if the file cannot be opened or if fewer bytes were written than `content` holds.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

const QString ExpectedAddress = QStringLiteral("support@quorvel.example");

} // namespace

class TestErrorReport : public QObject {
    Q_OBJECT
private slots:
    // The report handed to xdg-email: subject, body and the attachments that exist, in order.
    void reportThroughXdgEmail_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("officeVersion");
        QTest::addColumn<QStringList>("filesPresent");
        QTest::addColumn<QStringList>("foldersPresent");
        QTest::addColumn<QStringList>("expectedAttachments");
        QTest::addColumn<QString>("expectedSubject");

        const QString subject = QStringLiteral("Quorvel for Outlook 1.2.3 support request");
        const QString office = QStringLiteral("16.0.0.17928");
        const QStringList both{QStringLiteral("error.log"), QStringLiteral("config.xml")};
        const QStringList log{QStringLiteral("error.log")};
        const QStringList config{QStringLiteral("config.xml")};
        const QStringList none;
        const auto row = [](const char *name, const QString &version, const QString &officeVersion,
                            const QStringList &files, const QStringList &folders,
                            const QStringList &attachments, const QString &expectedSubject) {
            QTest::newRow(name) << version << officeVersion << files << folders << attachments
                                << expectedSubject;
        };
        const QString v = QStringLiteral("1.2.3");
        row("both files exist", v, office, both, none, both, subject);
        row("only error.log", v, office, log, none, log, subject);
        row("only config.xml", v, office, config, none, config, subject);
        row("neither", v, office, none, none, none, subject);
        // Folders named like the attachments are created instead of files, and none of them may be
        // attached.
        row("folders of those names are not attached", v, office, none, both, none, subject);
        // With an empty version the subject keeps both surrounding spaces, hence the double space.
        row("no version and no office version", {}, {}, both, none, both,
            QStringLiteral("Quorvel for Outlook  support request"));
    }
    void reportThroughXdgEmail()
    {
        QFETCH(QString, version);
        QFETCH(QString, officeVersion);
        QFETCH(QStringList, filesPresent);
        QFETCH(QStringList, foldersPresent);
        QFETCH(QStringList, expectedAttachments);
        QFETCH(QString, expectedSubject);

        // The report reads its attachments from this folder, which is removed with the test.
        QTemporaryDir settings;
        QVERIFY(settings.isValid());
        const QDir dir(settings.path());
        for (const QString &name : filesPresent)
            QVERIFY(writeFile(dir.filePath(name), "content of " + name.toUtf8()));
        for (const QString &name : foldersPresent)
            QVERIFY(dir.mkdir(name));

        CapturingLauncher launcher;
        // The settings directory as the main window names it, with a trailing separator.
        sendErrorReport({QStringLiteral("Quorvel for Outlook"), version, officeVersion,
                         settings.path() + u'/'});

        // Exactly one launch: `xdg-email` is started once, with no retry.
        QCOMPARE(launcher.launches.size(), 1);
        QCOMPARE(launcher.launches[0].program, QStringLiteral("xdg-email"));
        // The body ends with " 64-bit" even when the office version is empty, as in the last data
        // row.
        const QString expectedBody = "Please describe your problem here.\r\n\r\nWindows version: " +
                                     QSysInfo::prettyProductName() +
                                     "\r\nOffice version: " + officeVersion + " 64-bit\r\n";
        QStringList expected{QStringLiteral("--subject"), expectedSubject, QStringLiteral("--body"),
                             expectedBody};
        // Attachments follow the body in the order error.log, then config.xml, whatever order the
        // files were written in; the address comes last.
        for (const QString &name : expectedAttachments)
            expected << QStringLiteral("--attach") << dir.absoluteFilePath(name);
        expected << ExpectedAddress;
        QCOMPARE(launcher.launches[0].arguments, expected);
    }

    // The report itself, as the main window may inspect it before sending.
    void builtReportFields()
    {
        QTemporaryDir settings;
        QVERIFY(settings.isValid());
        QVERIFY(writeFile(settings.filePath(QStringLiteral("config.xml")), "<Configuration/>"));
        QVERIFY(writeFile(settings.filePath(QStringLiteral("error.log")), "[t]Error>>\r\n"));

        // Here the folder is given without a trailing separator, and the attachment paths still
        // match `filePath`.
        const ErrorReport report =
            buildErrorReport({QStringLiteral("Quorvel for Outlook"), QStringLiteral("0.1.0"),
                              QStringLiteral("16.0"), settings.path()});
        QCOMPARE(report.recipient, ExpectedAddress);
        QCOMPARE(report.subject, QStringLiteral("Quorvel for Outlook 0.1.0 support request"));
        QVERIFY(report.body.endsWith(QStringLiteral("Office version: 16.0 64-bit\r\n")));
        QCOMPARE(report.attachments,
                 QStringList({settings.filePath(QStringLiteral("error.log")),
                              settings.filePath(QStringLiteral("config.xml"))}));
    }

    // A launcher that cannot start the mail client makes the report raise an exception, which
    // the exception logger writes to the log.
    void failedLaunchRaisesAndIsLogged()
    {
        LogFile log;
        registerExceptionLogger(log);
        CapturingLauncher launcher(false);
        // A default-constructed report info is enough: the launcher fails before any field
        // matters.
        QVERIFY_THROWS_EXCEPTION(MailClientException, sendErrorReport({}));
        unregisterExceptionLogger();

        QCOMPARE(launcher.launches.size(), 1);
        QStringList titles;
        for (const LogRecord &record : log.records())
            titles << record.title;
        // On failure the message lists every logged title, so a slightly different wording is easy
        // to spot.
        QVERIFY2(titles.contains(QStringLiteral("Exception MailClientException: Cannot start "
                                                "xdg-email to compose the error report")),
                 qPrintable(titles.join(u'\n')));
    }

    // The default launcher with no xdg-email to be found raises as well (nothing is started:
    // PATH names only an empty folder).
    void missingXdgEmailRaises()
    {
        QTemporaryDir emptyPath;
        QVERIFY(emptyPath.isValid());
        // The old PATH is kept so it can be restored before any check runs. A failing QVERIFY
        // returns from the test at once, so checking inside the try block could leave PATH
        // pointing at the empty folder for every later test.
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(emptyPath.path()));
        bool raised = false;
        try {
            sendErrorReport({});
        } catch (const MailClientException &) {
            raised = true;
        }
        qputenv("PATH", oldPath);
        QVERIFY(raised);
    }
};

QTEST_GUILESS_MAIN(TestErrorReport)
#include "tst_errorreport.moc"
