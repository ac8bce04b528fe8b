/*
 * Reads and writes one alert action under numbered keys of the settings store, and shows it as a
 * row of the configuration tool's alert list. LoadFromReg and SaveToReg build the same key names
 * through K, so an action written under number i reads back under i. FilterText supplies the text
 * of the Filter column, which Display places in the row along with the other columns.
 */
#include "engine/alerts/AlertAction.h"

#include "support/SettingsStore.h"

#include <QString>
#include <QTreeWidgetItem>

// The order must follow the enum's numbers 0..4, since AlertTypeText indexes this table by the
// type's value.
const char* const AlertTypeNames[5] = {"Database", "Camera", "Service", "ATM", "Other"};

std::string AlertTypeText(TAlertType Type) {
    int v = static_cast<int>(Type);
    // A stored number is cast into the enum unchecked, so this bound is what keeps a value such as
    // 7 from indexing past the table; it yields "".
    return v >= 0 && v < 5 ? AlertTypeNames[v] : "";
}

namespace {

const char* const Section = "Alerts";

// Key name plus the action number, e.g. K("AlertType", 3) gives "AlertType3".
std::string K(const char* Name, int i) {
    return Name + std::to_string(i);
}

// Load and save both use this test, so they agree on when the CameraCount and CamList keys carry
// names.
bool StoresCameraNames(const TAlertAction& a) {
    return a.AlertType == TAlertType::alrtCamera && !a.AllCameras;
}

} // namespace

void TAlertAction::LoadFromReg(TSettingsStore& Ini, int i) {
    // Cast without a range check; AlertTypeText and FilterText give "" for a number outside the
    // enum.
    AlertType = static_cast<TAlertType>(Ini.ReadInteger(Section, K("AlertType", i), 0));
    ATMorGroup = Ini.ReadString(Section, K("AlertCamName", i), "");
    ATMFilter = static_cast<TATMFilter>(Ini.ReadInteger(Section, K("ATMFilter", i), 0));
    AllCameras = Ini.ReadBool(Section, K("AlertAllCameras", i), false);
    // Cleared first, so an action reloaded without camera names keeps none from before.
    CameraList.clear();
    if (StoresCameraNames(*this)) {
        // A count of zero or below reads no names; each name's key carries both numbers, e.g.
        // action 2's first camera is "CamList2_0".
        int count = Ini.ReadInteger(Section, K("CameraCount", i), 0);
        for (int j = 0; j < count; ++j)
            CameraList.push_back(
                Ini.ReadString(Section, "CamList" + std::to_string(i) + "_" + std::to_string(j), ""));
    }
    DisplayPopup = Ini.ReadBool(Section, K("AlertDisplayPopup", i), false);
    SendEmail = Ini.ReadBool(Section, K("AlertSendEmail", i), false);
    EmailAddr = Ini.ReadString(Section, K("AlertEmailAddr", i), "");
    ShowImageFlag = Ini.ReadBool(Section, K("ShowImageFlag", i), false);
    ShowIndividualImage = Ini.ReadBool(Section, K("AlertShowIndividualImage", i), false);
    ShowAllImages = Ini.ReadBool(Section, K("AlertShowAllImages", i), false);
    ImageX = Ini.ReadInteger(Section, K("AlertImageX", i), 0);
    ImageY = Ini.ReadInteger(Section, K("AlertImageY", i), 0);
    // A missing key gives 5 seconds here, not the member's default of 0.
    WindowTimeout = Ini.ReadInteger(Section, K("WindowTimeout", i), 5);
    HideFrame = Ini.ReadBool(Section, K("HideFrame", i), false);
    Schedule.LoadFromIni(Ini, i);
}

void TAlertAction::SaveToReg(TSettingsStore& Ini, int i) const {
    Ini.WriteInteger(Section, K("AlertType", i), static_cast<int>(AlertType));
    Ini.WriteString(Section, K("AlertCamName", i), ATMorGroup);
    Ini.WriteInteger(Section, K("ATMFilter", i), static_cast<int>(ATMFilter));
    if (StoresCameraNames(*this)) {
        Ini.WriteInteger(Section, K("CameraCount", i), static_cast<int>(CameraList.size()));
        for (std::size_t j = 0; j < CameraList.size(); ++j)
            Ini.WriteString(Section, "CamList" + std::to_string(i) + "_" + std::to_string(j), CameraList[j]);
    } else {
        // A zero count is stored, so the count never claims names left from an earlier camera
        // list.
        Ini.WriteInteger(Section, K("CameraCount", i), 0);
    }
    Ini.WriteBool(Section, K("AlertAllCameras", i), AllCameras);
    Ini.WriteBool(Section, K("AlertDisplayPopup", i), DisplayPopup);
    Ini.WriteBool(Section, K("AlertSendEmail", i), SendEmail);
    Ini.WriteString(Section, K("AlertEmailAddr", i), EmailAddr);
    Ini.WriteBool(Section, K("ShowImageFlag", i), ShowImageFlag);
    Ini.WriteBool(Section, K("AlertShowIndividualImage", i), ShowIndividualImage);
    Ini.WriteBool(Section, K("AlertShowAllImages", i), ShowAllImages);
    Ini.WriteInteger(Section, K("AlertImageX", i), ImageX);
    Ini.WriteInteger(Section, K("AlertImageY", i), ImageY);
    Ini.WriteInteger(Section, K("WindowTimeout", i), WindowTimeout);
    Ini.WriteBool(Section, K("HideFrame", i), HideFrame);
    Schedule.SaveToIni(Ini, i);
}

std::string TAlertAction::FilterText() const {
    switch (AlertType) {
    case TAlertType::alrtCamera:
        // Examples: one camera gives its own name, three give "3 cameras", and an empty list gives
        // "0 cameras".
        if (AllCameras)
            return "All Cameras";
        if (CameraList.size() == 1)
            return CameraList.front();
        return std::to_string(CameraList.size()) + " cameras";
    case TAlertType::alrtATM:
        switch (ATMFilter) {
        case TATMFilter::devNone:
            return "All ATMs";
        case TATMFilter::DevID:
            return "Device " + ATMorGroup;
        case TATMFilter::devGroup:
            return "Group: " + ATMorGroup;
        }
        // A stored filter number outside 0..2 gives an empty column.
        return "";
    default:
        // No filter applies; a row whose type was changed must not keep the old filter's text.
        return "";
    }
}

void TAlertAction::Display() const {
    if (!ListItem)
        return;
    // "X" marks a set flag; an unset flag leaves the cell empty.
    auto mark = [](bool on) { return on ? QStringLiteral("X") : QString(); };
    ListItem->setText(0, QString::fromStdString(AlertTypeText(AlertType)));
    ListItem->setText(1, QString::fromStdString(FilterText()));
    ListItem->setText(2, mark(DisplayPopup));
    // The two image columns are marked only while ShowImageFlag is on as well, so a choice made
    // with image display off shows blank.
    ListItem->setText(3, mark(ShowIndividualImage && ShowImageFlag));
    ListItem->setText(4, mark(ShowAllImages && ShowImageFlag));
    ListItem->setText(5, mark(SendEmail));
    // The schedule only governs e-mail, so any other action shows "n/a".
    ListItem->setText(6,
                      SendEmail ? QString::fromStdString(Schedule.ScheduleString()) : QStringLiteral("n/a"));
}
