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

// The rows a command is found at, by their names.
std::vector<std::string> rowsOf(const std::string& Text) {
    std::vector<std::string> names;
    for (const THostCommand* row : FindHostCommands(ReadHostCommand(Text)))
        names.push_back(row->Name);
    return names;
}

TEST(HostCommands, EachCommandIsFoundAtItsRowsByOneLookup) {
    struct Case {
        std::string text;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"MAP", {"MAP"}},
        {"ENCODE PAYMENT_NBR=<1>AMOUNT=<2>", {"ENCODE"}},
        {"void payment_nbr=<1>", {"VOID"}},
        {"COMMAND=<DOWN>", {"COMMAND"}},
        {"command=<totals>", {"COMMAND"}},
        {"ADD1=<5>COMMAND=<ADDCASH>", {"COMMAND"}},
        // A pair's name is all the text before its value: here "HELLO COMMAND".
        {"HELLO COMMAND=<UP>", {}},
        {"ENCODE COMMAND=<UP>PAYMENT_NBR=<1>", {"ENCODE"}},
        {"ENCODE PAYMENT_NBR=<1>COMMAND=<UP>", {"COMMAND", "ENCODE"}},
        {"", {}},
        {"MA", {}},
        {"MAPS", {}},
        {"ENCODE2", {}},
        {"VOI", {}},
        {"READ", {}},
        {"GET", {}},
        {"TERMINATE", {}},
        {"COMMAND", {}},
        {"COMMANDS=<DOWN>", {}},
        {"COMMAND=<DOWN", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rowsOf(c.text), c.rows) << c.text;
}

TEST(HostCommands, ACommandIsReadOnce) {
    const THostCommandText C = ReadHostCommand("  encode payment_nbr=<1> amount=<2>  ");
    EXPECT_EQ(C.Text, "encode payment_nbr=<1> amount=<2>");
    EXPECT_EQ(C.Word, "ENCODE");
    EXPECT_EQ(C.PairNames, (std::vector<std::string>{"ENCODE PAYMENT_NBR", "AMOUNT"}));
}

} // namespace
