/*
 * Builds QR code images with libqrencode, and a dialog that shows the profile's armored public key
 * three ways. These are its fingerprint in groups, a QR code (or a note when the key does not fit
 * one) and a read-only text box with a Copy button. SelectedAddress reads the address of the
 * current top-level row of the user list.
 */
#include "tree/OwnKey.h"

#include "tree/DruTree.h"
#include "tree/SharingList.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <qrencode.h>

#include <memory>

QImage QrCodeImage(const QByteArray &text, int scale)
{
    // Version 0 asks for the smallest version that fits, at error correction M; the unique_ptr
    // frees the code with QRcode_free on every return.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char *>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    // A null image when encoding fails or `scale` is below 1.
    if (!code || scale < 1)
        return {};
    constexpr int QuietZone = 4; // modules of white around the code, as scanners need
    // Example: a code 25 modules wide at scale 4 gives (25 + 2 × 4) × 4 = 132 pixels per side.
    const int side = (code->width + 2 * QuietZone) * scale;
    QImage image(side, side, QImage::Format_Mono);
    // Index 0 is made white and index 1 black below, so the fill leaves every pixel white and each
    // dark module sets a scale × scale block to index 1.
    image.fill(Qt::color0);
    image.setColor(0, qRgb(255, 255, 255));
    image.setColor(1, qRgb(0, 0, 0));
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1) // bit 0: a dark module
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        image.setPixel((QuietZone + x) * scale + dx, (QuietZone + y) * scale + dy,
                                       1);
    return image;
}

TOwnKeyDialog::TOwnKeyDialog(const QString &armoredKey, const QString &fingerprint, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("OwnKeyDialog"));
    setWindowTitle(QStringLiteral("Your key"));
    auto *layout = new QVBoxLayout(this);
    auto *about = new QLabel(
        QStringLiteral(
            "Give this key to the people you share folders with another way than by "
            "e-mail (let them scan the code, or hand over the text), so that they can "
            "pin it with \"Pin a key from a file…\". Its fingerprint, to read aloud:\n%1")
            .arg(GroupedFingerprint(fingerprint)),
        this);
    about->setObjectName(QStringLiteral("OwnKeyFingerprint"));
    about->setTextFormat(Qt::PlainText);
    about->setWordWrap(true);
    layout->addWidget(about);
    auto *code = new QLabel(this);
    code->setObjectName(QStringLiteral("OwnKeyQrCode"));
    code->setAlignment(Qt::AlignCenter);
    const QImage image = QrCodeImage(armoredKey.toLatin1());
    // A null image is taken to mean the key was too long, and the label shows a note instead.
    if (image.isNull())
        code->setText(QStringLiteral("(The key is too long for a QR code: hand over the text.)"));
    else
        code->setPixmap(QPixmap::fromImage(image));
    layout->addWidget(code);
    auto *text = new QPlainTextEdit(armoredKey, this);
    text->setObjectName(QStringLiteral("OwnKeyText"));
    text->setReadOnly(true);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(text, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton *copy = buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("CopyOwnKey"));
    // The lambda holds its own copy of the key text.
    connect(copy, &QPushButton::clicked, this,
            [armoredKey] { QApplication::clipboard()->setText(armoredKey); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QString SelectedAddress(const QTreeWidget &itemsVST)
{
    QTreeWidgetItem *row = itemsVST.currentItem();
    // Only top-level rows count: with no current item, or one below the top level, the result is
    // empty.
    return row && itemsVST.indexOfTopLevelItem(row) >= 0 ? NodeData(*row).Subject : QString();
}
