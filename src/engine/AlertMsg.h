#pragma once
// The alert pop-up: an alert's text beside a warning sign, until the user closes it. Any number may be
// open at once; each frees itself when closed.
#include <QDialog>
#include <QPixmap>
#include <string>

class QLabel;
class QPushButton;
class QTimer;

class TfrmAlertMsg : public QDialog {
    Q_OBJECT
public:
    // Made without an owner; the caller fills it and shows it non-modally.
    TfrmAlertMsg();

    // Shows Text (single-byte, Latin-1) as plain text: an alert's content never becomes markup.
    void SetText(const std::string& Text);

    QLabel* Label1 = nullptr;
    QLabel* Image1 = nullptr;
    QPushButton* Button1 = nullptr;
    QTimer* Timer1 = nullptr;
    bool TopMost = false;

public slots:
    void Timer1Timer();
    void Button1Click();

private:
    void FormCreate();
};

// Makes a top-level window stay above others, keeping its position, size and visibility.
void MakeWindowTopMost(QWidget* Window);

// The pop-up's warning sign: a yellow triangle with a black exclamation mark, 64 x 56, transparent
// around it.
QPixmap WarningPicture();
