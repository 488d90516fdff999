#pragma once

#include "settings/XmlStorage.h"

class QWidget;

// The window-state store: the same reads and writes as the settings store, with key paths below
// the element named after the main window ("MainForm"), and the window's placement.
//
// It does not own the settings store, which must outlive it.
class FormStorage {
public:
    explicit FormStorage(XmlStorage &store, QString formName = QStringLiteral("MainForm"));

    [[nodiscard]] XmlStorage &store() const { return m_store; }
    [[nodiscard]] const QString &formName() const { return m_formName; }

    [[nodiscard]] QString readString(QStringView key, const QString &defaultValue = {});
    void writeString(QStringView key, const QString &value);
    [[nodiscard]] int readInteger(QStringView key, int defaultValue);
    void writeInteger(QStringView key, int value);
    void deleteValue(QStringView key);

    // Saves the window's normal placement, its show state and the screen's pixels per inch
    // ("FormVersion", "Flags", "ShowCmd", "PixelsPerInch", "MinMaxPos", "NormPos", the last two
    // also under the name followed by the desktop size, as "(WxH)").
    void savePlacement(const QWidget &window);
    // Applies a saved placement when it was saved at the current pixels per inch and its
    // top-left corner lies on a screen; a maximised window is maximised again. Returns whether
    // a placement was applied.
    bool restorePlacement(QWidget &window);

private:
    [[nodiscard]] QString path(QStringView key) const;

    XmlStorage &m_store;
    QString m_formName;
};
