#pragma once

#include <QByteArray>
#include <QDialog>
#include <QImage>

class QTreeWidget;
struct IRDOSession;

// The QR code of `text` (byte mode, error correction M, the smallest version that holds it): a
// white-bordered image of `scale` pixels per module, black on white. A null image when the text
// does not fit a QR code (more than about 2 300 bytes).
[[nodiscard]] QImage QrCodeImage(const QByteArray &text, int scale = 4);

// The profile's own public key for a person to take another way than by mail: the armored text
// (a read-only box named "OwnKeyText", with "Copy" named "CopyOwnKey") and its QR code (a label
// named "OwnKeyQrCode"), titled with the key's fingerprint in groups of four for reading aloud.
class TOwnKeyDialog : public QDialog {
    Q_OBJECT
public:
    TOwnKeyDialog(const QString &armoredKey, const QString &fingerprint, QWidget *parent);
};

// The address of the person selected in the user list; empty when no row is selected.
[[nodiscard]] QString SelectedAddress(const QTreeWidget &itemsVST);
