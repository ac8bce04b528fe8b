// The LED sign in the engine: its start-up and the road of a host's messages to the sign's line,
// which a pseudo-terminal plays.
#include "EngineFixture.h"
#include "RecordingConnection.h"
#include "SerialPeer.h"
#include "devices/Marquee_PRL.h"
#include "engine/Startup.h"
#include "engine/commands/CommandProcessor.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kSignCom = 11;

std::string textFrame(const std::string& text) {
    const std::string data = std::string("A\x1B"
                                         "0b") +
                             text;
    unsigned sum = 0x02u + 'A' + 0x03u;
    for (char c : data)
        sum += static_cast<unsigned char>(c);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", sum & 0xFFFFu);
    return std::string("\x01Z00\x02") + "A" + data + "\x03" + digits + "\x04";
}

const std::string kConfigFrame = std::string("\x01Z00\x02"
                                             "E$AAU0100FF00\x03"
                                             "02F2\x04");

} // namespace

class SignRoadTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        seed("");
        line = std::make_unique<SerialPeer>(kSignCom);
        auto sign = std::make_unique<TMarqueePRL>();
        sign->ComPort->SetPort(kSignCom);
        engine().DeviceList.push_back(std::move(sign));
        engine().PortList.emplace_back();
    }
    void TearDown() override {
        EngineFixture::TearDown();
        line.reset();
    }

    // The host's input; what the engine answered on the host's connection.
    std::string request(const std::string& input) {
        auto host = std::make_shared<RecordingConnection>();
        buffer.strData += input;
        ProcessInput(engine(), host, buffer, 0);
        settle(); // a reply would be written on the event thread
        return host->sent;
    }

    std::unique_ptr<SerialPeer> line;
    TInStr buffer;
};

TEST_F(SignRoadTest, HostMessageReachesTheLineAsTheSignsFrameWithNoReply) {
    EXPECT_EQ(request("MSG=<Hello>!"), "");
    const std::string want("\x01\x5A\x30\x30\x02\x41\x41\x1B\x30\x62"
                           "Hello"
                           "\x03"
                           "0328"
                           "\x04");
    EXPECT_EQ(textFrame("Hello"), want);
    EXPECT_EQ(line->read(want.size()), want);
    EXPECT_EQ(buffer.strData, "");
    EXPECT_TRUE(traced("Marquee: processing MSG=<Hello>\r\n"));
    EXPECT_TRUE(traced("Var count=1\r\n"));
    EXPECT_TRUE(traced("Sending Hello\r\n"));
    EXPECT_FALSE(traced("Processing on device")); // the general path is not taken
}

TEST_F(SignRoadTest, EachCommandShowsItsMsgPairsAndUnfinishedTextWaits) {
    EXPECT_EQ(request("MSG=<One>COLOR=<red>!ENCODE PAYMENT_NBR=<1>AMOUNT=<2>!msg=< Two >!MSG=<Thr"), "");
    const std::string want = textFrame("One") + textFrame("Two");
    EXPECT_EQ(line->read(want.size()), want);
    EXPECT_EQ(buffer.strData, "MSG=<Thr");
    EXPECT_TRUE(traced("Var count=2\r\n"));
    EXPECT_TRUE(traced("Marquee: processing ENCODE PAYMENT_NBR=<1>AMOUNT=<2>\r\n"));

    EXPECT_EQ(request("ee>!"), "");
    // The next bytes on the line are this frame: nothing came after the first two.
    EXPECT_EQ(line->read(textFrame("Three").size()), textFrame("Three"));
    EXPECT_EQ(buffer.strData, "");
}

// A repeated MSG in one command is one more text, shown after the one before as a next command's is.
TEST_F(SignRoadTest, RepeatedMsgPairsOfOneCommandAreEachShownInOrder) {
    EXPECT_EQ(request("MSG=<First>MSG=<Second>!"), "");
    const std::string want = textFrame("First") + textFrame("Second");
    EXPECT_EQ(line->read(want.size()), want);
    EXPECT_TRUE(traced("Var count=2\r\n"));
}

TEST_F(SignRoadTest, LineThatCannotOpenIsTracedAndTheNextCommandWaits) {
    line.reset(); // no COM link: the sign's line cannot open
    EXPECT_EQ(request("MSG=<Lost>!MSG=<Later>!"), "");
    EXPECT_TRUE(traced("Sending Lost\r\n"));
    EXPECT_TRUE(traced("Cannot open port '"));
    EXPECT_EQ(buffer.strData, "MSG=<Later>!");

    line = std::make_unique<SerialPeer>(kSignCom);
    EXPECT_EQ(request(""), "");
    EXPECT_EQ(line->read(textFrame("Later").size()), textFrame("Later"));
}

class SignStartupTest : public EngineFixture {};

TEST_F(SignStartupTest, StartUpConfiguresTheSignGreetsAndClears) {
    SerialPeer line(kSignCom);
    seed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=8\r\nNiceName=Sign\r\n"
         "[Port1]\r\nType=none\r\nEncPort=" +
         std::to_string(kSignCom) + "\r\nEncBaud=19200\r\nEncData=8\r\nEncParity=3\r\nEncStop=2\r\n");
    ASSERT_TRUE(Startup(engine(), true));
    ASSERT_EQ(engine().DeviceCount(), 1);
    auto* sign = dynamic_cast<TMarqueePRL*>(engine().Device(0));
    ASSERT_NE(sign, nullptr);
    EXPECT_EQ(sign->ZkSettings, nullptr);
    EXPECT_EQ(sign->ComPort->Port(), kSignCom);
    EXPECT_EQ(sign->ComPort->Baudrate(), 19200);
    EXPECT_EQ(sign->ComPort->ByteSize(), 8);
    EXPECT_EQ(sign->ComPort->Parity(), ptOdd);
    EXPECT_EQ(sign->ComPort->StopBits(), sbTwo);

    const std::string want = kConfigFrame + textFrame("kiovahub starting") + textFrame(" ");
    EXPECT_EQ(line.read(want.size()), want);
    const std::string log = trace();
    size_t model = log.find("Model is Marquee\r\n");
    size_t init = log.find("Initializing Marquee...\r\n");
    size_t start = log.find("Sending start message\r\n");
    ASSERT_NE(model, std::string::npos) << log;
    EXPECT_LT(model, init);
    EXPECT_LT(init, start);
    EXPECT_LT(start, log.find("Finished with Startup."));
    EXPECT_FALSE(traced("***Exception"));
}

// The greeting stays up while people read it, but the start waits for none of it: the start-up of
// five signs is over while every greeting is still up, and each is cleared afterwards, unless a text
// came first.
TEST_F(SignStartupTest, StartUpOfSeveralSignsWaitsForNoGreeting) {
    constexpr int signs = 5;
    std::vector<std::unique_ptr<SerialPeer>> lines;
    std::string ini = "[Settings]\r\nDevices=" + std::to_string(signs) + "\r\n";
    for (int i = 1; i <= signs; ++i) {
        lines.push_back(std::make_unique<SerialPeer>(kSignCom + i));
        ini += "[Device" + std::to_string(i) + "]\r\nModel=8\r\n[Port" + std::to_string(i) +
               "]\r\nType=none\r\nEncPort=" + std::to_string(kSignCom + i) +
               "\r\nEncData=8\r\nEncParity=0\r\n";
    }
    seed(ini);
    ASSERT_TRUE(Startup(engine(), true));
    ASSERT_EQ(engine().DeviceCount(), signs);
    for (int i = 0; i < signs; ++i) {
        auto* sign = dynamic_cast<TMarqueePRL*>(engine().Device(i));
        ASSERT_NE(sign, nullptr);
        EXPECT_TRUE(sign->GreetingUp) << i;
    }

    // A host's text on the first sign before its greeting is cleared stays.
    TInStr buffer;
    buffer.strData = "MSG=<Open>!";
    ProcessInput(engine(), nullptr, buffer, 0);

    const std::string greeted = kConfigFrame + textFrame("kiovahub starting");
    for (int i = 1; i < signs; ++i)
        EXPECT_EQ(lines[i]->read(greeted.size() + textFrame(" ").size()), greeted + textFrame(" ")) << i;
    // The first sign's time has passed before the others': a blank would come before the next text.
    buffer.strData = "MSG=<Next>!";
    ProcessInput(engine(), nullptr, buffer, 0);
    const std::string want = greeted + textFrame("Open") + textFrame("Next");
    EXPECT_EQ(lines[0]->read(want.size()), want);
}

// The line settings left at their defaults are the encoder-line defaults: 7 data bits, even parity.
TEST_F(SignStartupTest, SignWhoseLineCannotOpenKeepsItsPlaceAndShowsLaterTexts) {
    seed("[Settings]\r\nDevices=1\r\n[Device1]\r\nModel=8\r\n[Port1]\r\nType=none\r\nEncPort=" +
         std::to_string(kSignCom) + "\r\n");
    ASSERT_TRUE(Startup(engine(), true));
    EXPECT_TRUE(traced("***Exception: Cannot open port '"));
    EXPECT_FALSE(traced("Sending start message"));
    auto* sign = dynamic_cast<TMarqueePRL*>(engine().Device(0));
    ASSERT_NE(sign, nullptr);
    EXPECT_EQ(sign->ComPort->Baudrate(), 9600);
    EXPECT_EQ(sign->ComPort->ByteSize(), 7);
    EXPECT_EQ(sign->ComPort->Parity(), ptEven);
    EXPECT_EQ(sign->ComPort->StopBits(), sbOne);

    SerialPeer line(kSignCom);
    TInStr buffer;
    buffer.strData = "MSG=<Back>!";
    ProcessInput(engine(), nullptr, buffer, 0);
    EXPECT_EQ(line.read(textFrame("Back").size()), textFrame("Back"));
}

// A sign of a class of its own: the road is the sign's role, whatever device takes it.
namespace {

class RecordingSign : public TEncoder, public TMessageSign {
public:
    TMessageSign* AsMessageSign() override { return this; }
    void QuickText(const std::string& S) override { shown.push_back(S); }
    std::vector<std::string> shown;
};

} // namespace

class SignRoleTest : public EngineFixture {};

TEST_F(SignRoleTest, AnyDeviceThatTakesTheSignsRoleShowsTheMessages) {
    seed("");
    auto owned = std::make_unique<RecordingSign>();
    RecordingSign& sign = *owned;
    engine().DeviceList.push_back(std::move(owned));
    engine().PortList.emplace_back();

    auto host = std::make_shared<RecordingConnection>();
    TInStr buffer;
    buffer.strData = "MSG=<Hello>!MSG=<Two>COLOR=<red>!";
    ProcessInput(engine(), host, buffer, 0);
    PumpFor(50); // a reply would be written on the event thread

    EXPECT_EQ(sign.shown, (std::vector<std::string>{"Hello", "Two"}));
    EXPECT_EQ(host->sent, "");
    EXPECT_EQ(buffer.strData, "");
    EXPECT_TRUE(traced("Marquee: processing MSG=<Hello>\r\n"));
    EXPECT_FALSE(traced("Processing on device")); // the general path is not taken
}
