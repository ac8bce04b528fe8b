// The bytes of each reply kind and the trace lines that go with them, and the lookup of the host's
// command words.
#include "engine/commands/HostCommands.h"
#include "engine/host/HostReplies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TReplyCase {
    const char* Name;
    std::string Built;
    std::string Bytes;
};

TEST(HostReplies, EachKindHasTheBytesTheHostExpects) {
    const std::vector<TReplyCase> cases = {
        {"failed", FailedReply(), "FAILED\r\n"},
        {"failed with reason", FailedReply("Cannot encode 0 amount."), "FAILED Cannot encode 0 amount.\r\n"},
        {"key unread", KeyUnreadReply(), "FAILED Could not read key from DB."},
        {"success", SuccessReply(), "SUCCESS\r\n"},
        {"success with barcode", SuccessReply("1234567890"), "SUCCESS 1234567890\r\n"},
        {"duplicate", DuplicateReply("1234567890"), "DUPLICATE 1234567890\r\n"},
        {"rejected", RejectedReply(), "REJECTED\r\n"},
        {"partial pay", PartialPayReply("2.50", "10.00"), "PARTIALPAY 2.50 of 10.00\r\n"},
        {"word", WordReply(HostReply::Duplicate), "DUPLICATE\r\n"},
        {"read end", ReadEndReply(), "EOF\r\n"},
        {"image end", ImageEndReply(), "EOF!"},
    };
    for (const TReplyCase& c : cases)
        EXPECT_EQ(c.Built, c.Bytes) << c.Name;
}

TEST(HostReplies, TraceLinesShowTheReplyWithoutItsLineEndAndOnlyABarcodeExcerpt) {
    EXPECT_EQ(SendingLine(FailedReply("Duplicate receipt detected.")),
              "Sending FAILED Duplicate receipt detected.");
    EXPECT_EQ(SendingBarcodeLine(HostReply::Success, SuccessReply("1234567890")), "Sending SUCCESS 12345...");
    EXPECT_EQ(SendingBarcodeLine(HostReply::Duplicate, DuplicateReply("1234567890")),
              "Sending DUPLICATE 12345...");
}

TEST(HostCommands, OnlyWholeKnownWordsAreFound) {
    for (const char* word : {"MAP", "ENCODE", "VOID"}) {
        const THostCommand* found = FindHostCommand(word);
        ASSERT_NE(found, nullptr) << word;
        EXPECT_STREQ(found->Word, word);
    }
    for (const char* word : {"", "MA", "MAPS", "ENCODE2", "VOI", "map", "READ", "GET", "TERMINATE"})
        EXPECT_EQ(FindHostCommand(word), nullptr) << word;
}

} // namespace
