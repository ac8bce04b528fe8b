/*
 * Checks the model lookups by number against the registered rows, the desktop split by model and
 * print flag, and fixed enum ordinals. It also covers the base TEncoder behaviour and the
 * 25-character camera name limit. The device tests use TNullDev, whose encode succeeds at once and
 * keeps the tracks it is given. Two local subclasses are used as well: one built without a camera
 * link, and one overriding the getters that the public properties read through.
 */
#include "devices/DeviceModels.h"
#include "devices/Encoders.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// The lookups by number read the registered rows (whose facts DeviceModels_test checks); a number
// without a row has no name, is not offered and is not the desktop's.
TEST(ModelTable, LookupsByNumberReadTheRows) {
    // An empty table would let the loop pass without checking anything.
    ASSERT_FALSE(DeviceModels().empty());
    for (const TDeviceModel* row : DeviceModels()) {
        const int model = static_cast<int>(row->Model);
        EXPECT_EQ(FindDeviceModel(model), row) << model;
        EXPECT_EQ(DeviceModelNames(model), row->Name) << model;
        EXPECT_EQ(DeviceModelOffered(model), row->Offered) << model;
        // Any build other than Service counts as desktop here, so the DesktopWhenPrinting row
        // counts too.
        EXPECT_EQ(DesktopModels(model), row->Build != TModelBuild::Service) << model;
    }
    // 14 is the first number past the table. -1, the larger values and 1000 check the numbers
    // below and well beyond it.
    for (int model : {-1, 14, 15, 16, 20, 1000}) {
        ASSERT_EQ(FindDeviceModel(model), nullptr) << model;
        EXPECT_EQ(DeviceModelNames(model), "") << model;
        EXPECT_FALSE(DeviceModelOffered(model)) << model;
        EXPECT_FALSE(DesktopModels(model)) << model;
    }
}

TEST(ModelTable, BuildSplitByModelAndPrintFlag) {
    // Model 10 is the only DesktopWhenPrinting row, so it alone depends on the print flag. 3 and
    // 13 are Desktop, 1 and 0 are Service, and 20 and -3 have no row.
    EXPECT_TRUE(ServedByDesktop(10, true));
    EXPECT_FALSE(ServedByDesktop(10, false));
    for (bool print : {false, true}) {
        EXPECT_TRUE(ServedByDesktop(3, print));
        EXPECT_TRUE(ServedByDesktop(13, print));
        EXPECT_FALSE(ServedByDesktop(1, print));
        EXPECT_FALSE(ServedByDesktop(0, print));
        EXPECT_FALSE(ServedByDesktop(20, print));
        EXPECT_FALSE(ServedByDesktop(-3, print));
    }
}

TEST(ModelTable, EnumerationOrdinals) {
    EXPECT_EQ(static_cast<int>(TZEVModel::MT80), 0);
    EXPECT_EQ(static_cast<int>(TZEVModel::idtech), 3);
    EXPECT_EQ(static_cast<int>(TZEVModel::NullDev), 10);
    EXPECT_EQ(static_cast<int>(TZEVModel::VFWCamera), 13);
    EXPECT_EQ(static_cast<int>(TZEVModel::Hypercom), 14);
    EXPECT_EQ(static_cast<int>(TMCPEncodeResult::Failed), 2);
    EXPECT_EQ(static_cast<int>(TMcpLEDClr::Green), 2);
}

TEST(NullDev, EncodesAtOnceWithSuccessAndKeepsTrack2) {
    std::unique_ptr<TEncoder> dev = std::make_unique<TNullDev>();
    const std::string track = ";1111010055123496=09071246802302243261?";
    // Retries and the track are stored on the device and read back unchanged after the encode.
    dev->SetTrack2(track);
    dev->SetRetries(2);
    dev->EncodeTrack2();
    // The encode is over as soon as EncodeTrack2 returns, so no polling of Encoding() is needed.
    EXPECT_FALSE(dev->Encoding());
    EXPECT_EQ(dev->EncodeResult(), TMCPEncodeResult::Success);
    EXPECT_FALSE(dev->CardInserted());
    EXPECT_EQ(dev->Track2(), track);
    EXPECT_EQ(dev->Retries(), 2);

    dev->SetTrack1("%B1^X?");
    dev->SetTrack3(";3?");
    // Ejecting, reading and closing leave all three stored tracks as they were set.
    dev->EjectCard();
    dev->ReadTrack2();
    dev->CloseDevice();
    EXPECT_EQ(dev->Track1(), "%B1^X?");
    EXPECT_EQ(dev->Track2(), track);
    EXPECT_EQ(dev->Track3(), ";3?");
}

TEST(Encoder, StartsEmptyWithACameraLink) {
    TNullDev dev;
    ASSERT_NE(dev.ZkSettings, nullptr);
    EXPECT_EQ(dev.ZkSettings->CamName, "");
    EXPECT_FALSE(dev.ZkSettings->DoCapture);
    EXPECT_FALSE(dev.ZkSettings->DoLaunch);
    EXPECT_FALSE(dev.ZkSettings->Barcode);
    EXPECT_EQ(dev.Retries(), 0);
    EXPECT_EQ(dev.Timeout(), 0);
    EXPECT_EQ(dev.Track2(), "");
    EXPECT_EQ(dev.ATMDevID, 0);
    EXPECT_EQ(dev.ATMKey, "");
    EXPECT_FALSE(dev.PrintFlag);
    EXPECT_FALSE(dev.KeyRead);
    // Every other field starts at zero, empty or false, and RoundMethod starts at rmUp.
    EXPECT_EQ(dev.RoundMethod, rmUp);
    EXPECT_FALSE(dev.TraceProc);
    // TEncoder and TNullDev are neither copy-constructible nor copy-assignable. These are
    // compile-time traits reported through runtime expectations.
    EXPECT_FALSE(std::is_copy_constructible_v<TEncoder>);
    EXPECT_FALSE(std::is_copy_assignable_v<TNullDev>);
}

namespace {

// A device class built without a camera link, and one that reads its tracks from its own device.
class NoLinkDevice : public TEncoder {
public:
    // Passing NoCameraLink selects the TEncoder constructor that leaves ZkSettings null.
    NoLinkDevice() : TEncoder(NoCameraLink{}) {}
};

class OwnReader : public TEncoder {
public:
    // With these overrides, Track2(), Encoding() and EncodeResult() return the device's answers
    // instead of the stored values.
    std::string QueryTrack2() override { return "from device"; }
    bool CheckEncoding() override { return true; }
    TMCPEncodeResult GetEncodeResult() override { return TMCPEncodeResult::Waiting; }
};

} // namespace

TEST(Encoder, ClassWithoutCameraLinkHasNullSettings) {
    NoLinkDevice dev;
    EXPECT_EQ(dev.ZkSettings, nullptr);
    EXPECT_FALSE(dev.TraceProc);
    // Before any encode, the base result is Success.
    EXPECT_EQ(dev.EncodeResult(), TMCPEncodeResult::Success);
}

TEST(Encoder, PropertiesReadThroughTheConcreteGetters) {
    std::unique_ptr<TEncoder> dev = std::make_unique<OwnReader>();
    dev->SetTrack2("written");
    // The written value is ignored, because Track2() reads through QueryTrack2.
    EXPECT_EQ(dev->Track2(), "from device");
    EXPECT_TRUE(dev->Encoding());
    EXPECT_EQ(dev->EncodeResult(), TMCPEncodeResult::Waiting);
}

TEST(SnaporaSettings, CamNameIsCutTo25Characters) {
    TSnaporaSettings s;
    s.SetCamName("Lobby");
    EXPECT_EQ(s.CamName, "Lobby");
    s.SetCamName(std::string(25, 'c'));
    EXPECT_EQ(s.CamName, std::string(25, 'c'));
    // A longer name keeps its first 25 characters, and a name of exactly 25 is kept whole.
    s.SetCamName("Camera name that is far too long for the field");
    EXPECT_EQ(s.CamName, "Camera name that is far t");
}
