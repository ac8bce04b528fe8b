/*
 * Tests the Snapora link's message text and its sending. Amounts and receipt numbers are checked
 * as pure functions. Each send is checked on a loopback listener that reads one connection until
 * the sender closes it and returns the raw bytes. Each fixture test starts its own trace in SetUp
 * and, in TearDown, expects every sender to have ended, so no send carries over into the next
 * test. A refusal is checked three ways: the send's false result, the trace text, and no
 * connection reaching the listener.
 */
#include "LoopbackSocket.h"
#include "TestRoot.h"
#include "fetch/SnaporaLink.h"
#include "support/Locations.h"
#include "support/SlaveSender.h"
#include "support/TovyTicket.h"
#include "support/TraceStuff.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int RequestWaitMs = 20000; // generous bound; tests normally finish in milliseconds

// The camera server's side: a loopback listener on a free port.
class RequestListener {
public:
    // ListenOnLoopback fills port with the listening port, and the tests pass that port to every
    // send.
    RequestListener() { fd = ListenOnLoopback(8, port); }
    ~RequestListener() { ::close(fd); }

    // The bytes of the next request, read until the sender closes; "<none>" when nobody connected.
    std::string NextRequest() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, RequestWaitMs) <= 0)
            return "<none>";
        // Only one connection is accepted, so each call consumes exactly one send and tests pair
        // each send with one call.
        int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0)
            return "<none>";
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd c{cfd, POLLIN, 0};
            if (::poll(&c, 1, RequestWaitMs) <= 0) {
                // A sender that never closes is marked in the text, so the comparison fails
                // instead of the test waiting forever.
                got += "<still open>";
                break;
            }
            ssize_t n = ::read(cfd, buf, sizeof buf);
            // A read of zero means the sender closed, which ends the request.
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(cfd);
        return got;
    }

    // True when nobody has connected (after every sender has ended).
    bool NoRequest() {
        EXPECT_TRUE(TSlaveSender::WaitForAll(RequestWaitMs));
        pollfd p{fd, POLLIN, 0};
        // Polling with no wait is done only after the senders have ended, so a late connection
        // cannot be missed.
        return ::poll(&p, 1, 0) == 0;
    }

    int port = 0;

private:
    int fd = -1;
};

class SnaporaLinkTest : public ::testing::Test {
protected:
    void SetUp() override { StartTrace(Locations::TraceFile("Snapora.txt"), ""); }
    void TearDown() override { EXPECT_TRUE(TSlaveSender::WaitForAll(RequestWaitMs)); }
    std::string Trace() { return ReadWholeFile(TraceFileName()); }
    bool Traced(const std::string& s) { return Trace().find(s) != std::string::npos; }

    TestRoot root;
    RequestListener server;
    const std::string addr = "127.0.0.1";
};

TEST(SnaporaFormat, AmountWithoutTrailingZeros) {
    struct Case {
        TMoney amount;
        const char* text;
    } cases[] = {
        {125000, "12.5"}, {120000, "12"}, {123400, "12.34"},   {123456, "12.3456"},        {1, "0.0001"},
        {0, "0"},         {-50000, "-5"}, {-12345, "-1.2345"}, {999999990000, "99999999"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatSnaporaAmount(c.amount), c.text) << c.amount;
    // The most negative amount still prints all of its digits with four decimals.
    EXPECT_EQ(FormatSnaporaAmount(INT64_MIN), "-922337203685477.5808");
}

TEST(SnaporaFormat, ReceiptNumbers) {
    std::string code;
    EncodeTicketTrack2("98001234", "1234567890123456", 125000, QDateTime(QDate(2024, 3, 5), QTime(14, 30)),
                       code);
    // The receipt is "001234", the last six digits of the "98001234" that was encoded.
    EXPECT_EQ(SnaporaReceiptFromTrack(code), "001234");
    EXPECT_EQ(SnaporaReceiptFromTrack(code.substr(1)), "001234"); // without its start sentinel
    EXPECT_EQ(SnaporaReceiptFromTrack(";111101"), "");

    // The number is padded to six digits with leading zeros, then "0000" is appended: "42" gives
    // "000042" + "0000", and "12345678" keeps "345678".
    EXPECT_EQ(SnaporaSecureReceipt("42"), "0000420000");
    EXPECT_EQ(SnaporaSecureReceipt("12345678"), "3456780000");
    EXPECT_EQ(SnaporaSecureReceipt(""), "0000000000");
}

TEST_F(SnaporaLinkTest, CaptureOnEncode) {
    ASSERT_TRUE(SendSnaporaCapture(addr, server.port, "Lane 1", "001234", 125000));
    // Each field's value sits in angle brackets, and "!" ends the message.
    EXPECT_EQ(server.NextRequest(), "capture camera_name=<Lane 1>receipt_nbr=<001234>amount=<12.5>!");
    ASSERT_TRUE(SendSnaporaCapture(addr, server.port, "cam2", "0000420000", 120000));
    EXPECT_EQ(server.NextRequest(), "capture camera_name=<cam2>receipt_nbr=<0000420000>amount=<12>!");
    EXPECT_TRUE(Traced("Sending capture message to Snapora."));
}

TEST_F(SnaporaLinkTest, CaptureOnUnverifiedTrack) {
    ASSERT_TRUE(
        SendSnaporaTrackCapture(addr, server.port, "Lane 1", "1111010012349876=14301234567890123456"));
    // A capture from a track has no amount field, and its receipt number comes from the track.
    EXPECT_EQ(server.NextRequest(), "capture camera_name=<Lane 1>receipt_nbr=<001234>!");
}

TEST_F(SnaporaLinkTest, MapForwardedTrimmed) {
    ASSERT_TRUE(ForwardSnaporaMap(addr, server.port, " \tMAP ticket_nbr=<123456> location={a<b>}\r\n"));
    // Leading blanks and the trailing CR LF are trimmed, "!" is appended, and the brackets and
    // braces inside are passed through unchanged.
    EXPECT_EQ(server.NextRequest(), "MAP ticket_nbr=<123456> location={a<b>}!");
    EXPECT_TRUE(Traced("Calling snapora with MAP ticket_nbr=<123456> location={a<b>}!"));
}

TEST_F(SnaporaLinkTest, MissingConfigSendsNothing) {
    struct Case {
        std::string addr;
        int port;
        std::string cam;
    } cases[] = {
        {"", server.port, "Lane 1"},
        {addr, 0, "Lane 1"},
        {addr, -3333, "Lane 1"},
        {addr, server.port, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case traces to its own file, so the Traced checks see only that case.
        StartTrace(Locations::TraceFile("Missing" + std::to_string(++n) + ".txt"), "");
        EXPECT_FALSE(SendSnaporaCapture(c.addr, c.port, c.cam, "001234", 10000));
        EXPECT_TRUE(Traced("No Snapora capture due to missing config params.")) << c.addr << c.port << c.cam;
        EXPECT_FALSE(Traced("Sending capture message"));
        EXPECT_FALSE(SendSnaporaTrackCapture(c.addr, c.port, c.cam, "1111010012349876=1430"));
        EXPECT_TRUE(server.NoRequest());
    }
}

TEST_F(SnaporaLinkTest, RefusedValuesAreNotSent) {
    // These characters delimit the message; the last case would end one capture and start a
    // second.
    for (const char* cam : {"Lane<1>", "a>b", "x{y", "z}", "cam!capture camera_name=<other"}) {
        EXPECT_FALSE(SendSnaporaCapture(addr, server.port, cam, "001234", 10000)) << cam;
        EXPECT_FALSE(SendSnaporaTrackCapture(addr, server.port, cam, "1111010012349876=1430")) << cam;
    }
    EXPECT_TRUE(Traced("camera name refused"));
    // A receipt number must be non-empty and contain digits only.
    for (const char* receipt : {"", "00123a", "12 456", "<1>", "1!", "-12"}) {
        EXPECT_FALSE(SendSnaporaCapture(addr, server.port, "Lane 1", receipt, 10000)) << receipt;
    }
    EXPECT_TRUE(Traced("receipt number refused"));

    // Track data is refused without being traced.
    const std::string track = "111101Q7>!zZ9876=1430";
    EXPECT_FALSE(SendSnaporaTrackCapture(addr, server.port, "Lane 1", track));
    EXPECT_FALSE(SendSnaporaTrackCapture(addr, server.port, "Lane 1", "11110")); // too short
    // The refused track's characters must not appear anywhere in the trace.
    EXPECT_EQ(Trace().find("Q7>!zZ"), std::string::npos);

    // A MAP that contains "!" followed by a second command is refused as a whole.
    EXPECT_FALSE(ForwardSnaporaMap(addr, server.port, "MAP ticket_nbr=<1>!capture camera_name=<x>"));
    EXPECT_TRUE(server.NoRequest());
}

} // namespace
