#pragma once
// The alert pop-up: an alert's text beside a warning sign, until the user closes it. Each frees itself
// when closed; at most MaxAlertPopups are open at once (OpenAlertPopup).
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

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    void FormCreate();
};

// Pop-ups open at once: a kiosk nobody attends must not fill its memory with alerts.
constexpr int MaxAlertPopups = 64;

// Makes a pop-up showing Text (not yet shown). When MaxAlertPopups are open, the oldest is closed and
// freed first.
TfrmAlertMsg* OpenAlertPopup(const std::string& Text);

// Makes a top-level window stay above others, keeping its position, size and visibility.
void MakeWindowTopMost(QWidget* Window);

// The pop-up's warning sign: a yellow triangle with a black exclamation mark, 64 x 56, transparent
// around it.
QPixmap WarningPicture();
