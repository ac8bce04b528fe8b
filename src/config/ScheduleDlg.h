#pragma once
// The e-mail schedule dialog of an alert action: one row per day of the week with a check box and the
// start and end of the day's span (hh:mm, the first hour digit optional). Day d is Days[d] of
// TSchedule (1 = Sunday).
#include "engine/alerts/ScheduleSettings.h"

#include <QDialog>
#include <QString>
#include <array>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

class TfrmScheduleSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmScheduleSettings(QWidget* Parent = nullptr);

    QGroupBox* gbSchedule = nullptr; // "E-mail schedule"
    // Index d from 1 (Sunday) to 7 (Saturday); index 0 is not used.
    std::array<QCheckBox*, 8> CheckBox{};
    std::array<QLineEdit*, 8> meStart{};
    std::array<QLineEdit*, 8> meEnd{};
    QPushButton* BitBtn1 = nullptr; // "OK"
    QPushButton* BitBtn2 = nullptr; // "Cancel"

    // Puts the seven days of Schedule into the rows.
    void LoadSchedule(const TSchedule& Schedule);
    // The seven days as the rows hold them. Raises std::invalid_argument ("'<text>' is not a valid
    // time") for a time that cannot be read, on a ticked day or not; Schedule is then unchanged.
    void StoreSchedule(TSchedule& Schedule) const;

public slots:
    // OK: every ticked day must have readable times and an end after its start (an end of 00:00 is
    // midnight and passes; equal times mean all day). A refusal shows its message, puts the focus on
    // the field at fault and leaves the dialog open.
    void BitBtn1Click();
};

// A time of day as the rows show it: "hh:mm".
QString ScheduleFieldText(const QTime& T);
// The time a row's field holds: its text followed by ":00", read as a stored schedule time. Raises
// std::invalid_argument.
QTime ReadScheduleField(const QString& Text);
