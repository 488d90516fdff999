#include "diagnostics/About.h"

#include "platform/Exception.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>

#ifndef QUORVEL_BUILD_DATE
#error "QUORVEL_BUILD_DATE (YYYYMMDD) is set by diagnostics/CMakeLists.txt"
#endif

namespace {

const QString ReadMeFileName = QStringLiteral("readme_quorvel.txt");

QString productWebPage()
{
    return QString::fromUtf16(ProductWebPage);
}

// Tahoma 11 pixels high where installed, else the desktop's default font at that size.
QFont formFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
        font.setFamilies({QStringLiteral("Tahoma")});
    font.setPixelSize(11);
    return font;
}

// Our logo: a rounded blue square holding a white "Q" drawn as a ring with a tail, and two
// small arrows on the ring for the folders travelling between computers.
QPixmap drawLogo(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    const QRectF square(1, 1, size - 2, size - 2);
    QLinearGradient gradient(square.topLeft(), square.bottomRight());
    gradient.setColorAt(0, QColor(0x2b, 0x7c, 0xd3));
    gradient.setColorAt(1, QColor(0x12, 0x3f, 0x8c));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(square, size / 6.0, size / 6.0);

    // Every shape is placed on a 64-unit grid, so at size 64 one unit is one pixel and other sizes
    // scale in proportion.
    const qreal unit = size / 64.0;
    QPen ring(Qt::white, 7 * unit, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    const QRectF circle(15 * unit, 13 * unit, 34 * unit, 34 * unit);
    // Arc angles are in sixteenths of a degree: the ring starts at 60° and sweeps 300°
    // counterclockwise, ending at 0°, which leaves the gap between 0° and 60° at the upper right
    // where the arrow is drawn.
    painter.drawArc(circle, 60 * 16, 300 * 16);
    // The tail runs from inside the ring towards the lower right corner, as in a "Q".
    painter.drawLine(QPointF(38 * unit, 38 * unit), QPointF(50 * unit, 52 * unit));

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xc8, 0x3d));
    QPainterPath arrow;
    arrow.moveTo(40 * unit, 9 * unit);
    arrow.lineTo(50 * unit, 15 * unit);
    arrow.lineTo(40 * unit, 21 * unit);
    arrow.closeSubpath();
    painter.drawPath(arrow);
    return pixmap;
}

// A label whose height follows its text at its fixed place and width.
void fitHeight(QLabel *label)
{
    // heightForWidth() gives the wrapped text's height because word wrap is on; it returns -1 for
    // a label that is not height-for-width, and the floor of 13 then keeps the one-line height set
    // at construction.
    label->resize(label->width(), std::max(13, label->heightForWidth(label->width())));
}

} // namespace

QString buildDateStamp()
{
    return QStringLiteral(QUORVEL_BUILD_DATE);
}

Seam<UrlOpener> &urlOpener()
{
    // The function-local static is built once, on the first call, and is returned by reference, so
    // a substitute set on it is seen by every later openUrlExternally().
    static Seam<UrlOpener> seam{[](const QUrl &url) { return QDesktopServices::openUrl(url); }};
    return seam;
}

bool openUrlExternally(const QUrl &url)
{
    return urlOpener()(url);
}

// The read-me folder is worked out once, from the program's folder; setReadMeDirectory() may
// replace it before the dialog is shown.
TAboutForm::TAboutForm(ErrorReportSource source, QWidget *parent)
    : QDialog(parent), m_source(std::move(source)),
      m_readMeDirectory(readMeDirectoryOf(QCoreApplication::applicationDirPath()))
{
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(320, 272);
    setFont(formFont());
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    m_logo = new QLabel(this);
    m_logo->setObjectName(QStringLiteral("DrumelLogo"));
    m_logo->setGeometry(8, 8, 64, 64);
    m_logo->setPixmap(drawLogo(64));

    m_aboutText = new QLabel(this);
    m_aboutText->setObjectName(QStringLiteral("AboutText"));
    m_aboutText->setGeometry(86, 7, 234, 13);
    m_aboutText->setTextFormat(Qt::RichText);
    m_aboutText->setWordWrap(true);
    m_aboutText->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_webPageLink = new QLabel(this);
    m_webPageLink->setObjectName(QStringLiteral("WebPageLink"));
    m_webPageLink->setGeometry(8, 147, 304, 13);
    m_webPageLink->setTextFormat(Qt::RichText);
    m_webPageLink->setWordWrap(true);
    m_webPageLink->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_webPageLink->setCursor(Qt::PointingHandCursor);
    m_webPageLink->setToolTip(productWebPage());
    m_webPageLink->installEventFilter(this);

    m_licMemo = new QPlainTextEdit(this);
    m_licMemo->setObjectName(QStringLiteral("LicMemo"));
    m_licMemo->setGeometry(8, 186, 304, 48);
    m_licMemo->setReadOnly(true);
    m_licMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_licMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_licMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_licMemo->setPlainText(initialLicenceText());

    m_sendErrorReportButton = new QPushButton(QStringLiteral("Send Error Report"), this);
    m_sendErrorReportButton->setObjectName(QStringLiteral("SendErrorReportButton"));
    m_sendErrorReportButton->setGeometry(106, 240, 125, 25);
    m_sendErrorReportButton->setAutoDefault(false);
    // SendErrorReportButtonClick() may throw: an Exception stops here, and any other exception
    // goes on to the application's event handler.
    connect(m_sendErrorReportButton, &QPushButton::clicked, this, [this] {
        try {
            SendErrorReportButtonClick();
        } catch (const Exception &) {
            LoggedWhenRaised();
            // Logged by the exception logger when raised; the user is shown nothing.
        }
    });

    m_okButton = new QPushButton(QStringLiteral("OK"), this);
    m_okButton->setObjectName(QStringLiteral("OKButton"));
    m_okButton->setGeometry(237, 240, 75, 25);
    m_okButton->setDefault(true);
    connect(m_okButton, &QPushButton::clicked, this, &TAboutForm::OKButtonClick);
}

TAboutForm::~TAboutForm() = default;

void TAboutForm::setErrorReportSource(ErrorReportSource source)
{
    m_source = std::move(source);
}

QString TAboutForm::readMeDirectoryOf(const QString &programDirectory)
{
    // For example, a program in /usr/bin with no read-me beside it gives
    // cleanPath("/usr/bin/../share/doc/quorvel"), which is /usr/share/doc/quorvel.
    if (QFileInfo::exists(QDir(programDirectory).filePath(ReadMeFileName)))
        return programDirectory;
    return QDir::cleanPath(programDirectory + QStringLiteral("/../share/doc/quorvel"));
}

QString TAboutForm::initialLicenceText()
{
    return QStringLiteral("This program contains:\n"
                          "Qt, SQLite, GMime, libcurl, zlib, elfutils, QtKeychain source code that "
                          "can be obtained from \n"
                          "https://sources.debian.org/");
}

QString TAboutForm::decodeReadMe(const QByteArray &content)
{
    // encodingForData() returns no value for content without a byte-order mark, so that content is
    // read as UTF-8.
    const auto encoding =
        QStringConverter::encodingForData(content).value_or(QStringConverter::Utf8);
    QStringDecoder decoder(encoding); // the default flags drop a leading byte-order mark
    return decoder.decode(content);
}

void TAboutForm::FormShow()
{
    QFile readMe(QDir(m_readMeDirectory).filePath(ReadMeFileName));
    // When the file cannot be opened, the memo keeps what it already has: the initial licence
    // text, or the read-me from an earlier show.
    if (readMe.open(QIODevice::ReadOnly)) {
        QString text = decodeReadMe(readMe.readAll());
        // Pairs must be replaced before lone carriage returns; in the other order each "\r\n"
        // would become "\n\n".
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(u'\r', u'\n');
        m_licMemo->setPlainText(text);
    }

    // The stamp is YYYYMMDD, so its first four characters are the year.
    const QString year = buildDateStamp().left(4);
    // The label is rich text, so the name and version are escaped; a "<" in either would otherwise
    // be read as markup.
    m_aboutText->setText(m_source.appName.toHtmlEscaped() + QStringLiteral(" ") +
                         m_source.version.toHtmlEscaped() +
                         QStringLiteral("<p>Copyright &copy; %1 Quorvel developers</p>"
                                        "<p>All rights reserved.</p>")
                             .arg(year));
    fitHeight(m_aboutText);

    m_webPageLink->setText(m_source.appName.toHtmlEscaped() +
                           QStringLiteral(" web page:<br><link>") + productWebPage());
    fitHeight(m_webPageLink);
}

void TAboutForm::WebPageLinkClick()
{
    openUrlExternally(QUrl(productWebPage()));
}

void TAboutForm::OKButtonClick()
{
    accept();
}

void TAboutForm::SendErrorReportButtonClick()
{
    sendErrorReport(m_source);
}

void TAboutForm::showEvent(QShowEvent *event)
{
    // Filling the labels before the base show lets fitHeight() size them before the first paint,
    // and doing it on every show makes a later setErrorReportSource() appear.
    FormShow();
    QDialog::showEvent(event);
}

bool TAboutForm::eventFilter(QObject *watched, QEvent *event)
{
    // Only a left-button release inside the label counts, so pressing on the link and releasing
    // outside it opens nothing; returning true stops the label from handling the event too.
    if (watched == m_webPageLink && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton &&
        m_webPageLink->rect().contains(static_cast<QMouseEvent *>(event)->position().toPoint())) {
        WebPageLinkClick();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
