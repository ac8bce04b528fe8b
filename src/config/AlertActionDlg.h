#pragma once
// The alert action dialog and the alert list of the configuration form: one dialog edits one
// TAlertAction (kind of alert, its filter, pop-up, e-mail with its schedule, image preview); the list
// shows one row per action and owns the actions.
#include "config/RadioGroup.h"
#include "engine/alerts/AlertAction.h"

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

// What the alert dialog uses of the configuration form. Entries left empty read as empty lists and
// an empty host; LoadDevices raises whatever the middle tier raises.
struct TAlertFormLink {
    std::function<std::vector<std::string>()> Devices;  // "<dev id>: <description>" per device
    std::function<std::vector<std::string>()> Groups;   // the site's device groups
    std::function<std::vector<std::string>()> CamNames; // the camera server's names
    std::function<std::string()> MTHostName;            // the form's middle-tier host field
    std::function<void(const std::string&)> SetMTHostName;
    std::function<void()> LoadDevices;          // refills Devices and Groups from the site database
    std::function<bool()> UsesEmbeddedDatabase; // the site database needs no middle-tier host
};

class TdlgAlertAction : public QDialog {
    Q_OBJECT
public:
    explicit TdlgAlertAction(TAlertFormLink Form, QWidget* Parent = nullptr);
    ~TdlgAlertAction() override;

    // The e-mail schedule and the chosen cameras being edited; they pass to the action on OK.
    TSchedule Schedule;
    std::vector<std::string> CameraList;

    TRadioGroup* rgAlertType = nullptr; // the five alert types, two columns
    QCheckBox* cbAlertPopup = nullptr;
    QCheckBox* cbAlertEmail = nullptr;
    QLabel* lblEmailAddr = nullptr; // "E-Mail address", follows edtEmailAddr
    QLineEdit* edtEmailAddr = nullptr;
    QLabel* lblScheduleLabel = nullptr; // "Schedule:"
    QLabel* lblSchedule = nullptr;      // the schedule's text
    QPushButton* Button3 = nullptr;     // "Schedule..."
    TRadioGroup* rgATMFilter = nullptr; // "No filter", "Device ID", "Device Group"
    QComboBox* cbATMFilter = nullptr;
    QPushButton* btnRefresh = nullptr;
    TRadioGroup* rgCamFilter = nullptr; // "All Cameras", "Specific Cameras"
    QPushButton* btnCameras = nullptr;
    QCheckBox* cbAlertShowImage = nullptr;
    QRadioButton* rbShowTicket = nullptr;
    QRadioButton* rbShowIndividual = nullptr;
    QGroupBox* gbPosition = nullptr; // "Image Preview Options"
    // The preview positions in creation order; each one's name is "Pos", its column and its row.
    std::vector<QRadioButton*> PosButtons;
    QLineEdit* edtWindowTimeout = nullptr; // "Seconds to show window"
    QCheckBox* cbHideFrame = nullptr;
    QPushButton* Button1 = nullptr; // "OK"
    QPushButton* Button2 = nullptr; // "Cancel"

    // Fills the controls from Action, as "Edit..." opens the dialog.
    void LoadAction(const TAlertAction& Action);

public slots:
    void rgAlertTypeClick();
    void rgATMFilterClick();
    void rgCamFilterClick();
    void cbAlertEmailClick();
    void cbAlertShowImageClick();
    void rbShowIndividualClick();
    void btnCamerasClick();
    void btnRefreshClick();
    void Button3Click();

protected:
    void showEvent(QShowEvent* e) override;

private:
    // The controls, one group at a time; each builder returns or fills its part of the layout.
    QVBoxLayout* BuildDelivery();
    void BuildFilters(QVBoxLayout* Column);
    void BuildImageOptions(QVBoxLayout* Column);
    QHBoxLayout* BuildButtons();
    void ConnectHandlers();
    void FormCreate();
    void FormShow();
    bool Showing(QWidget* w) const;

    TAlertFormLink form;
};

// Copies a closed dialog into Action and refreshes its row. Every value is read first: a
// "Seconds to show window" that is not a whole number raises std::invalid_argument ("'<text>' is not
// a valid integer value") and Action is left as it was.
void AlertDialogToAction(TdlgAlertAction& Dialog, TAlertAction& Action);

// The alert list ("Alert Handlers"): columns "Type", "Filter", "Popup?", "Show Image?",
// "Show Ticket?", "E-mail?", "Schedule"; read-only, whole-row selection.
void SetupAlertList(QTreeWidget* lvAlerts);
// Appends a row that owns Action, links row and action both ways and fills the row; returns it.
QTreeWidgetItem* AddAlertRow(QTreeWidget* lvAlerts, std::unique_ptr<TAlertAction> Action);
// The action of a row (nullptr for none or a row of another kind).
TAlertAction* AlertOfRow(QTreeWidgetItem* Row);

// The form's handlers of the list. "Add...": a new action from the dialog on OK (its preview shows
// for 5 s at first); returns the new row or nullptr. "Edit...": the selected row's action through the
// dialog; true when it was changed. "Delete": removes the selected row and its action without asking.
// A copy that fails is reported in an error box.
QTreeWidgetItem* AlertListAdd(QTreeWidget* lvAlerts, const TAlertFormLink& Form, QWidget* Parent);
bool AlertListEdit(QTreeWidget* lvAlerts, const TAlertFormLink& Form, QWidget* Parent);
void AlertListDelete(QTreeWidget* lvAlerts);
// Selection changed: "Edit..." and "Delete" are enabled exactly while a row is selected.
void AlertListSelectItem(QTreeWidget* lvAlerts, QAbstractButton* btnEditAlert,
                         QAbstractButton* btnDeleteAlert);
