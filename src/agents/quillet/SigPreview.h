#pragma once
// The preview dialog in which the customer accepts or declines the signature. Left unanswered it
// declines itself after LimitMs.
#include <QDateTime>
#include <QDialog>
#include <QImage>

class QLabel;
class QPushButton;
class QTimer;

class TSigPreview : public QDialog {
    Q_OBJECT
public:
    explicit TSigPreview(QWidget* Owner, int LimitMs = 15000);

    // Shows the picture stretched over the whole image control.
    void SetPicture(const QImage& Picture);

    QLabel* Image1 = nullptr;
    QPushButton* btnAccept = nullptr;
    QPushButton* btnDecline = nullptr;
    QTimer* Timer1 = nullptr;
    QDateTime st;
    bool TopMost = false;

private:
    void Timer1Timer();
    int limitMs;
};
