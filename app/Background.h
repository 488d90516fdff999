#pragma once

#include <QWidget>

// The application's own main window: never shown; the program ends when it closes.
class TBackgroundForm : public QWidget {
    Q_OBJECT
public:
    explicit TBackgroundForm(QWidget *parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("BackgroundForm"));
        resize(635, 300);
    }
};
