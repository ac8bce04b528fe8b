/*
 * Tests alert actions and their weekly schedules: saving to and loading from a settings store, the
 * key names and value forms written, defaults for missing keys, and time text in several locale
 * forms. Unreadable times load as midnight with a bounded trace line. The summary text and
 * in-schedule checks are also covered, along with copying a schedule and filling a tree row. Store
 * tests reload through a second store object opened on the same file, so the checked values come
 * back from disk and not from the writing object. Days are numbered 1 (Sunday) to 7 (Saturday)
 * throughout.
 */
#include "TestRoot.h"
#include "engine/alerts/AlertAction.h"
#include "engine/alerts/ScheduleSettings.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/TraceExcerpt.h"
#include "support/TraceStuff.h"

#include <QDateTime>
#include <QTreeWidgetItem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// A settings store of its own under a private root.
class StoreTest : public ::testing::Test {
protected:
    // Runs after the fixture is built, so the private root already exists when the settings file
    // is opened; members are destroyed in reverse order, so again and store close before root goes
    // away.
    void SetUp() override { store.Open(Locations::SettingsDb()); }

    // Reopens the file with a fresh object, so that reads come from disk.
    TSettingsStore& reopened() {
        // Assigning a new object destroys the one from an earlier call, so each call reads the
        // file as it is now.
        again = std::make_unique<TSettingsStore>();
        again->Open(Locations::SettingsDb());
        return *again;
    }

    TestRoot root;
    TSettingsStore store;
    std::unique_ptr<TSettingsStore> again;
};

// 2024-06-02 is a Sunday.
QDateTime At(int dayOfWeek, int h, int m, int s = 0, int ms = 0) {
    // Day 1 is that Sunday, so At(4, 17, 0) is Wednesday 2024-06-05 at 17:00.
    return QDateTime(QDate(2024, 6, 2).addDays(dayOfWeek - 1), QTime(h, m, s, ms));
}

// Ticks day d (1 = Sunday … 7 = Saturday) and sets its window; the window is only used when check
// is true.
void Tick(TSchedule& s, int d, QTime start, QTime end) {
    s.Days[d].check = true;
    s.Days[d].start = start;
    s.Days[d].end = end;
}

// Monday to Friday are days 2 to 6, each 09:00-17:00.
TSchedule WorkWeek() {
    TSchedule s;
    for (int d = 2; d <= 6; ++d)
        Tick(s, d, QTime(9, 0), QTime(17, 0));
    return s;
}

} // namespace

// The name table and AlertTypeText follow the enum values; values outside 0..4, such as 7 or -1,
// give an empty text instead of reading past the table.
TEST(AlertTypeTest, NamesIndexedByValue) {
    const char* expected[] = {"Database", "Camera", "Service", "ATM", "Other"};
    for (int v = 0; v < 5; ++v) {
        EXPECT_STREQ(AlertTypeNames[v], expected[v]);
        EXPECT_EQ(AlertTypeText(static_cast<TAlertType>(v)), expected[v]);
    }
    EXPECT_EQ(static_cast<int>(TAlertType::alrtATM), 3);
    EXPECT_EQ(static_cast<int>(TATMFilter::devGroup), 2);
    EXPECT_EQ(AlertTypeText(static_cast<TAlertType>(7)), "");
    EXPECT_EQ(AlertTypeText(static_cast<TAlertType>(-1)), "");
}

// A fresh action holds WindowTimeout 0 and an untouched schedule, which differs from what loading
// a missing slot gives.
TEST(AlertActionTest, NewActionIsEmpty) {
    TAlertAction a;
    EXPECT_EQ(a.AlertType, TAlertType::alrtDatabase);
    EXPECT_EQ(a.ATMFilter, TATMFilter::devNone);
    EXPECT_TRUE(a.CameraList.empty());
    EXPECT_EQ(a.WindowTimeout, 0);
    EXPECT_EQ(a.ListItem, nullptr);
    for (int d = 1; d <= 7; ++d) {
        EXPECT_FALSE(a.Schedule.Days[d].check);
        EXPECT_EQ(a.Schedule.Days[d].start, QTime(0, 0));
        EXPECT_EQ(a.Schedule.Days[d].end, QTime(0, 0));
    }
}

TEST_F(StoreTest, CameraActionRoundTrip) {
    TAlertAction a;
    a.AlertType = TAlertType::alrtCamera;
    a.ATMorGroup = "12: Lobby kiosk";
    a.ATMFilter = TATMFilter::DevID;
    // The empty third name checks that blank entries survive the round trip and keep the count at
    // 3.
    a.CameraList = {"Lane 1", "Lane 2 cam", ""};
    a.DisplayPopup = true;
    a.SendEmail = true;
    a.EmailAddr = "ops@example.com";
    a.ShowImageFlag = true;
    a.ShowIndividualImage = true;
    a.ImageX = 2;
    a.ImageY = 1;
    a.WindowTimeout = 9;
    a.HideFrame = true;
    a.Schedule = WorkWeek();
    // Saturday ends at 00:00, the end-of-day form, to see that midnight is stored and read back as
    // such.
    Tick(a.Schedule, 7, QTime(10, 0), QTime(0, 0));
    a.SaveToReg(store, 3);

    TAlertAction b;
    // Slot number 3 becomes part of every key, so the load must use the same number as the save.
    b.LoadFromReg(reopened(), 3);
    EXPECT_EQ(b.AlertType, TAlertType::alrtCamera);
    EXPECT_EQ(b.ATMorGroup, "12: Lobby kiosk");
    EXPECT_EQ(b.ATMFilter, TATMFilter::DevID);
    EXPECT_EQ(b.CameraList, a.CameraList);
    // AllCameras was never set, so false is what round-trips here.
    EXPECT_FALSE(b.AllCameras);
    EXPECT_TRUE(b.DisplayPopup);
    EXPECT_TRUE(b.SendEmail);
    EXPECT_EQ(b.EmailAddr, "ops@example.com");
    EXPECT_TRUE(b.ShowImageFlag);
    EXPECT_TRUE(b.ShowIndividualImage);
    EXPECT_FALSE(b.ShowAllImages);
    EXPECT_EQ(b.ImageX, 2);
    EXPECT_EQ(b.ImageY, 1);
    EXPECT_EQ(b.WindowTimeout, 9);
    EXPECT_TRUE(b.HideFrame);
    for (int d = 1; d <= 7; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(b.Schedule.Days[d].check, a.Schedule.Days[d].check);
        EXPECT_EQ(b.Schedule.Days[d].start, a.Schedule.Days[d].start);
        EXPECT_EQ(b.Schedule.Days[d].end, a.Schedule.Days[d].end);
    }
}

TEST_F(StoreTest, StoredKeysAndTheirForms) {
    TAlertAction a;
    a.AlertType = TAlertType::alrtCamera;
    a.CameraList = {"North", "South"};
    a.Schedule = WorkWeek();
    a.SaveToReg(store, 0);
    TSettingsStore& s = reopened();
    // The alert type is stored as its number in text, so a camera action reads "1".
    EXPECT_EQ(s.ReadString("Alerts", "AlertType0", "?"), "1");
    EXPECT_EQ(s.ReadString("Alerts", "CameraCount0", "?"), "2");
    EXPECT_EQ(s.ReadString("Alerts", "CamList0_0", "?"), "North");
    EXPECT_EQ(s.ReadString("Alerts", "CamList0_1", "?"), "South");
    EXPECT_EQ(s.ReadString("Schedules", "Schedule0_2_check", "?"), "1");
    // Unticked days are written too, as "0" with 00:00:00 times, not left out.
    EXPECT_EQ(s.ReadString("Schedules", "Schedule0_1_check", "?"), "0");
    EXPECT_EQ(s.ReadString("Schedules", "Schedule0_2_start", "?"), "09:00:00");
    EXPECT_EQ(s.ReadString("Schedules", "Schedule0_2_end", "?"), "17:00:00");
    EXPECT_EQ(s.ReadString("Schedules", "Schedule0_1_end", "?"), "00:00:00");

    // Every key is written, in the order of the table, each exactly once.
    std::vector<std::string> keys = s.ReadSection("Alerts");
    // With two camera names the Alerts section has 17 keys, and the two CamList keys sit between
    // CameraCount and AlertAllCameras.
    std::vector<std::string> expected = {
        "AlertType0",          "AlertCamName0",   "ATMFilter0",       "CameraCount0",
        "CamList0_0",          "CamList0_1",      "AlertAllCameras0", "AlertDisplayPopup0",
        "AlertSendEmail0",     "AlertEmailAddr0", "ShowImageFlag0",   "AlertShowIndividualImage0",
        "AlertShowAllImages0", "AlertImageX0",    "AlertImageY0",     "WindowTimeout0",
        "HideFrame0"};
    EXPECT_EQ(keys, expected);
    // 21 schedule keys: check, start and end for each of the 7 days.
    EXPECT_EQ(s.ReadSection("Schedules").size(), 21u);
}

TEST_F(StoreTest, CameraNamesOnlyForSpecificCameras) {
    // Saved first with three names, then as "all cameras": the count drops to 0, the old names stay
    // unread, and loading gives no names.
    TAlertAction a;
    a.AlertType = TAlertType::alrtCamera;
    a.CameraList = {"A", "B", "C"};
    a.SaveToReg(store, 1);
    a.AllCameras = true;
    a.SaveToReg(store, 1);
    TSettingsStore& s = reopened();
    // The count is rewritten as 0 while CamList1_2 still holds "C"; loading must go by the count
    // and the flag, not by which keys exist.
    EXPECT_EQ(s.ReadInteger("Alerts", "CameraCount1", -1), 0);
    EXPECT_EQ(s.ReadString("Alerts", "CamList1_2", ""), "C");
    TAlertAction b;
    // The preloaded name shows that loading clears the list rather than appending to it.
    b.CameraList = {"left over"};
    b.LoadFromReg(s, 1);
    EXPECT_TRUE(b.AllCameras);
    EXPECT_TRUE(b.CameraList.empty());

    // An ATM action never reads names, even when a count is stored under its number.
    store.WriteInteger("Alerts", "AlertType1", 3);
    store.WriteInteger("Alerts", "CameraCount1", 3);
    store.WriteBool("Alerts", "AlertAllCameras1", false);
    TAlertAction c;
    c.LoadFromReg(store, 1);
    EXPECT_EQ(c.AlertType, TAlertType::alrtATM);
    EXPECT_TRUE(c.CameraList.empty());
}

// Slot 4 was never saved, so each field takes the default passed to the store read; WindowTimeout
// becomes 5 here although a new action holds 0.
TEST_F(StoreTest, MissingKeysReadAsDefaults) {
    TAlertAction a;
    a.LoadFromReg(store, 4);
    EXPECT_EQ(a.AlertType, TAlertType::alrtDatabase);
    EXPECT_EQ(a.ATMorGroup, "");
    // No day is ticked after loading, which is why the schedule text is "Always".
    EXPECT_EQ(a.WindowTimeout, 5);
    EXPECT_FALSE(a.SendEmail);
    EXPECT_EQ(a.ImageX, 0);
    EXPECT_EQ(a.Schedule.ScheduleString(), "Always");
}

// Each case overwrites one start time (slot 0, day 3, Tuesday) and loads only the schedule; 12 AM
// maps to 00:00 and 12 PM to noon, the AM/PM marker may come first or last, in any case, with or
// without dots, and seconds and surrounding spaces are optional.
TEST_F(StoreTest, ReadsTimesWrittenInLocaleForms) {
    struct Case {
        const char* stored;
        QTime time;
    } cases[] = {
        {"9:00:00 AM", QTime(9, 0)},       {"5:30:00 PM", QTime(17, 30)},
        {"12:00:00 AM", QTime(0, 0)},      {"12:15:00 PM", QTime(12, 15)},
        {"17:45:10", QTime(17, 45, 10)},   {"07.05.00", QTime(7, 5)},
        {"PM 3:00:00", QTime(15, 0)},      {"8:05", QTime(8, 5)},
        {" 23:59:59 ", QTime(23, 59, 59)}, {"9:00:00 am", QTime(9, 0)},
        {"9:00:00 a.m.", QTime(9, 0)},     {"5:30:00 p.m.", QTime(17, 30)},
        {"p.m. 4:00:00", QTime(16, 0)},    {"12.15.00 P.M.", QTime(12, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        store.WriteString("Schedules", "Schedule0_3_start", c.stored);
        TSchedule s;
        s.LoadFromIni(store, 0);
        EXPECT_EQ(s.Days[3].start, c.time);
    }
}

TEST_F(StoreTest, UnreadableTimeReadsAsMidnightWithATrace) {
    // The trace is started once, so every bad value below is appended to the same file and found
    // by searching it.
    StartTrace(Locations::TraceFile("Kiovaapp.txt"), "");
    // Out-of-range hours or minutes, an hour above 12 with PM, words, empty text, a bare number
    // and four fields are all rejected.
    for (const char* bad : {"9h00", "25:00:00", "9:61:00", "13:00:00 PM", "noon", "", "9", "1:2:3:4"}) {
        SCOPED_TRACE(bad);
        store.WriteString("Schedules", "Schedule2_5_start", "08:30:00");
        store.WriteString("Schedules", "Schedule2_5_end", bad);
        store.WriteString("Schedules", "Schedule2_6_end", "18:00:00");
        TAlertAction a;
        a.LoadFromReg(store, 2);
        EXPECT_EQ(a.Schedule.Days[5].start, QTime(8, 30));
        EXPECT_EQ(a.Schedule.Days[5].end, QTime(0, 0));
        // Day 6's end is a later key than the bad one, so this shows one bad value does not stop
        // the rest of the load.
        EXPECT_EQ(a.Schedule.Days[6].end, QTime(18, 0)); // the days after it are still read
        EXPECT_NE(ReadWholeFile(TraceFileName())
                      .find("***Error: Schedules Schedule2_5_end '" + std::string(bad) +
                            "' is not a valid time; read as 00:00."),
                  std::string::npos);
    }
    // What reaches the trace is the one bounded excerpt, with control characters escaped.
    store.WriteString("Schedules", "Schedule2_5_end", "9\r\n" + std::string(1000, 'x'));
    TAlertAction a;
    a.LoadFromReg(store, 2);
    const std::string trace = ReadWholeFile(TraceFileName());
    // The stored value is 1003 bytes (three for "9\r\n" plus 1000 x's); the trace shows the CR and
    // LF as escapes, cuts the x's, and reports the full size.
    EXPECT_NE(trace.find("'9\\r\\n" + std::string(TraceExcerptLimit - 5, 'x') + "... (1003 bytes)'"),
              std::string::npos)
        << trace;
}

// Checked days with the same window are grouped; runs of adjacent days print as "Mon-Fri", gaps as
// commas, and groups are joined with "; " in the order of their first day.
TEST(ScheduleTest, ScheduleStringTable) {
    struct Case {
        const char* name;
        std::function<void(TSchedule&)> fill;
        const char* text;
    };
    // Builds a filler that ticks every listed day with the same window.
    auto days = [](std::vector<int> list, QTime a, QTime b) {
        return [=](TSchedule& s) {
            for (int d : list)
                Tick(s, d, a, b);
        };
    };
    const QTime nine(9, 0), five(17, 0), zero(0, 0);
    Case cases[] = {
        {"empty", [](TSchedule&) {}, "Always"},
        {"workweek", days({2, 3, 4, 5, 6}, nine, five), "Mon-Fri 09:00-17:00"},
        {"mwf", days({2, 4, 6}, nine, five), "Mon, Wed, Fri 09:00-17:00"},
        {"mon tue thu", days({2, 3, 5}, nine, five), "Mon-Tue, Thu 09:00-17:00"},
        {"every day all day", days({1, 2, 3, 4, 5, 6, 7}, QTime(8, 0), QTime(8, 0)), "Sun-Sat all day"},
        {"workweek and saturday",
         [&](TSchedule& s) {
             days({2, 3, 4, 5, 6}, nine, five)(s);
             Tick(s, 7, QTime(10, 0), QTime(14, 0));
         },
         "Mon-Fri 09:00-17:00; Sat 10:00-14:00"},
        {"noon to midnight", days({4}, QTime(12, 0), zero), "Wed Noon-Midnight"},
        {"midnight to six", days({4}, zero, QTime(6, 0)), "Wed Midnight-06:00"},
        {"fri sat", days({6, 7}, nine, five), "Fri-Sat 09:00-17:00"},
        {"sun and sat", days({1, 7}, nine, five), "Sun, Sat 09:00-17:00"},
        {"sat alone", days({7}, QTime(22, 30), QTime(23, 5)), "Sat 22:30-23:05"},
        {"sun to fri", days({1, 2, 3, 4, 5, 6}, nine, five), "Sun-Fri 09:00-17:00"},
        {"mon to sat", days({2, 3, 4, 5, 6, 7}, nine, five), "Mon-Sat 09:00-17:00"},
        {"interleaved groups",
         [&](TSchedule& s) {
             days({1, 3, 5, 7}, nine, five)(s);
             days({2, 4, 6}, zero, zero)(s);
         },
         "Sun, Tue, Thu, Sat 09:00-17:00; Mon, Wed, Fri all day"},
        {"unticked day with times ignored",
         [&](TSchedule& s) {
             days({2, 3}, nine, five)(s);
             s.Days[4].start = nine;
             s.Days[4].end = five;
         },
         "Mon-Tue 09:00-17:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSchedule s;
        c.fill(s);
        EXPECT_EQ(s.ScheduleString(), c.text);
    }
}

// Both ends are inclusive to the millisecond, and an empty schedule matches any time.
TEST(ScheduleTest, TimeInScheduleAtBoundaries) {
    struct Case {
        const char* name;
        TSchedule schedule;
        QDateTime when;
        bool in;
    };
    TSchedule empty;
    TSchedule week = WorkWeek();
    TSchedule noon;
    Tick(noon, 3, QTime(12, 0), QTime(0, 0));
    TSchedule night;
    Tick(night, 3, QTime(22, 0), QTime(6, 0));
    TSchedule allDay;
    Tick(allDay, 1, QTime(7, 0), QTime(7, 0));
    Case cases[] = {
        {"empty, Sunday 03:00", empty, At(1, 3, 0), true},
        {"empty, Saturday 23:59", empty, At(7, 23, 59), true},
        {"Wed 12:00", week, At(4, 12, 0), true},
        {"Wed 17:00 exactly", week, At(4, 17, 0), true},
        {"Wed 17:00:00.001", week, At(4, 17, 0, 0, 1), false},
        {"Wed 17:01", week, At(4, 17, 1), false},
        {"Wed 09:00 exactly", week, At(4, 9, 0), true},
        {"Wed 08:59:59", week, At(4, 8, 59, 59), false},
        {"Mon 09:00", week, At(2, 9, 0), true},
        {"Fri 16:59", week, At(6, 16, 59), true},
        {"Sat 12:00", week, At(7, 12, 0), false},
        {"Sun 12:00", week, At(1, 12, 0), false},
        {"noon-midnight 23:59", noon, At(3, 23, 59, 59, 999), true},
        {"noon-midnight 12:00", noon, At(3, 12, 0), true},
        {"noon-midnight 11:59", noon, At(3, 11, 59, 59), false},
        {"noon-midnight next day 00:00", noon, At(4, 0, 0), false},
        {"22-06 at 23:00", night, At(3, 23, 0), false},
        {"22-06 at 05:00", night, At(3, 5, 0), false},
        {"22-06 next day 05:00", night, At(4, 5, 0), false},
        {"all day 00:00", allDay, At(1, 0, 0), true},
        {"all day 23:59", allDay, At(1, 23, 59), true},
        {"all day, other day", allDay, At(2, 12, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.schedule.TimeInSchedule(c.when), c.in);
    }
}

// Assign replaces all seven days, including the Saturday the target already had, and leaves the
// action's other fields alone.
TEST(ScheduleTest, AssignCopiesTheSevenDays) {
    TSchedule source = WorkWeek();
    Tick(source, 1, QTime(1, 2, 3), QTime(4, 5, 6));
    TAlertAction target;
    target.EmailAddr = "keep@example.com";
    target.WindowTimeout = 12;
    Tick(target.Schedule, 7, QTime(3, 0), QTime(4, 0));
    target.Schedule.Assign(source);
    for (int d = 1; d <= 7; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(target.Schedule.Days[d].check, source.Days[d].check);
        EXPECT_EQ(target.Schedule.Days[d].start, source.Days[d].start);
        EXPECT_EQ(target.Schedule.Days[d].end, source.Days[d].end);
    }
    EXPECT_EQ(target.EmailAddr, "keep@example.com");
    EXPECT_EQ(target.WindowTimeout, 12);
    // Sunday's group prints before Monday's because Sunday is the first day of the week.
    EXPECT_EQ(source.ScheduleString(), "Sun 01:02-04:05; Mon-Fri 09:00-17:00");
    // The copy is independent of its source.
    source.Days[2].check = false;
    // Changing the source afterwards does not reach the target, so the days are held by value.
    EXPECT_TRUE(target.Schedule.Days[2].check);
}

// The filter column gives "N cameras" for any count but one, the single name when there is one,
// "All Cameras" when the flag is set, and for ATMs "All ATMs", "Device " or "Group: " plus the
// stored text; non-ATM types show "n/a" as the schedule.
TEST(AlertActionDisplayTest, RowTexts) {
    struct Case {
        const char* name;
        std::function<void(TAlertAction&)> fill;
        std::vector<const char*> columns; // Type, Filter, Popup, Show Image, Show Ticket, E-mail, Schedule
    };
    Case cases[] = {
        {"three cameras",
         [](TAlertAction& a) {
             a.AlertType = TAlertType::alrtCamera;
             a.CameraList = {"a", "b", "c"};
         },
         {"Camera", "3 cameras", "", "", "", "", "n/a"}},
        {"no cameras",
         [](TAlertAction& a) { a.AlertType = TAlertType::alrtCamera; },
         {"Camera", "0 cameras", "", "", "", "", "n/a"}},
        {"one camera, images",
         [](TAlertAction& a) {
             a.AlertType = TAlertType::alrtCamera;
             a.CameraList = {"Lane 2 cam"};
             a.ShowImageFlag = true;
             a.ShowIndividualImage = true;
             a.ShowAllImages = true;
         },
         {"Camera", "Lane 2 cam", "", "X", "X", "", "n/a"}},
        {"images without the image flag",
         [](TAlertAction& a) {
             a.AlertType = TAlertType::alrtCamera;
             a.AllCameras = true;
             a.ShowIndividualImage = true;
             a.ShowAllImages = true;
         },
         {"Camera", "All Cameras", "", "", "", "", "n/a"}},
        {"ATM all",
         [](TAlertAction& a) {
             a.AlertType = TAlertType::alrtATM;
             a.DisplayPopup = true;
         },
         {"ATM", "All ATMs", "X", "", "", "", "n/a"}},
        {"ATM device, mail",
         [](TAlertAction& a) {
             a.AlertType = TAlertType::alrtATM;
             a.ATMFilter = TATMFilter::DevID;
             a.ATMorGroup = "12: Lobby kiosk";
             a.SendEmail = true;
             a.Schedule = WorkWeek();
         },
         {"ATM", "Device 12: Lobby kiosk", "", "", "", "X", "Mon-Fri 09:00-17:00"}},
        {"ATM group",
         [](TAlertAction& a) {
             a.AlertType = TAlertType::alrtATM;
             a.ATMFilter = TATMFilter::devGroup;
             a.ATMorGroup = "East";
             a.SendEmail = true;
         },
         {"ATM", "Group: East", "", "", "", "X", "Always"}},
        {"service",
         [](TAlertAction& a) {
             a.AlertType = TAlertType::alrtService;
             a.ATMorGroup = "stale";
         },
         {"Service", "", "", "", "", "", "n/a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAlertAction a;
        c.fill(a);
        // The row lives only for this iteration, and ListItem points at it just for the Display
        // call.
        QTreeWidgetItem row;
        row.setText(1, "old filter");
        a.ListItem = &row;
        a.Display();
        ASSERT_GE(row.columnCount(), 7);
        for (int col = 0; col < 7; ++col)
            EXPECT_EQ(row.text(col).toStdString(), c.columns[col]) << "column " << col;
    }
}

// With ListItem null Display must return without touching a row, while FilterText still builds its
// text from the action alone.
TEST(AlertActionDisplayTest, WithoutRowDoesNothing) {
    TAlertAction a;
    a.AlertType = TAlertType::alrtCamera;
    a.Display();
    EXPECT_EQ(a.FilterText(), "0 cameras");
}
