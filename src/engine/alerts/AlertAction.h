#pragma once
// What KiovaApp does with an alert of one kind: the objects it applies to, a pop-up, an e-mail within
// a weekly schedule, the captured images. Stored in the settings store (section "Alerts", numbered
// keys; the schedule in section "Schedules"); shared by the engine and the configuration tool.
#include "engine/alerts/ScheduleSettings.h"

#include <string>
#include <vector>

class QTreeWidgetItem;
class TSettingsStore;

// Kind of alert, stored as its number (a stored number outside 0..4 is kept as it is).
enum class TAlertType : int {
    alrtDatabase = 0,
    alrtCamera = 1,
    alrtService = 2,
    alrtATM = 3,
    alrtOther = 4,
};

// "Database", "Camera", "Service", "ATM", "Other", indexed by the type's value.
extern const char* const AlertTypeNames[5];

// The display name of a type; "" for a stored number outside 0..4.
std::string AlertTypeText(TAlertType Type);

// Device filter of an "ATM" action, stored as its number.
enum class TATMFilter : int {
    devNone = 0,  // no filter
    DevID = 1,    // one device
    devGroup = 2, // one device group
};

class TAlertAction {
public:
    TAlertType AlertType = TAlertType::alrtDatabase;
    TATMFilter ATMFilter = TATMFilter::devNone;
    // DevID: "(All Devices)" or "<device id>: <description>"; devGroup: the group's name.
    std::string ATMorGroup;
    // Cameras the action applies to (type "Camera" without AllCameras).
    std::vector<std::string> CameraList;
    bool AllCameras = false;
    bool DisplayPopup = false;
    bool SendEmail = false;
    std::string EmailAddr;
    bool ShowImageFlag = false;
    // Preview position: column and row, 0 left/top, 1 centre, 2 right/bottom.
    int ImageX = 0;
    int ImageY = 0;
    bool ShowIndividualImage = false;
    bool ShowAllImages = false;
    // The configuration tool's row of the alert list (columns Type, Filter, Popup?, Show Image?,
    // Show Ticket?, E-mail?, Schedule); none in the engine. Not owned.
    QTreeWidgetItem* ListItem = nullptr;
    int WindowTimeout = 0; // seconds the image preview stays open
    bool HideFrame = false;
    TSchedule Schedule; // when e-mails may be sent

    // Reads action i (keys "AlertType<i>" ... of section "Alerts", then schedule i). Missing keys read
    // as their defaults (WindowTimeout 5). Raises ESettingsError, and std::invalid_argument for a
    // stored schedule time that cannot be read.
    void LoadFromReg(TSettingsStore& Ini, int i);

    // Writes action i and its schedule. Camera names are written only for a "Camera" action without
    // AllCameras; names stored earlier under higher numbers stay in the store, unread.
    void SaveToReg(TSettingsStore& Ini, int i) const;

    // Fills ListItem when it is set; does nothing without one.
    void Display() const;

    // The text of the Filter column: "All Cameras", the one camera's name or "<n> cameras" for a
    // "Camera" action; "All ATMs", "Device <ATMorGroup>" or "Group: <ATMorGroup>" for an "ATM"
    // action; "" for the other types.
    std::string FilterText() const;
};
