/*
 * Builds the e-mail schedule dialog's seven day rows and moves times between them and a TSchedule.
 * LoadSchedule writes each day's tick and its start and end into the rows as hh:mm. StoreSchedule
 * reads every row back through ReadScheduleField and hands the result to the schedule in one step.
 * BitBtn1Click checks only the ticked days before it accepts, while StoreSchedule reads all seven
 * rows, so a caller of StoreSchedule must still expect std::invalid_argument after OK.
 */
#include "config/ScheduleDlg.h"

#include "config/DialogPrompts.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <stdexcept>

namespace {

// Indexed by day number like the rows, so DayNames[1] is Sunday and DayNames[7] is Saturday; entry
// 0 is never read.
const char* const DayNames[8] = {"",          "Sunday",   "Monday", "Tuesday",
                                 "Wednesday", "Thursday", "Friday", "Saturday"};

// Each time field belongs to the group box's grid, so Qt deletes it with the dialog; the blank
// character of the mask is '_'.
QLineEdit* TimeField(QWidget* Parent, const QString& Name) {
    auto* e = new QLineEdit(Parent);
    e->setObjectName(Name);
    // hh:mm with the first hour digit optional.
    e->setInputMask(QStringLiteral("09:99;_"));
    e->setMaxLength(5);
    e->setFixedWidth(60);
    return e;
}

} // namespace

// Hours always take two digits, so 9:05 is shown as "09:05".
QString ScheduleFieldText(const QTime& T) {
    return T.toString(QStringLiteral("hh:mm"));
}

// Leading and trailing spaces are dropped before the seconds are added, so " 9:30" is parsed as
// "9:30:00"; any exception from StrToScheduleTime passes straight to the caller.
QTime ReadScheduleField(const QString& Text) {
    return StrToScheduleTime(Text.trimmed().toStdString() + ":00");
}

// Grid row 0 holds the column headers over columns 1 and 2, day d goes on grid row d (Sunday on
// row 1, Saturday on row 7) and the note spans all three columns on row 8.
TfrmScheduleSettings::TfrmScheduleSettings(QWidget* Parent) : QDialog(Parent) {
    setObjectName(QStringLiteral("frmScheduleSettings"));
    setWindowTitle(QStringLiteral("Schedule"));

    gbSchedule = new QGroupBox(QStringLiteral("E-mail schedule"), this);
    auto* grid = new QGridLayout(gbSchedule);
    grid->addWidget(new QLabel(QStringLiteral("Start"), gbSchedule), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("End"), gbSchedule), 0, 2);
    for (int d = 1; d <= 7; ++d) {
        CheckBox[d] = new QCheckBox(QString::fromLatin1(DayNames[d]), gbSchedule);
        CheckBox[d]->setObjectName(QStringLiteral("CheckBox%1").arg(d));
        meStart[d] = TimeField(gbSchedule, QStringLiteral("meStart%1").arg(d));
        meEnd[d] = TimeField(gbSchedule, QStringLiteral("meEnd%1").arg(d));
        grid->addWidget(CheckBox[d], d, 0);
        grid->addWidget(meStart[d], d, 1);
        grid->addWidget(meEnd[d], d, 2);
    }
    auto* note = new QLabel(
        QStringLiteral("Set start time and end time equal for all day. Use 00:00 for midnight."), gbSchedule);
    note->setWordWrap(true);
    grid->addWidget(note, 8, 0, 1, 3);

    BitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton(QStringLiteral("Cancel"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    connect(BitBtn1, &QPushButton::clicked, this, &TfrmScheduleSettings::BitBtn1Click);
    // Cancel closes the dialog with no checks.
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);
    auto* top = new QVBoxLayout(this);
    top->addWidget(gbSchedule);
    top->addLayout(buttons);
}

// Only Days[1] to Days[7] are read; no time is checked here.
void TfrmScheduleSettings::LoadSchedule(const TSchedule& Schedule) {
    for (int d = 1; d <= 7; ++d) {
        CheckBox[d]->setChecked(Schedule.Days[d].check);
        meStart[d]->setText(ScheduleFieldText(Schedule.Days[d].start));
        meEnd[d]->setText(ScheduleFieldText(Schedule.Days[d].end));
    }
}

void TfrmScheduleSettings::StoreSchedule(TSchedule& Schedule) const {
    // Read all seven days before touching the schedule, so that an unreadable time leaves it whole.
    TSchedule read;
    for (int d = 1; d <= 7; ++d) {
        read.Days[d].check = CheckBox[d]->isChecked();
        read.Days[d].start = ReadScheduleField(meStart[d]->text());
        read.Days[d].end = ReadScheduleField(meEnd[d]->text());
    }
    Schedule.Assign(read);
}

// Days are checked from Sunday to Saturday and the first failing day stops the loop, so at most
// one message appears per press.
void TfrmScheduleSettings::BitBtn1Click() {
    for (int d = 1; d <= 7; ++d) {
        if (!CheckBox[d]->isChecked())
            continue;
        QTime start, end;
        // Tracks the field being parsed: it moves to the end field only after the start has
        // parsed, so the focus lands on whichever of the two failed.
        QLineEdit* reading = meStart[d];
        try {
            start = ReadScheduleField(meStart[d]->text());
            reading = meEnd[d];
            end = ReadScheduleField(meEnd[d]->text());
        } catch (const std::exception& e) {
            ShowErrorBox(this, QString::fromStdString(e.what()));
            reading->setFocus();
            return;
        }
        // 22:00 to 00:00 passes because the end is midnight, 09:00 to 09:00 passes because equal
        // times are not less, and 09:00 to 08:30 is refused.
        if (end != QTime(0, 0) && end < start) {
            // When no prompt function is set, no message appears, but the focus still moves and
            // the dialog stays open.
            if (DialogPrompts().Show)
                DialogPrompts().Show(this, QStringLiteral("Error"),
                                     QStringLiteral("End time must be greater than start time."),
                                     TPromptIcon::Warning);
            meEnd[d]->setFocus();
            return;
        }
    }
    // Reached only when every ticked day passed; unticked rows are not read here.
    accept();
}
