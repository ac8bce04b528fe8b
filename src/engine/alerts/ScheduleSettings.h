#pragma once
// The weekly schedule of an alert action: for each day of the week whether it takes part and the span
// of the day in which e-mails may be sent. Shared by the engine and the configuration tool.
#include <QTime>
#include <array>
#include <string>

class QDateTime;
class TSettingsStore;

// One day of a schedule. Times are times of day; an end of 00:00 means midnight at the day's end.
struct TScheduleDay {
    bool check = false;
    QTime start{0, 0};
    QTime end{0, 0};
};

class TSchedule {
public:
    // Days[1] is Sunday ... Days[7] Saturday (the day-of-week numbering of the stored keys); Days[0]
    // is not used. A new schedule has every day unticked with both times 00:00.
    std::array<TScheduleDay, 8> Days;

    // The seven days of schedule Index: section "Schedules", keys "Schedule<Index>_<d>_check",
    // "_start" and "_end". A missing key reads as unticked / "00:00:00". A stored time that cannot be
    // read reads as 00:00 and is traced. Store errors raise ESettingsError.
    void LoadFromIni(TSettingsStore& Ini, int Index);
    // Times are written as "HH:mm:ss" on the 24-hour clock.
    void SaveToIni(TSettingsStore& Ini, int Index) const;

    // Readable summary for the alert list, such as "Mon-Fri 09:00-17:00; Sat 10:00-14:00", or
    // "Always" when no day is ticked.
    std::string ScheduleString() const;

    // True when T lies in the span of its day: a ticked day matches when start = end (all day), when
    // start <= t <= end, or when the end is midnight and t >= start. An unticked day matches only when
    // no day is ticked (an empty schedule means always).
    bool TimeInSchedule(const QDateTime& T) const;

    // Copies days 1 to 7 of Other.
    void Assign(const TSchedule& Other);

private:
    static QTime StoredTime(TSettingsStore& Ini, const std::string& Ident);
};

// The stored form of a schedule time ("hh:mm:ss", 24-hour clock).
std::string ScheduleTimeText(const QTime& T);

// Reads a time of day as the store holds it: "h:mm:ss" or "h:mm" on the 24-hour clock, or with an
// AM/PM or a.m./p.m. mark (before or after, any case) on the 12-hour clock, as a locale's long time format
// wrote it; ":" or "." between the fields. Raises std::invalid_argument ("'<text>' is not a valid time").
QTime StrToScheduleTime(const std::string& Text);
