/*
 * Edits one alert action in a dialog: its type, the pop-up, the e-mail with its schedule, the
 * device or camera filter, and the image preview. Click handlers set which controls are visible
 * from the alert type and the check boxes. Device, group and camera names come from the
 * TAlertFormLink callbacks. The free functions below keep a tree list whose rows own their
 * actions. Add and Edit run the dialog and copy the result back through AlertDialogToAction, which
 * reads the timeout first so that a bad value leaves the action unchanged.
 */
#include "config/AlertActionDlg.h"

#include "config/DialogPrompts.h"
#include "config/ScheduleDlg.h"
#include "config/dlgselectcamera.h"
#include "support/IntText.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <stdexcept>

namespace {

// The code treats the alert type radio group's item index and the TAlertType value as the same
// number, in both directions.
constexpr int ATypeCamera = static_cast<int>(TAlertType::alrtCamera);
constexpr int ATypeATM = static_cast<int>(TAlertType::alrtATM);

// A row of the alert list; it owns its action.
class TAlertRow : public QTreeWidgetItem {
public:
    // This item type lets AlertOfRow tell these rows from any other item before it casts.
    static constexpr int RowType = QTreeWidgetItem::UserType + 104;
    explicit TAlertRow(std::unique_ptr<TAlertAction> a) : QTreeWidgetItem(RowType), Action(std::move(a)) {}
    // The action's back-pointer is cleared only while it still names this row, before the member
    // destructor frees the action.
    ~TAlertRow() override {
        if (Action && Action->ListItem == this)
            Action->ListItem = nullptr;
    }
    std::unique_ptr<TAlertAction> Action;
};

// An unset callback gives an empty list instead of throwing std::bad_function_call.
std::vector<std::string> Call(const std::function<std::vector<std::string>()>& f) {
    return f ? f() : std::vector<std::string>{};
}

} // namespace

// The layouts are built first, then the handlers are connected, and then FormCreate sets the
// defaults and the matching visibility.
TdlgAlertAction::TdlgAlertAction(TAlertFormLink Form, QWidget* Parent)
    : QDialog(Parent), form(std::move(Form)) {
    setObjectName(QStringLiteral("dlgAlertAction"));
    setWindowTitle(QStringLiteral("Alert Action"));

    // Type and delivery on the left, filters and images on the right.
    QVBoxLayout* left = BuildDelivery();
    auto* right = new QVBoxLayout;
    BuildFilters(right);
    BuildImageOptions(right);
    right->addStretch();
    QHBoxLayout* buttons = BuildButtons();

    auto* columns = new QHBoxLayout;
    columns->addLayout(left);
    columns->addLayout(right);
    auto* top = new QVBoxLayout(this);
    top->addLayout(columns);
    top->addLayout(buttons);

    ConnectHandlers();
    FormCreate();
}

// The alert type, the pop-up, and the e-mail with its schedule.
QVBoxLayout* TdlgAlertAction::BuildDelivery() {
    QStringList types;
    for (const char* name : AlertTypeNames)
        types << QString::fromLatin1(name);
    // The type names come from AlertTypeNames in order and are shown in two columns.
    rgAlertType = new TRadioGroup(QStringLiteral("Alert Type"), types, 2, this);
    rgAlertType->setObjectName(QStringLiteral("rgAlertType"));

    cbAlertPopup = new QCheckBox(QStringLiteral("Display pop-up message on this PC"), this);
    cbAlertPopup->setObjectName(QStringLiteral("cbAlertPopup"));
    cbAlertEmail = new QCheckBox(QStringLiteral("Send E-mail"), this);
    cbAlertEmail->setObjectName(QStringLiteral("cbAlertEmail"));
    lblEmailAddr = new QLabel(QStringLiteral("E-Mail address"), this);
    edtEmailAddr = new QLineEdit(this);
    edtEmailAddr->setObjectName(QStringLiteral("edtEmailAddr"));
    lblEmailAddr->setBuddy(edtEmailAddr);
    lblScheduleLabel = new QLabel(QStringLiteral("Schedule:"), this);
    lblScheduleLabel->setObjectName(QStringLiteral("lblScheduleLabel"));
    lblSchedule = new QLabel(this);
    lblSchedule->setObjectName(QStringLiteral("lblSchedule"));
    // Plain text, so a schedule string is never read as markup.
    lblSchedule->setTextFormat(Qt::PlainText);
    Button3 = new QPushButton(QStringLiteral("Schedule..."), this);
    Button3->setObjectName(QStringLiteral("Button3"));

    auto* column = new QVBoxLayout;
    column->addWidget(rgAlertType);
    column->addWidget(cbAlertPopup);
    column->addWidget(cbAlertEmail);
    column->addWidget(lblEmailAddr);
    column->addWidget(edtEmailAddr);
    auto* scheduleRow = new QHBoxLayout;
    scheduleRow->addWidget(lblScheduleLabel);
    scheduleRow->addWidget(lblSchedule, 1);
    scheduleRow->addWidget(Button3);
    column->addLayout(scheduleRow);
    column->addStretch();
    return column;
}

// The device filter of device alerts and the camera filter of camera alerts.
void TdlgAlertAction::BuildFilters(QVBoxLayout* Column) {
    // The indexes 0, 1 and 2 mean no filter, device ID and device group. They are compared as
    // numbers in the handlers and cast to TATMFilter when stored.
    rgATMFilter = new TRadioGroup(
        QStringLiteral("Filter By"),
        {QStringLiteral("No filter"), QStringLiteral("Device ID"), QStringLiteral("Device Group")}, 1, this);
    rgATMFilter->setObjectName(QStringLiteral("rgATMFilter"));
    cbATMFilter = new QComboBox(this);
    cbATMFilter->setObjectName(QStringLiteral("cbATMFilter"));
    cbATMFilter->setEditable(false);
    btnRefresh = new QPushButton(QStringLiteral("Refresh"), this);
    btnRefresh->setObjectName(QStringLiteral("btnRefresh"));

    rgCamFilter =
        new TRadioGroup(QStringLiteral("Filter By"),
                        {QStringLiteral("All Cameras"), QStringLiteral("Specific Cameras")}, 1, this);
    rgCamFilter->setObjectName(QStringLiteral("rgCamFilter"));
    btnCameras = new QPushButton(QStringLiteral("Cameras..."), this);
    btnCameras->setObjectName(QStringLiteral("btnCameras"));

    Column->addWidget(rgATMFilter);
    auto* atmRow = new QHBoxLayout;
    atmRow->addWidget(cbATMFilter, 1);
    atmRow->addWidget(btnRefresh);
    Column->addLayout(atmRow);
    Column->addWidget(rgCamFilter);
    Column->addWidget(btnCameras);
}

// What a good capture shows: the images, how, where and for how long.
void TdlgAlertAction::BuildImageOptions(QVBoxLayout* Column) {
    cbAlertShowImage = new QCheckBox(QStringLiteral("Show Image on good capture"), this);
    cbAlertShowImage->setObjectName(QStringLiteral("cbAlertShowImage"));
    rbShowTicket = new QRadioButton(QStringLiteral("Show all images for ticket"), this);
    rbShowTicket->setObjectName(QStringLiteral("rbShowTicket"));
    rbShowIndividual = new QRadioButton(QStringLiteral("Show each image individually"), this);
    rbShowIndividual->setObjectName(QStringLiteral("rbShowIndividual"));

    gbPosition = new QGroupBox(QStringLiteral("Image Preview Options"), this);
    gbPosition->setObjectName(QStringLiteral("gbPosition"));
    auto* posGrid = new QGridLayout(gbPosition);
    struct PosDef {
        const char* name;
        const char* caption;
    };
    // Each name holds a column and then a row on a 3 by 3 grid. For example, "Pos20" is column 2,
    // row 0, the upper right. Only five cells are used.
    const PosDef positions[] = {{"Pos00", "Upper-Left"},
                                {"Pos20", "Upper-Right"},
                                {"Pos11", "Center"},
                                {"Pos02", "Lower-Left"},
                                {"Pos22", "Lower-Right"}};
    for (const PosDef& p : positions) {
        auto* b = new QRadioButton(QString::fromLatin1(p.caption), gbPosition);
        b->setObjectName(QString::fromLatin1(p.name));
        PosButtons.push_back(b);
        // The fifth character gives the row and the fourth the column. For example, "Pos02" is
        // placed at row 2, column 0, the lower left.
        posGrid->addWidget(b, p.name[4] - '0', p.name[3] - '0');
    }
    auto* timeoutLabel = new QLabel(QStringLiteral("Seconds to show window"), gbPosition);
    edtWindowTimeout = new QLineEdit(gbPosition);
    edtWindowTimeout->setObjectName(QStringLiteral("edtWindowTimeout"));
    timeoutLabel->setBuddy(edtWindowTimeout);
    cbHideFrame = new QCheckBox(QStringLiteral("Hide window frame when displaying"), gbPosition);
    cbHideFrame->setObjectName(QStringLiteral("cbHideFrame"));
    // Row 3 lies below the position rows 0 to 2.
    posGrid->addWidget(timeoutLabel, 3, 0, 1, 2);
    posGrid->addWidget(edtWindowTimeout, 3, 2);
    posGrid->addWidget(cbHideFrame, 4, 0, 1, 3);

    Column->addWidget(cbAlertShowImage);
    Column->addWidget(rbShowTicket);
    Column->addWidget(rbShowIndividual);
    Column->addWidget(gbPosition);
}

QHBoxLayout* TdlgAlertAction::BuildButtons() {
    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(Button1);
    row->addWidget(Button2);
    return row;
}

void TdlgAlertAction::ConnectHandlers() {
    connect(rgAlertType, &TRadioGroup::Click, this, &TdlgAlertAction::rgAlertTypeClick);
    connect(rgATMFilter, &TRadioGroup::Click, this, &TdlgAlertAction::rgATMFilterClick);
    connect(rgCamFilter, &TRadioGroup::Click, this, &TdlgAlertAction::rgCamFilterClick);
    connect(cbAlertEmail, &QCheckBox::clicked, this, &TdlgAlertAction::cbAlertEmailClick);
    connect(cbAlertShowImage, &QCheckBox::clicked, this, &TdlgAlertAction::cbAlertShowImageClick);
    // cbHideFrame and rbShowTicket share their handlers with the image check box and the
    // individual button, so a click on any of them recomputes the same visibility.
    connect(cbHideFrame, &QCheckBox::clicked, this, &TdlgAlertAction::cbAlertShowImageClick);
    connect(rbShowIndividual, &QRadioButton::clicked, this, &TdlgAlertAction::rbShowIndividualClick);
    connect(rbShowTicket, &QRadioButton::clicked, this, &TdlgAlertAction::rbShowIndividualClick);
    connect(btnCameras, &QPushButton::clicked, this, &TdlgAlertAction::btnCamerasClick);
    connect(btnRefresh, &QPushButton::clicked, this, &TdlgAlertAction::btnRefreshClick);
    connect(Button3, &QPushButton::clicked, this, &TdlgAlertAction::Button3Click);
    // OK accepts without checks; the timeout is read and checked after exec, in
    // AlertDialogToAction.
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

TdlgAlertAction::~TdlgAlertAction() = default;

void TdlgAlertAction::FormCreate() {
    // The defaults are a database alert with no filters, images shown one by one, and a preview in
    // the upper right. rgAlertTypeClick then applies the matching visibility.
    Schedule = TSchedule();
    CameraList.clear();
    rbShowIndividual->setChecked(true);
    // PosButtons follows the order of the positions table, so index 1 is "Pos20".
    PosButtons[1]->setChecked(true); // Pos20, upper right
    rgATMFilter->SetItemIndex(0);
    rgCamFilter->SetItemIndex(0);
    rgAlertType->SetItemIndex(static_cast<int>(TAlertType::alrtDatabase));
    rgAlertTypeClick();
}

void TdlgAlertAction::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Only shows started by the program run FormShow. The schedule label therefore shows the
    // Schedule set by LoadAction after construction, and a window-system restore does not refresh
    // it.
    if (!e->spontaneous())
        FormShow();
}

void TdlgAlertAction::FormShow() {
    lblSchedule->setText(DlgText(Schedule.ScheduleString()));
}

bool TdlgAlertAction::Showing(QWidget* w) const {
    // isVisibleTo is measured against the dialog, so the answer is right even before the dialog
    // itself is on screen, when isVisible would be false.
    return w->isVisibleTo(const_cast<TdlgAlertAction*>(this));
}

void TdlgAlertAction::LoadAction(const TAlertAction& Action) {
    rgAlertType->SetItemIndex(static_cast<int>(Action.AlertType));
    CameraList = Action.CameraList;
    cbAlertPopup->setChecked(Action.DisplayPopup);
    cbAlertEmail->setChecked(Action.SendEmail);
    edtEmailAddr->setText(DlgText(Action.EmailAddr));
    cbAlertShowImage->setChecked(Action.ShowImageFlag);
    // Set like two independent buttons, the second winning when both are set.
    rbShowIndividual->setAutoExclusive(false);
    rbShowTicket->setAutoExclusive(false);
    rbShowIndividual->setChecked(Action.ShowIndividualImage && !Action.ShowAllImages);
    rbShowTicket->setChecked(Action.ShowAllImages);
    rbShowIndividual->setAutoExclusive(true);
    rbShowTicket->setAutoExclusive(true);
    edtWindowTimeout->setText(QString::number(Action.WindowTimeout));
    cbHideFrame->setChecked(Action.HideFrame);
    // ImageX 2 and ImageY 0 give "Pos20". A pair with no matching button leaves the check set by
    // FormCreate.
    const QString pos = QStringLiteral("Pos%1%2").arg(Action.ImageX).arg(Action.ImageY);
    for (QRadioButton* b : PosButtons)
        if (b->objectName() == pos)
            b->setChecked(true);
    Schedule.Assign(Action.Schedule);

    rgATMFilter->SetItemIndex(static_cast<int>(Action.ATMFilter));
    rgCamFilter->SetItemIndex(Action.AllCameras ? 0 : 1);

    // The type and filter are set first, so this call fills the combo box through rgATMFilterClick
    // before the saved device or group is looked up.
    rgAlertTypeClick();
    const int filter = rgATMFilter->ItemIndex();
    if (rgAlertType->ItemIndex() == ATypeATM && (filter == 1 || filter == 2)) {
        // The match is exact and case-sensitive. A name no longer in the list leaves the first
        // entry selected.
        int at = cbATMFilter->findText(DlgText(Action.ATMorGroup), Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at >= 0)
            cbATMFilter->setCurrentIndex(at);
    }
}

void TdlgAlertAction::rgAlertTypeClick() {
    const int type = rgAlertType->ItemIndex();
    const bool atm = type == ATypeATM;
    const bool camera = type == ATypeCamera;
    rgATMFilter->setVisible(atm);
    cbATMFilter->setVisible(atm);
    btnRefresh->setVisible(atm);
    rgCamFilter->setVisible(camera);
    // The list is emptied on every type change, so a non-device alert stores no device or group.
    cbATMFilter->clear();
    // The Cameras button is shown only for a camera alert whose filter is set to specific cameras.
    if (camera)
        rgCamFilterClick();
    else
        btnCameras->hide();
    if (atm) {
        rgATMFilterClick();
    } else {
        cbATMFilter->hide();
        btnRefresh->hide();
    }
    cbAlertEmailClick();
    cbAlertShowImage->setVisible(camera);
    // The image-mode buttons appear only for camera alerts with "Show Image" checked.
    rbShowTicket->setVisible(camera && cbAlertShowImage->isChecked());
    rbShowIndividual->setVisible(camera && cbAlertShowImage->isChecked());
    // Showing is used rather than isVisible so that this also works while the dialog is not yet on
    // screen.
    gbPosition->setVisible(Showing(rbShowIndividual) && rbShowIndividual->isChecked());
}

void TdlgAlertAction::rgATMFilterClick() {
    const int filter = rgATMFilter->ItemIndex();
    const bool filtered = filter == 1 || filter == 2;
    cbATMFilter->setVisible(filtered);
    btnRefresh->setVisible(filtered);
    // The device ID list starts with "(All Devices)", so it is never empty. The group list holds
    // only groups and has no selection, index -1, when there are none.
    if (filter == 1) {
        cbATMFilter->clear();
        cbATMFilter->addItem(QStringLiteral("(All Devices)"));
        for (const std::string& d : Call(form.Devices))
            cbATMFilter->addItem(DlgText(d));
        cbATMFilter->setCurrentIndex(0);
    } else if (filter == 2) {
        cbATMFilter->clear();
        for (const std::string& g : Call(form.Groups))
            cbATMFilter->addItem(DlgText(g));
        cbATMFilter->setCurrentIndex(cbATMFilter->count() > 0 ? 0 : -1);
    }
}

void TdlgAlertAction::rgCamFilterClick() {
    btnCameras->setVisible(rgCamFilter->ItemIndex() == 1);
}

void TdlgAlertAction::cbAlertEmailClick() {
    const bool email = cbAlertEmail->isChecked();
    lblEmailAddr->setVisible(email);
    edtEmailAddr->setVisible(email);
    lblSchedule->setVisible(email);
    lblScheduleLabel->setVisible(email);
    Button3->setVisible(email);
}

void TdlgAlertAction::cbAlertShowImageClick() {
    const bool show = cbAlertShowImage->isChecked();
    rbShowTicket->setVisible(show);
    rbShowIndividual->setVisible(show);
    gbPosition->setVisible(show && rbShowIndividual->isChecked());
}

void TdlgAlertAction::rbShowIndividualClick() {
    gbPosition->setVisible(rbShowIndividual->isChecked());
}

void TdlgAlertAction::btnCamerasClick() {
    TfrmSelectCamera select(this);
    // The selection dialog starts from every camera name with the current choice checked.
    // CameraList is replaced only on OK.
    select.Fill(Call(form.CamNames), CameraList);
    if (select.exec() == QDialog::Accepted)
        CameraList = select.CheckedNames();
}

void TdlgAlertAction::btnRefreshClick() {
    // A failed load is shown in an error box and returns false, so the filter list is not
    // refilled.
    auto load = [this]() {
        try {
            if (form.LoadDevices)
                form.LoadDevices();
            return true;
        } catch (const std::exception& e) {
            ShowErrorBox(this, DlgText(e.what()));
            return false;
        }
    };
    const std::string host = form.MTHostName ? form.MTHostName() : std::string();
    const bool embedded = form.UsesEmbeddedDatabase && form.UsesEmbeddedDatabase();
    // With a middle tier host set, or the embedded database in use, devices load at once.
    // Otherwise the user is asked for a host first.
    if (!host.empty() || embedded) {
        if (load())
            rgATMFilterClick();
        return;
    }
    TDialogPrompts& ask = DialogPrompts();
    // A prompt callback that is not set counts as No.
    if (!ask.AskYesNo ||
        !ask.AskYesNo(
            this, QStringLiteral("Confirmation"),
            QStringLiteral("The middle tier host name (or IP address) is undefined. Enter it now?")))
        return;
    QString answer;
    if (!ask.InputQuery || !ask.InputQuery(this, QStringLiteral("Middle Tier"),
                                           QStringLiteral("Enter the Middle Tier host name"), answer))
        return;
    // An empty answer stops here, leaving the host name as it was.
    if (answer.isEmpty())
        return;
    if (form.SetMTHostName)
        form.SetMTHostName(DlgBytes(answer));
    // The devices are loaded once with the newly stored host name.
    load();
}

void TdlgAlertAction::Button3Click() {
    TfrmScheduleSettings dialog(this);
    dialog.LoadSchedule(Schedule);
    // The schedule and its label change only after OK and a StoreSchedule that does not raise.
    if (dialog.exec() != QDialog::Accepted)
        return;
    try {
        dialog.StoreSchedule(Schedule);
    } catch (const std::exception& e) {
        ShowErrorBox(this, DlgText(e.what()));
        return;
    }
    lblSchedule->setText(DlgText(Schedule.ScheduleString()));
}

// ---------------------------------------------------------------------------------------------------

void AlertDialogToAction(TdlgAlertAction& Dialog, TAlertAction& Action) {
    // The one value that can fail is read before anything is copied.
    const int timeout = StrToInt(DlgBytes(Dialog.edtWindowTimeout->text()));

    // The timeout was read without error above, so from here on every field is copied.
    Action.Schedule.Assign(Dialog.Schedule);
    Action.AlertType = static_cast<TAlertType>(Dialog.rgAlertType->ItemIndex());
    Action.CameraList = Dialog.CameraList;
    // An empty combo box, as for every non-device alert, stores an empty ATMorGroup.
    Action.ATMorGroup = Dialog.cbATMFilter->count() > 0 ? DlgBytes(Dialog.cbATMFilter->currentText()) : "";
    Action.ATMFilter = static_cast<TATMFilter>(Dialog.rgATMFilter->ItemIndex());
    Action.AllCameras = Dialog.rgCamFilter->ItemIndex() == 0;
    // A camera list is kept only for a camera alert limited to specific cameras.
    if (Action.AllCameras || Action.AlertType != TAlertType::alrtCamera)
        Action.CameraList.clear();
    Action.DisplayPopup = Dialog.cbAlertPopup->isChecked();
    Action.SendEmail = Dialog.cbAlertEmail->isChecked();
    Action.EmailAddr = DlgBytes(Dialog.edtEmailAddr->text());
    Action.ShowImageFlag = Dialog.cbAlertShowImage->isChecked();
    Action.ShowIndividualImage = Dialog.rbShowIndividual->isChecked();
    Action.ShowAllImages = Dialog.rbShowTicket->isChecked();
    Action.WindowTimeout = timeout;
    Action.HideFrame = Dialog.cbHideFrame->isChecked();
    // The first checked position button sets ImageX and ImageY from its name's digits. If none is
    // checked, both keep their earlier values.
    for (QRadioButton* b : Dialog.PosButtons) {
        const QString name = b->objectName();
        if (name.startsWith(QLatin1String("Pos")) && name.size() >= 5 && b->isChecked()) {
            Action.ImageX = name[3].digitValue();
            Action.ImageY = name[4].digitValue();
            break;
        }
    }
    // Display is called last, so it sees every copied field.
    Action.Display();
}

void SetupAlertList(QTreeWidget* lvAlerts) {
    // Seven columns, one for each header label.
    lvAlerts->setColumnCount(7);
    lvAlerts->setHeaderLabels({QStringLiteral("Type"), QStringLiteral("Filter"), QStringLiteral("Popup?"),
                               QStringLiteral("Show Image?"), QStringLiteral("Show Ticket?"),
                               QStringLiteral("E-mail?"), QStringLiteral("Schedule")});
    lvAlerts->setRootIsDecorated(false);
    lvAlerts->setSelectionMode(QAbstractItemView::SingleSelection);
    lvAlerts->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvAlerts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvAlerts->setAllColumnsShowFocus(true);
}

QTreeWidgetItem* AddAlertRow(QTreeWidget* lvAlerts, std::unique_ptr<TAlertAction> Action) {
    // The row takes ownership of the action. The back-pointer is set before the row joins the
    // list, and Display runs only once the row is in it.
    auto* row = new TAlertRow(std::move(Action));
    row->Action->ListItem = row;
    lvAlerts->addTopLevelItem(row);
    row->Action->Display();
    return row;
}

TAlertAction* AlertOfRow(QTreeWidgetItem* Row) {
    if (!Row || Row->type() != TAlertRow::RowType)
        return nullptr;
    // The type check above makes this cast correct for every row made by AddAlertRow.
    return static_cast<TAlertRow*>(Row)->Action.get();
}

QTreeWidgetItem* AlertListAdd(QTreeWidget* lvAlerts, const TAlertFormLink& Form, QWidget* Parent) {
    TdlgAlertAction dialog(Form, Parent);
    // A new alert starts with a timeout of 5 seconds.
    dialog.edtWindowTimeout->setText(QStringLiteral("5"));
    if (dialog.exec() != QDialog::Accepted)
        return nullptr;
    auto action = std::make_unique<TAlertAction>();
    try {
        // A timeout that cannot be read shows an error box, and no row is added. The new action is
        // freed with its unique_ptr.
        AlertDialogToAction(dialog, *action);
    } catch (const std::exception& e) {
        ShowErrorBox(Parent, DlgText(e.what()));
        return nullptr;
    }
    return AddAlertRow(lvAlerts, std::move(action));
}

bool AlertListEdit(QTreeWidget* lvAlerts, const TAlertFormLink& Form, QWidget* Parent) {
    const QList<QTreeWidgetItem*> selected = lvAlerts->selectedItems();
    TAlertAction* action = selected.isEmpty() ? nullptr : AlertOfRow(selected.first());
    if (!action)
        return false;
    TdlgAlertAction dialog(Form, Parent);
    dialog.LoadAction(*action);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    try {
        // Because the timeout is read before anything is copied, a failure here leaves the stored
        // action as it was.
        AlertDialogToAction(dialog, *action);
    } catch (const std::exception& e) {
        ShowErrorBox(Parent, DlgText(e.what()));
        return false;
    }
    return true;
}

void AlertListDelete(QTreeWidget* lvAlerts) {
    const QList<QTreeWidgetItem*> selected = lvAlerts->selectedItems();
    if (selected.isEmpty())
        return;
    // Deleting the item removes it from the tree, and TAlertRow's member then frees the action.
    delete selected.first(); // the row frees its action
}

void AlertListSelectItem(QTreeWidget* lvAlerts, QAbstractButton* btnEditAlert,
                         QAbstractButton* btnDeleteAlert) {
    // Edit and Delete are enabled only while a row is selected. Buttons passed as null are
    // skipped.
    const bool any = !lvAlerts->selectedItems().isEmpty();
    if (btnEditAlert)
        btnEditAlert->setEnabled(any);
    if (btnDeleteAlert)
        btnDeleteAlert->setEnabled(any);
}
