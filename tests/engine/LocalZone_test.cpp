// The local time zone is read once and again only when its file changes, which the timer's check
// finds within about a second.
#include "TestRoot.h"
#include "engine/sitedb/LocalZone.h"
#include "support/TraceStuff.h"

#include <QDateTime>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

TEST(LocalZone, ReadOnceAndAgainWhenItsFileChanges) {
    TestRoot root;
    StartTrace(root.at("/trace.txt"), "");
    const std::string zone = root.at("/localtime");
    std::filesystem::copy_file("/usr/share/zoneinfo/UTC", zone);
    PinLocalZone(zone);
    EXPECT_EQ(QDateTime::currentDateTime().offsetFromUtc(), 0);

    // Another zone takes the file's place, as a technician's change of zone does.
    std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Tokyo", zone + ".new");
    std::filesystem::rename(zone + ".new", zone);
    // Conversions do not go back to the file on their own.
    EXPECT_EQ(QDateTime::currentDateTime().offsetFromUtc(), 0);

    bool changed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!changed && std::chrono::steady_clock::now() < until) {
        changed = CheckLocalZone();
        if (!changed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the timer's ticks
    }
    ASSERT_TRUE(changed);
    EXPECT_EQ(QDateTime::currentDateTime().offsetFromUtc(), 9 * 3600);
    EXPECT_FALSE(CheckLocalZone()) << "nothing changed since";
    EXPECT_NE(
        ReadWholeFile(root.at("/trace.txt")).find("The local time zone has changed; UTC offset now 32400 s."),
        std::string::npos);
}
