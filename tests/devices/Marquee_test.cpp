// The LED sign's frames on a pseudo-terminal that plays the sign.
#include "SerialPeer.h"
#include "TestRoot.h"
#include "devices/Marquee_PRL.h"
#include "support/TraceStuff.h"

#include <cstdio>

namespace {

constexpr int kSignCom = 5;

// The frame the sign expects, built independently of the device code.
std::string signFrame(char command, const std::string& data) {
    unsigned sum = 0x02u + static_cast<unsigned char>(command) + 0x03u;
    for (char c : data)
        sum += static_cast<unsigned char>(c);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", sum & 0xFFFFu);
    return std::string("\x01Z00\x02") + command + data + "\x03" + digits + "\x04";
}

std::string textFrame(const std::string& text) {
    return signFrame('A', std::string("A\x1B"
                                      "0b") +
                              text);
}

class MarqueeTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTrace(Locations::TraceFile("sign.txt"), "");
        sign.ComPort->SetPort(kSignCom);
    }

    TestRoot root;
    SerialPeer line{kSignCom};
    TMarqueePRL sign;
};

} // namespace

TEST(MarqueeObject, LineDefaultsAndNoCameraLinkOrCardWork) {
    TMarqueePRL sign;
    EXPECT_EQ(sign.ComPort->Baudrate(), 9600);
    EXPECT_EQ(sign.ComPort->Parity(), ptNone);
    EXPECT_EQ(sign.ComPort->ByteSize(), 8);
    EXPECT_EQ(sign.ComPort->StopBits(), sbOne);
    EXPECT_FALSE(sign.ComPort->Open());
    EXPECT_EQ(sign.ZkSettings, nullptr);
    sign.SetTrack2(";123?");
    sign.EncodeTrack2();
    sign.ReadTrack2();
    EXPECT_FALSE(sign.Encoding());
    EXPECT_EQ(sign.EncodeResult(), TMCPEncodeResult::Success);
    EXPECT_EQ(sign.Track2(), ";123?");
    EXPECT_FALSE(sign.ComPort->Open());
}

TEST_F(MarqueeTest, ConfigurationFrameByteForByte) {
    sign.SendConfig();
    const std::string want =
        std::string("\x01\x5A\x30\x30\x02\x45") + "$AAU0100FF00" + "\x03" + "02F2" + "\x04";
    EXPECT_EQ(line.read(want.size()), want);
    EXPECT_EQ(signFrame('E', "$AAU0100FF00"), want);
    EXPECT_TRUE(sign.ComPort->Open());
}

TEST_F(MarqueeTest, TextFramesAndTheirChecksums) {
    struct Case {
        std::string text;
        std::string digits; // the expected checksum digits
    };
    // 0x0134 for the prefix alone; "Hello" adds 0x01F4; the longest text file A holds, 253 bytes of
    // 0xFF, adds 0xFC03.
    const Case cases[] = {
        {"", "0134"},
        {"Hello", "0328"},
        {std::string(253, '\xFF'), "FD37"},
    };
    for (const Case& c : cases) {
        sign.QuickText(c.text);
        const std::string got = line.read(textFrame(c.text).size());
        EXPECT_EQ(got, textFrame(c.text)) << c.text.size();
        EXPECT_EQ(got.substr(got.size() - 5, 4), c.digits) << c.text.size();
    }
}

TEST_F(MarqueeTest, ChecksumPastFFFFKeepsItsLow16Bits) {
    // 0x41 + 5 + 300 * 0xFF = 0x12B1A.
    sign.MyHdr.CmdCode = 'A';
    const std::string data(300, '\xFF');
    sign.SendFrame(data);
    const std::string got = line.read(signFrame('A', data).size());
    EXPECT_EQ(got, signFrame('A', data));
    EXPECT_EQ(got.substr(got.size() - 5, 4), "2B1A");
}

TEST_F(MarqueeTest, SecondFrameReusesTheOpenLine) {
    sign.QuickText("one");
    EXPECT_EQ(line.read(textFrame("one").size()), textFrame("one"));
    // With the COM link gone a new open would fail: the second frame must go out on the open line.
    std::filesystem::remove(root.at("/dev/kiovahub/COM5"));
    EXPECT_NO_THROW(sign.QuickText("two"));
    EXPECT_EQ(line.read(textFrame("two").size()), textFrame("two"));
}

// Control bytes would end the frame early and let a text carry a command of its own.
TEST_F(MarqueeTest, ControlBytesInTheTextNeverReachTheLine) {
    sign.QuickText("Hi\x03"
                   "0000\x04\x01Z00\x02"
                   "E$AAU9999FF00\x03"
                   "0000\x04\x7F!");
    const std::string want = textFrame("Hi0000Z00E$AAU9999FF000000!");
    EXPECT_EQ(line.read(want.size()), want);
    EXPECT_EQ(line.readFor(100), "");
}

TEST_F(MarqueeTest, TextLongerThanTheFileIsCut) {
    const std::string text(400, 'x');
    sign.QuickText(text);
    const std::string want = textFrame(std::string(TMarqueePRL::MaxText, 'x'));
    EXPECT_EQ(line.read(want.size() + 10, 1000), want);
    EXPECT_NE(root.read("/var/log/kiovahub/sign.txt").find("text of 400 characters cut to 253."),
              std::string::npos);
}

TEST_F(MarqueeTest, LineThatCannotOpenRaisesTheOpenError) {
    sign.ComPort->SetPort(kSignCom + 40);
    try {
        sign.QuickText("x");
        FAIL() << "a missing line opened";
    } catch (const ECiaComPort& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open port '", 0), 0u) << e.what();
    }
    EXPECT_FALSE(sign.ComPort->Open());
    sign.ComPort->SetPort(kSignCom);
    sign.QuickText("x");
    EXPECT_EQ(line.read(textFrame("x").size()), textFrame("x"));
}
