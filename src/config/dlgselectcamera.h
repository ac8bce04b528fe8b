#pragma once
// The camera selection of an alert action: the camera server's names, each with a check box.
#include <QDialog>
#include <string>
#include <vector>

class QPushButton;
class QTreeWidget;

class TfrmSelectCamera : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSelectCamera(QWidget* Parent = nullptr);

    QTreeWidget* ListView1 = nullptr; // one column "Camera Name", headers hidden, check boxes
    QPushButton* Button1 = nullptr;   // "OK"
    QPushButton* Button2 = nullptr;   // "Cancel"

    // One row per non-empty name of Names, in order, checked when it is in Chosen. Names are shown as
    // plain text.
    void Fill(const std::vector<std::string>& Names, const std::vector<std::string>& Chosen);
    // The texts of the checked rows, in list order.
    std::vector<std::string> CheckedNames() const;
};
