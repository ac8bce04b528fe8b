/*
 * Loads, saves, summarises and checks the seven days of an alert schedule kept in the "Schedules"
 * section. Loading reads each time through StoredTime, which parses with StrToScheduleTime and
 * turns an unreadable text into midnight and a trace line instead of an error. Saving writes
 * "HH:mm:ss", which reads back through the 24-hour path. ScheduleString groups ticked days sharing
 * one span into runs and lists, while TimeInSchedule tests one moment against the day it falls on.
 */
#include "engine/alerts/ScheduleSettings.h"

#include "support/SettingsStore.h"
#include "support/TovyText.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <QDateTime>
#include <stdexcept>
#include <vector>

namespace {

// Index 0 is empty so that DayNames[d] matches Days[d], with 1 as Sunday.
const char* const DayNames[8] = {"", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Key(3, 2, "start") gives "Schedule3_2_start".
std::string Key(int Index, int Day, const char* Field) {
    return "Schedule" + std::to_string(Index) + "_" + std::to_string(Day) + "_" + Field;
}

[[noreturn]] void NotATime(const std::string& Text) {
    throw std::invalid_argument("'" + Text + "' is not a valid time");
}

// A field of one or two decimal digits.
bool ReadNumber(const std::string& s, int& out) {
    // Empty fields, three or more digits and signs are refused, so "17::00" or "017:00" is not a
    // time.
    if (s.empty() || s.size() > 2)
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

bool SameSpan(const TScheduleDay& a, const TScheduleDay& b) {
    return a.start == b.start && a.end == b.end;
}

const QTime Midnight(0, 0);
const QTime Noon(12, 0);

} // namespace

// One unreadable time must not cost the whole alert set (nor the engine's start): it reads as
// 00:00 and the trace says which key to mend.
QTime TSchedule::StoredTime(TSettingsStore& Ini, const std::string& Ident) {
    // A missing key yields "00:00:00", which parses to midnight with no trace.
    const std::string text = Ini.ReadString("Schedules", Ident, "00:00:00");
    try {
        return StrToScheduleTime(text);
    } catch (const std::invalid_argument&) {
        TraceWrite("***Error: Schedules " + Ident + " '" + TraceExcerpt(text) +
                   "' is not a valid time; read as 00:00.");
        return Midnight;
    }
}

std::string ScheduleTimeText(const QTime& T) {
    return T.toString(QStringLiteral("HH:mm:ss")).toStdString();
}

QTime StrToScheduleTime(const std::string& Text) {
    // Earlier installations wrote the locale's long time format: "17:00:00", "5:00:00 PM",
    // "PM 5:00:00", "5:00:00 p.m." or "17.00.00" all occur.
    std::string s = UpperAscii(Trim(Text));
    int meridiem = 0; // 1 AM, 2 PM
    // A mark at the end is looked for first, the front only if none was found. "5:30 PM" leaves
    // "5:30" with meridiem 2.
    auto takeMark = [&](bool atEnd) {
        for (const char* form : {"A.M.", "P.M.", "AM", "PM"}) {
            const std::string mark = form;
            if (s.size() < mark.size())
                continue;
            if ((atEnd ? s.substr(s.size() - mark.size()) : s.substr(0, mark.size())) != mark)
                continue;
            meridiem = mark[0] == 'A' ? 1 : 2;
            s = Trim(atEnd ? s.substr(0, s.size() - mark.size()) : s.substr(mark.size()));
            return;
        }
    };
    takeMark(true);
    if (meridiem == 0)
        takeMark(false);

    // Splits on ":" or "."; "17.00.00" gives three fields, while "17:00:" gives an empty third
    // field that ReadNumber refuses.
    std::vector<std::string> fields(1);
    for (char c : s) {
        if (c == ':' || c == '.')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    if (fields.size() < 2 || fields.size() > 3)
        NotATime(Text);
    int h = 0, m = 0, sec = 0;
    if (!ReadNumber(fields[0], h) || !ReadNumber(fields[1], m) ||
        (fields.size() == 3 && !ReadNumber(fields[2], sec)))
        NotATime(Text);
    // 12-hour to 24-hour: "12:15 AM" becomes 00:15, "5:30 PM" 17:30, and "13:00 PM" is refused.
    if (meridiem != 0) {
        if (h > 12)
            NotATime(Text);
        if (h == 12)
            h = 0;
        if (meridiem == 2)
            h += 12;
    }
    if (h > 23 || m > 59 || sec > 59)
        NotATime(Text);
    return QTime(h, m, sec);
}

void TSchedule::LoadFromIni(TSettingsStore& Ini, int Index) {
    for (int d = 1; d <= 7; ++d) {
        Days[d].check = Ini.ReadBool("Schedules", Key(Index, d, "check"), false);
        Days[d].start = StoredTime(Ini, Key(Index, d, "start"));
        Days[d].end = StoredTime(Ini, Key(Index, d, "end"));
    }
}

void TSchedule::SaveToIni(TSettingsStore& Ini, int Index) const {
    for (int d = 1; d <= 7; ++d) {
        Ini.WriteBool("Schedules", Key(Index, d, "check"), Days[d].check);
        Ini.WriteString("Schedules", Key(Index, d, "start"), ScheduleTimeText(Days[d].start));
        Ini.WriteString("Schedules", Key(Index, d, "end"), ScheduleTimeText(Days[d].end));
    }
}

std::string TSchedule::ScheduleString() const {
    std::string result;
    // used keeps a day already printed in an earlier group from starting a group of its own; same
    // is rebuilt for each group.
    bool used[8] = {};
    for (int d = 1; d <= 7; ++d) {
        if (!Days[d].check || used[d])
            continue;
        // Days with the same span as d join its group: runs of adjacent days as "Mon-Fri", others
        // listed with ", ".
        bool same[8] = {};
        used[d] = true;
        if (!result.empty())
            result += "; ";
        result += DayNames[d];
        int last = d;
        same[d] = true;
        for (int e = d + 1; e <= 7; ++e) {
            same[e] = Days[e].check && SameSpan(Days[e], Days[d]);
            if (same[e])
                used[e] = true;
            // A run closes when the day before e matched and e does not, or at Saturday. The dash
            // is added only when the run is longer than its first day: Mon to Fri ticked alike
            // gives "Mon-Fri", while Mon and Wed give "Mon, Wed".
            if ((same[e - 1] && !same[e]) || (e == 7 && same[e])) {
                if (!same[e] && e - 1 != last)
                    result += std::string("-") + DayNames[e - 1];
                if (e == 7 && same[7] && last != 7 && same[6])
                    result += "-Sat";
            }
            if (same[e] && !same[e - 1]) {
                result += std::string(", ") + DayNames[e];
                last = e;
            }
        }
        const TScheduleDay& day = Days[d];
        // An equal start and end prints as "all day", matching how TimeInSchedule treats it.
        if (day.start == day.end) {
            result += " all day";
        } else {
            // Only a start of 12:00 prints as "Noon"; an end of 12:00 prints as "12:00".
            if (day.start == Noon)
                result += " Noon-";
            else if (day.start == Midnight)
                result += " Midnight-";
            else
                result += " " + day.start.toString(QStringLiteral("HH:mm")).toStdString() + "-";
            if (day.end == Midnight)
                result += "Midnight";
            else
                result += day.end.toString(QStringLiteral("HH:mm")).toStdString();
        }
    }
    return result.empty() ? "Always" : result;
}

bool TSchedule::TimeInSchedule(const QDateTime& T) const {
    // Monday 1 becomes 2 and Sunday 7 becomes 1, matching the Days numbering.
    int d = T.date().dayOfWeek() % 7 + 1; // Qt counts Monday 1 .. Sunday 7
    QTime t = T.time();
    const TScheduleDay& day = Days[d];
    if (day.check) {
        if (day.start == day.end)
            return true;
        // A span whose end is earlier than its start and is not 00:00, such as 22:00-02:00,
        // matches no time.
        if (day.start < day.end && day.start <= t && t <= day.end)
            return true;
        // A span ending at midnight includes its start like every other span.
        return day.end == Midnight && t >= day.start;
    }
    // An unticked day matches only when no day at all is ticked.
    for (int e = 1; e <= 7; ++e)
        if (Days[e].check)
            return false;
    return true;
}

void TSchedule::Assign(const TSchedule& Other) {
    // Days[0] is left as it was.
    for (int d = 1; d <= 7; ++d)
        Days[d] = Other.Days[d];
}
