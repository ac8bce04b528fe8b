#pragma once
// The window of the ID scanner's test scan: the scanned picture at the top left, and along the
// bottom a panel with the read text lines and an OK button.
#include <QDialog>

class QImage;
class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

class TfrmTestImage : public QDialog {
    Q_OBJECT
public:
    explicit TfrmTestImage(QWidget* Parent = nullptr);

    QLabel* Image1 = nullptr;  // sized to its picture
    QWidget* Panel1 = nullptr; // the bottom panel
    QListWidget* ListBox1 = nullptr;
    QPushButton* Button1 = nullptr; // "OK", the default button; closes the window

    static constexpr int PanelHeight = 140;
    // Narrowest client area, so that the list and OK stay usable without a picture.
    static constexpr int MinClientWidth = 360;

    // Shows Picture in Image1 at its own size (none for an empty picture).
    void SetPicture(const QImage& Picture);
    // Client area: as wide as the picture (at least MinClientWidth) and as high as the picture plus
    // the panel; then centred on the screen.
    void FitToPicture();

protected:
    void resizeEvent(QResizeEvent* e) override;
};
