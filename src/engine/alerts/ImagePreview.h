#pragma once
// The image preview: one captured camera picture, shown for a set number of seconds. Any number may
// be open at once; each frees itself when closed.
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>

class QPushButton;
class QTimer;

// The preview's picture control: a label whose pixmap is drawn stretched to the control with its
// proportions kept, and which reports a click. Whoever delivers the picture sets it with setPixmap()
// on the event thread; holding the control through a QPointer tells it when the window has gone.
class TAlertImage : public QLabel {
    Q_OBJECT
public:
    explicit TAlertImage(QWidget* Parent);
    // Where the picture is drawn inside the control (empty without a picture).
    QRect PictureRect() const;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
};

class TfrmImagePreview : public QDialog {
    Q_OBJECT
public:
    // Made without an owner; the caller sets WindowTimeout, places it and shows it non-modally.
    TfrmImagePreview();

    TAlertImage* Image1 = nullptr;
    QPushButton* Button1 = nullptr;
    QTimer* Timer1 = nullptr;
    QDateTime st; // creation time
    bool TopMost = false;
    bool Aborted = false;
    int WindowTimeout = 0; // seconds the window stays open after its creation

    // Milliseconds since creation, on the monotonic clock (a changed wall clock neither keeps the
    // window open nor closes it early).
    qint64 AgeMs() const { return Age.elapsed(); }

public slots:
    void Timer1Timer();
    void Button1Click();
    void Image1Click();

protected:
    void showEvent(QShowEvent* e) override;

private:
    void FormCreate();
    void FormShow();
    QElapsedTimer Age;
};
