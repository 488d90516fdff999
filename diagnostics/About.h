#pragma once

#include "diagnostics/ErrorReport.h"
#include "platform/Seams.h"

#include <QDialog>
#include <QString>
#include <QUrl>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The product's web page, opened from the About window.
inline constexpr char16_t ProductWebPage[] =
    u"https://quorvel.example/share-outlook-calendar-contacts?ref=app";

// The build date stamp, YYYYMMDD, fixed when the build was configured (SOURCE_DATE_EPOCH, when
// set, gives the date instead; see diagnostics/README.md). Its first four characters are the
// copyright year.
[[nodiscard]] QString buildDateStamp();

// Opens `url` in the user's default browser; returns whether that could be started. The real
// one is QDesktopServices::openUrl; tests stand in for it with a ScopedSubstitute.
using UrlOpener = bool(const QUrl &url);
[[nodiscard]] Seam<UrlOpener> &urlOpener();

// Opens `url` through the current opener; returns its result.
bool openUrlExternally(const QUrl &url);

// The About window: product name, version, copyright notice, the product's web page, the read-me
// text and the "Send Error Report" action. A fixed-size dialog, 320 × 272, titled "About".
//
// Created once at program start by the main window, shown modally (exec()) from its "About..."
// menu item; its "Send Error Report..." item calls SendErrorReportButtonClick() directly without
// showing the window.
class TAboutForm : public QDialog {
    Q_OBJECT
public:
    // `source` gives the product name and version shown, and what the error report needs.
    explicit TAboutForm(ErrorReportSource source, QWidget *parent = nullptr);
    ~TAboutForm() override;

    // What the window shows and reports from now on (for example once `OfficeVersion` is known).
    void setErrorReportSource(ErrorReportSource source);
    [[nodiscard]] const ErrorReportSource &errorReportSource() const { return m_source; }

    // The folder searched for readme_quorvel.txt; by default readMeDirectoryOf() the program's.
    void setReadMeDirectory(const QString &directory) { m_readMeDirectory = directory; }
    [[nodiscard]] QString readMeDirectory() const { return m_readMeDirectory; }

    // The three lines that `LicMemo` shows when there is no read-me file.
    [[nodiscard]] static QString initialLicenceText();
    // Where the read-me of a program in `programDirectory` is: beside it (a build tree or a
    // copy laid out so), else in the installed documentation (`<dir>/../share/doc/quorvel`).
    [[nodiscard]] static QString readMeDirectoryOf(const QString &programDirectory);

    // The text of a read-me file's content: a byte-order mark (UTF-8, UTF-16, UTF-32) selects the
    // encoding, without one it is UTF-8. The mark itself is not part of the text.
    [[nodiscard]] static QString decodeReadMe(const QByteArray &content);

public slots:
    // Runs on every show: puts readme_quorvel.txt of readMeDirectory() into `LicMemo` when the
    // file exists, and fills `AboutText` and `WebPageLink`.
    void FormShow();
    // Opens ProductWebPage through openUrlExternally().
    void WebPageLinkClick();
    // Closes the window (accepted).
    void OKButtonClick();
    // sendErrorReport() with errorReportSource(); throws MailClientException like it. The
    // window's own button catches it: it is logged where raised and shown nowhere.
    void SendErrorReportButtonClick();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ErrorReportSource m_source;
    QString m_readMeDirectory;
    QLabel *m_logo = nullptr;
    QLabel *m_aboutText = nullptr;
    QLabel *m_webPageLink = nullptr;
    QPlainTextEdit *m_licMemo = nullptr;
    QPushButton *m_sendErrorReportButton = nullptr;
    QPushButton *m_okButton = nullptr;
};
