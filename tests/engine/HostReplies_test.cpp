// The bytes of each reply kind and the trace lines that go with them, the reading of a host's command
// and the table of host input it is looked up in.
#include "engine/commands/HostInput.h"
#include "engine/host/HostReplies.h"
#include "support/TovyText.h"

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

// The command rows a command is found at, by their names.
std::vector<std::string> rowsOf(const std::string& Text) {
    const THostCommand C = ReadHostCommand(Text);
    std::vector<std::string> names;
    for (const THostInputRow& row : HostInputRows())
        if (CommandFoundAt(row, C))
            names.push_back(row.Name);
    return names;
}

TEST(HostInput, EachCommandIsFoundAtItsRowsByOneLookup) {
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

// The input is looked at in the order the rows stand: the whole input, a track, a read request, the
// commands (their rows together), an image request.
TEST(HostInput, TheRowsStandInTheOrderTheInputIsLookedAt) {
    std::vector<THostInputKind> kinds;
    for (const THostInputRow& row : HostInputRows()) {
        const THostInputKind kind = row.Kind == THostInputKind::Pair ? THostInputKind::Word : row.Kind;
        if (kinds.empty() || kinds.back() != kind)
            kinds.push_back(kind);
    }
    EXPECT_EQ(kinds, (std::vector<THostInputKind>{THostInputKind::WholeInput, THostInputKind::Track,
                                                  THostInputKind::ReadRequest, THostInputKind::Word,
                                                  THostInputKind::ImageRequest}));
}

using TNames = std::vector<std::string>;

TNames namesOf(const THostPairs& Pairs) {
    TNames names;
    for (const auto& pair : Pairs.List)
        names.push_back(pair.first);
    return names;
}

TEST(HostCommand, ACommandIsReadOnce) {
    const THostCommand C = ReadHostCommand("  encode payment_nbr=< 1\x01> amount=<2>amount=<3>  ");
    EXPECT_EQ(C.Text, "encode payment_nbr=< 1\x01> amount=<2>amount=<3>");
    EXPECT_EQ(C.Word, "ENCODE");
    // As the coin dispenser reads it: the word is part of the first pair's name.
    EXPECT_EQ(namesOf(C.Pairs), (TNames{"ENCODE PAYMENT_NBR", "AMOUNT", "AMOUNT"}));
    EXPECT_EQ(C.Pairs.Find("PAYMENT_NBR"), nullptr);
    // A repeated pair: the last one stands.
    EXPECT_EQ(C.Pairs.Value("AMOUNT"), "3");
    EXPECT_EQ(C.Arguments().Value("PAYMENT_NBR"), "1");
}

// The pairs after the word are those a parse of the text after the word's blank would give.
TEST(HostCommand, ArgumentsAreThePairsAfterTheWord) {
    struct Case {
        std::string text;
        TNames names;
    };
    const std::vector<Case> cases = {
        {"ENCODE PAYMENT_NBR=<1>AMOUNT=<2>", {"PAYMENT_NBR", "AMOUNT"}},
        {"MAP   TICKET_NBR=<5>", {"TICKET_NBR"}},
        {"ENCODE \x01PAYMENT_NBR=<1>", {"PAYMENT_NBR"}},
        {"ENCODE =X<5>", {"X"}},
        {"ENCODE <5>", {""}},
        {"ENCODE COMMAND=<UP>PAYMENT_NBR=<1>", {"COMMAND", "PAYMENT_NBR"}},
        {"ENCODE", {}},
        {"VOID AMOUNT=<1", {}},
    };
    for (const Case& c : cases) {
        const THostCommand C = ReadHostCommand(c.text);
        EXPECT_EQ(namesOf(C.Arguments()), c.names) << c.text;
        const std::size_t blank = C.Text.find(' ');
        EXPECT_EQ(namesOf(C.Arguments()),
                  namesOf({TagPairs(blank == std::string::npos ? "" : C.Text.substr(blank))}))
            << c.text;
    }
}

} // namespace
