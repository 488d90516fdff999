/*
 * Tests the TAboutForm dialog: where it looks for its read-me, the texts and memo it shows, its
 * fixed layout and controls, and its link and send-report buttons. The Hooks helper replaces the
 * URL opener and program launcher through ScopedSubstitute for one test and records their calls,
 * so clicks can be checked while nothing outside the test starts. The form is built from four
 * values: name, version, one more version string and a settings folder. The read-me is reread from
 * the set folder on every show. The send handler can also be called directly, with the window
 * never shown, and then its failures reach the caller.
 */
#include "diagnostics/About.h"
#include "diagnostics/DruDebug.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString AppName = QStringLiteral("Quorvel for Outlook");
const QString WebPage =
    QStringLiteral("https://quorvel.example/share-outlook-calendar-contacts?ref=app");
// The memo's text before any read-me is read; a show that finds no read-me leaves it as it is.
const QString InitialMemo =
    QStringLiteral("This program contains:\n"
                   "Qt, SQLite, GMime, libcurl, zlib, elfutils, QtKeychain source code that can be "
                   "obtained from \n"
                   "https://sources.debian.org/");

// A read-me text with characters outside ASCII and a CR LF line end.
const QString ReadMe = QStringLiteral("Quorvel für Outlook – read me\r\nZweite Zeile: 日本");
// ReadMe as the memo must show it: the CR LF has become a single line feed.
const QString ReadMeShown = QStringLiteral("Quorvel für Outlook – read me\nZweite Zeile: 日本");

// Puts a byte order mark in front of the encoded text, as the read-me rows "with BOM" need.
QByteArray encoded(const QString &text, QStringConverter::Encoding encoding)
{
    QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
    return encoder.encode(text);
}

// True only if the file opened and every byte was written; empty content writes nothing and still
// counts as success, which the empty read-me row relies on.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Null if the form has no child of that type and name, so callers that dereference it at once
// assume it exists.
template<typename T> T *child(QWidget &form, const char *name)
{
    return form.findChild<T *>(QLatin1String(name));
}

// Replaces the URL opener and the program launcher for one test, recording every call; nothing
// outside the test is ever started.
class Hooks {
public:
    // launchResult is what every faked program start returns; false makes the launcher report
    // failure, as when no mail client can be started.
    explicit Hooks(bool launchResult = true)
        : m_urls(urlOpener(),
                 [this](const QUrl &url) {
                     urls.append(url);
                     return true;
                 }),
          m_programs(programLauncher(),
                     [this, launchResult](const QString &program, const QStringList &) {
                         programs.append(program);
                         return launchResult;
                     })
    {
    }
    // Copying is deleted because the lambdas capture this: a copy would still record into the
    // original's lists.
    Hooks(const Hooks &) = delete;
    Hooks &operator=(const Hooks &) = delete;

    // Every URL handed to the opener, in call order.
    QList<QUrl> urls;

private:
    ScopedSubstitute<UrlOpener> m_urls;
    ScopedSubstitute<ProgramLauncher> m_programs;

public:
    // Every program the launcher was asked to start, in call order.
    QStringList programs;
};

} // namespace

class TestAboutForm : public QObject {
    Q_OBJECT
private slots:
    // Where the read-me is found: beside the program in a build tree, in share/doc below an
    // installed one's prefix.
    void readMeDirectory_data()
    {
        QTest::addColumn<bool>("beside");
        QTest::addColumn<QString>("expected");
        QTest::newRow("build tree") << true << "bin";
        QTest::newRow("installed") << false << "share/doc/quorvel";
    }
    void readMeDirectory()
    {
        QFETCH(bool, beside);
        QFETCH(QString, expected);
        QTemporaryDir prefix;
        QVERIFY(QDir(prefix.path()).mkpath("bin"));
        QVERIFY(QDir(prefix.path()).mkpath("share/doc/quorvel"));
        // Both directories exist in either row, so the read-me file beside bin alone decides the
        // answer.
        if (beside) {
            QFile readMe(prefix.filePath("bin/readme_quorvel.txt"));
            QVERIFY(readMe.open(QIODevice::WriteOnly));
        }
        // With the file present the answer is prefix/bin; without it, prefix/share/doc/quorvel.
        QCOMPARE(TAboutForm::readMeDirectoryOf(prefix.filePath("bin")), prefix.filePath(expected));
    }

    // What the window shows after it is shown: the texts from the product name, the version and
    // the build date, and the memo from readme_quorvel.txt when there is one.
    void shownTexts_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("readMePresent");
        QTest::addColumn<QByteArray>("readMeContent");
        QTest::addColumn<QString>("expectedMemo");

        QTest::newRow("no read-me keeps the initial text")
            << "1.2.3" << false << QByteArray() << InitialMemo;
        QTest::newRow("no version") << "" << false << QByteArray() << InitialMemo;
        QTest::newRow("read-me UTF-16 LE with BOM")
            << "1.2.3" << true << encoded(ReadMe, QStringConverter::Utf16LE) << ReadMeShown;
        QTest::newRow("read-me UTF-16 BE with BOM")
            << "1.2.3" << true << encoded(ReadMe, QStringConverter::Utf16BE) << ReadMeShown;
        QTest::newRow("read-me UTF-8 with BOM")
            << "1.2.3" << true << encoded(ReadMe, QStringConverter::Utf8) << ReadMeShown;
        QTest::newRow("read-me UTF-8 without BOM")
            << "1.2.3" << true << ReadMe.toUtf8() << ReadMeShown;
        // An empty file still replaces the memo, giving an empty text rather than the initial one.
        QTest::newRow("empty read-me empties the memo")
            << "1.2.3" << true << QByteArray() << QString();
    }
    void shownTexts()
    {
        QFETCH(QString, version);
        QFETCH(bool, readMePresent);
        QFETCH(QByteArray, readMeContent);
        QFETCH(QString, expectedMemo);

        QTemporaryDir programDir;
        QVERIFY(programDir.isValid());
        if (readMePresent)
            QVERIFY(writeFile(programDir.filePath(QStringLiteral("readme_quorvel.txt")),
                              readMeContent));

        // Only name and version are set here; the other two values stay empty.
        TAboutForm form({AppName, version, {}, {}});
        // Pointing the form at the temporary folder keeps it from finding a read-me next to the
        // test binary.
        form.setReadMeDirectory(programDir.path());
        form.show();

        const QString year = buildDateStamp().left(4);
        // Name, a space and version are joined as they are, so the no-version row's text has a
        // space left before the paragraph.
        QCOMPARE(child<QLabel>(form, "AboutText")->text(),
                 AppName + " " + version + "<p>Copyright &copy; " + year +
                     " Quorvel developers</p><p>All rights reserved.</p>");
        QCOMPARE(child<QLabel>(form, "WebPageLink")->text(),
                 AppName + " web page:<br><link>" + WebPage);
        QCOMPARE(child<QPlainTextEdit>(form, "LicMemo")->toPlainText(), expectedMemo);
    }

    // The copyright year comes from a real build date: YYYYMMDD, not after today.
    void buildDateStampIsADate()
    {
        const QString stamp = buildDateStamp();
        QCOMPARE(stamp.size(), 8);
        const QDate date = QDate::fromString(stamp, QStringLiteral("yyyyMMdd"));
        QVERIFY2(date.isValid(), qPrintable(stamp));
        QVERIFY(date <= QDate::currentDate().addDays(1));
    }

    // The read-me is looked for on every show, not only the first.
    void readMeReadOnEveryShow()
    {
        QTemporaryDir programDir;
        QVERIFY(programDir.isValid());
        TAboutForm form({AppName, QStringLiteral("1.2.3"), {}, {}});
        form.setReadMeDirectory(programDir.path());
        auto *memo = child<QPlainTextEdit>(form, "LicMemo");

        form.show();
        QCOMPARE(memo->toPlainText(), InitialMemo);
        form.hide();
        // Written while the form is hidden, so only a reread on the second show can bring "Second"
        // into the memo.
        QVERIFY(writeFile(programDir.filePath(QStringLiteral("readme_quorvel.txt")), "Second"));
        form.show();
        QCOMPARE(memo->toPlainText(), QStringLiteral("Second"));
    }

    // Window, controls, places and sizes.
    void layout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height"); // -1: follows the text

        // Positions are relative to the form and measured in pixels, inside a window fixed at 320
        // by 272.
        QTest::newRow("logo") << "DrumelLogo" << QPoint(8, 8) << 64 << 64;
        QTest::newRow("about text") << "AboutText" << QPoint(86, 7) << 234 << -1;
        QTest::newRow("web page link") << "WebPageLink" << QPoint(8, 147) << 304 << -1;
        QTest::newRow("memo") << "LicMemo" << QPoint(8, 186) << 304 << 48;
        QTest::newRow("send button") << "SendErrorReportButton" << QPoint(106, 240) << 125 << 25;
        QTest::newRow("OK button") << "OKButton" << QPoint(237, 240) << 75 << 25;
    }
    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QPoint, position);
        QFETCH(int, width);
        QFETCH(int, height);

        TAboutForm form({AppName, QStringLiteral("1.2.3"), {}, {}});
        form.show();
        QCOMPARE(form.windowTitle(), QStringLiteral("About"));
        QCOMPARE(form.size(), QSize(320, 272));
        // Equal minimum and maximum sizes keep the window from being resized.
        QCOMPARE(form.minimumSize(), form.maximumSize());

        auto *control = form.findChild<QWidget *>(name);
        QVERIFY(control);
        QCOMPARE(control->pos(), position);
        QCOMPARE(control->width(), width);
        // For text controls only a lower bound is checked: the height must reach what
        // heightForWidth asks at the fixed width.
        if (height >= 0)
            QCOMPARE(control->height(), height);
        else // the whole text fits, and the control stays inside the window
            QVERIFY(control->height() >= control->heightForWidth(width));
        // Every control, whatever its row, must lie wholly inside the form.
        QVERIFY(form.rect().contains(control->geometry()));
    }

    void controls()
    {
        // No show is needed: the button texts, the read-only memo with its scroll bar and the 64
        // by 64 logo are set when the form is built.
        TAboutForm form({AppName, QStringLiteral("1.2.3"), {}, {}});
        QCOMPARE(child<QPushButton>(form, "SendErrorReportButton")->text(),
                 QStringLiteral("Send Error Report"));
        QCOMPARE(child<QPushButton>(form, "OKButton")->text(), QStringLiteral("OK"));
        QVERIFY(child<QPlainTextEdit>(form, "LicMemo")->isReadOnly());
        QCOMPARE(child<QPlainTextEdit>(form, "LicMemo")->verticalScrollBarPolicy(),
                 Qt::ScrollBarAlwaysOn);
        QVERIFY(!child<QLabel>(form, "DrumelLogo")->pixmap().isNull());
        QCOMPARE(child<QLabel>(form, "DrumelLogo")->pixmap().size(), QSize(64, 64));
        QCOMPARE(form.palette().color(QPalette::Window), QColor(Qt::white));
        QCOMPARE(form.font().pixelSize(), 11);
    }

    // A click on the link opens exactly the product's web page, through the hook.
    void linkClickOpensWebPage()
    {
        Hooks hooks;
        TAboutForm form({AppName, QStringLiteral("1.2.3"), {}, {}});
        form.show();
        // The label must be on screen before the synthetic click can reach it.
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        QTest::mouseClick(child<QLabel>(form, "WebPageLink"), Qt::LeftButton);
        QCOMPARE(hooks.urls.size(), 1);
        // Exactly one URL, fully encoded and equal to WebPage; the launcher stays untouched.
        QCOMPARE(hooks.urls[0].toString(QUrl::FullyEncoded), WebPage);
        QVERIFY(hooks.programs.isEmpty());
    }

    void okButtonCloses()
    {
        TAboutForm form({AppName, QStringLiteral("1.2.3"), {}, {}});
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(child<QPushButton>(form, "OKButton"), Qt::LeftButton);
        QVERIFY(!form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Accepted));
    }

    // The button sends the report with the window's current values; a mail client that cannot
    // be started is logged and the window stays open, nothing escapes the click.
    void sendButton_data()
    {
        QTest::addColumn<bool>("launchResult");
        QTest::addColumn<bool>("expectLogged");
        QTest::newRow("mail client started") << true << false;
        QTest::newRow("no mail client") << false << true;
    }
    void sendButton()
    {
        QFETCH(bool, launchResult);
        QFETCH(bool, expectLogged);

        QTemporaryDir settings;
        QVERIFY(settings.isValid());
        Hooks hooks(launchResult);
        LogFile log;
        registerExceptionLogger(log);

        // A real settings folder is given as the fourth value, from which the report takes its
        // files, as sendWithoutShowing checks with error.log.
        TAboutForm form({AppName, QStringLiteral("1.2.3"), {}, settings.path()});
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(child<QPushButton>(form, "SendErrorReportButton"), Qt::LeftButton);
        // The logger is registered only around the click, so what the form logs after it is not
        // read into this LogFile.
        unregisterExceptionLogger();

        // In both rows the launcher is asked once, for xdg-email.
        QCOMPARE(hooks.programs, QStringList{QStringLiteral("xdg-email")});
        QVERIFY(form.isVisible());
        bool logged = false;
        for (const LogRecord &record : log.records())
            logged = logged || record.title.startsWith(u"Exception MailClientException: ");
        QCOMPARE(logged, expectLogged);
    }

    // The main window's "Send Error Report..." calls the handler without showing the window,
    // with the values set after creation; a failure reaches the caller.
    void sendWithoutShowing()
    {
        QTemporaryDir settings;
        QVERIFY(settings.isValid());
        // A one-byte error.log, so the report has a file whose path can be looked for in the
        // arguments.
        QVERIFY(writeFile(settings.filePath(QStringLiteral("error.log")), "x"));
        QStringList arguments;
        TAboutForm form({AppName, QStringLiteral("1.2.3"), {}, {}});
        // The values set after construction replace the empty ones given to the constructor, and
        // the launcher must see them.
        form.setErrorReportSource(
            {AppName, QStringLiteral("1.2.3"), QStringLiteral("16.0"), settings.path()});
        {
            // Records the launcher's arguments; its block ends before the failing launcher is
            // installed.
            const ScopedSubstitute<ProgramLauncher> launcher(
                programLauncher(), [&arguments](const QString &, const QStringList &given) {
                    arguments = given;
                    return true;
                });
            // Called directly on a form that was never shown, which stays hidden.
            form.SendErrorReportButtonClick();
        }

        QVERIFY(!form.isVisible());
        QVERIFY(arguments.contains(settings.filePath(QStringLiteral("error.log"))));
        // The fourth argument ends with the version line built from the third value: 16.0 gives
        // "16.0 64-bit" and a CR LF.
        QVERIFY(arguments.value(3).endsWith(QStringLiteral("Office version: 16.0 64-bit\r\n")));

        const ScopedSubstitute<ProgramLauncher> failing(
            programLauncher(), [](const QString &, const QStringList &) { return false; });
        // With a failing launcher, the direct call throws MailClientException to its caller
        // instead of only logging it as the click does.
        QVERIFY_THROWS_EXCEPTION(MailClientException, form.SendErrorReportButtonClick());
    }
};

// QTEST_MAIN creates an application that can show the form's widgets and take the mouse clicks.
QTEST_MAIN(TestAboutForm)
#include "tst_aboutform.moc"
