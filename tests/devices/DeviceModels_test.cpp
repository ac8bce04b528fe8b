// The model table as the device files register it. This program refers to no device class: every
// row here reaches it through the list of registering files alone, as in any program that links the
// device library.
#include "TestRoot.h"
#include "devices/DeviceModels.h"
#include "devices/Encoders.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Expected behaviour of a made device: its read road, its roles as rolesOf joins them, whether it
// answers tickets itself, and its exchange family. A row written with {} expects the defaults:
// None, no roles, false and an empty family.
struct Roads {
    TReadRoad read = TReadRoad::None;
    const char* roles = ""; // the roles the device takes, as rolesOf names them
    bool ticketsItself = false;
    const char* family = "";
};

// The roles a device takes, named in the order of their accessors. Each role is the device itself.
std::string rolesOf(TEncoder& device) {
    std::string names;
    // A null role is skipped, so a device with no roles yields the empty string. A non-null role
    // must be the device object itself, which is checked by casting it back to TEncoder and
    // comparing addresses.
    auto take = [&](const auto* role, const char* name) {
        if (!role)
            return;
        EXPECT_EQ(dynamic_cast<const TEncoder*>(role), &device) << name;
        // Names are joined with ", " in accessor order. A device taking the ID scanner and frame
        // camera roles would give "ID scanner, frame camera", whatever order its roles were
        // declared in.
        names += (names.empty() ? "" : ", ") + std::string(name);
    };
    take(device.AsDriverCardReader(), "driver card reader");
    take(device.AsAgentLicenceReader(), "agent licence reader");
    take(device.AsIdScanner(), "ID scanner");
    take(device.AsFingerprintScanner(), "fingerprint scanner");
    take(device.AsFrameCamera(), "frame camera");
    take(device.AsRelayLine(), "relay line");
    take(device.AsSignaturePad(), "signature pad");
    take(device.AsMessageSign(), "message sign");
    return names;
}

// The first eight fields are compared with the registered TDeviceModel for every row. roads is
// checked only when make is true, after the row's Make has built a device.
struct Row {
    int model;
    const char* name;
    bool offered;
    TModelBuild build;
    bool keyed;
    bool barcode;
    bool serialLine;
    // True when the row has a Make factory. It can be true while make is false, as for models 1
    // and 8, whose factories are not called here.
    bool hasClass;
    bool make; // made here: the driver-library reader and the sign reach for their devices when made
    Roads roads;
};

using B = TModelBuild;
using R = TReadRoad;

// Rows are in ascending model number, 0 through 13. The first test requires this list to equal the
// registration order exactly, so a new row must go in at its number.
const std::vector<Row> Expected = {
    {0, "Magtek MT-80", false, B::Service, true, false, false, false, false, {}},
    {1, "Magtek Intellistripe 380", true, B::Service, true, false, false, true, false, {}},
    {2, "Neuron CH-494", true, B::Service, true, false, true, true, true, {R::SerialCard}},
    {3, "Keyboard emulator (IDTech, etc.)", true, B::Desktop, false, false, false, true, true, {R::Card}},
    {4, "KiovaHub", true, B::Service, true, false, false, false, false, {}},
    {5,
     "Scanshell license/OCR capture",
     true,
     B::Desktop,
     false,
     false,
     false,
     true,
     true,
     {R::None, "ID scanner", false, "scanshell"}},
    {6,
     "E-Seek Magstripe/2D Barcode reader",
     true,
     B::Desktop,
     false,
     false,
     true,
     true,
     true,
     {R::None, "agent licence reader", false, "scanshell"}},
    {7,
     "Virtual Com Port (Relay)",
     true,
     B::Service,
     false,
     false,
     true,
     true,
     true,
     {R::None, "relay line"}},
    {8, "Adaptive Display", true, B::Service, false, false, true, true, false, {}},
    {9, "Adaptive Display (TCP)", true, B::Service, false, false, false, false, false, {}},
    {10,
     "None (Data is processed but no encoder)",
     true,
     B::DesktopWhenPrinting,
     true,
     true,
     false,
     true,
     true,
     {R::None, "", true}},
    {11,
     "Topaz Signature Pad",
     true,
     B::Desktop,
     false,
     false,
     false,
     true,
     true,
     {R::None, "signature pad"}},
    {12,
     "CrossMatch USB",
     true,
     B::Desktop,
     false,
     false,
     false,
     true,
     true,
     {R::None, "fingerprint scanner", false, "crossmatch"}},
    {13,
     "Video for Windows camera",
     true,
     B::Desktop,
     false,
     false,
     false,
     true,
     true,
     {R::None, "frame camera"}},
};

class DeviceModelTable : public ::testing::Test {
protected:
    TestRoot root;
    TSettingsStore settings;
    // root is declared before settings, so the private root exists before the store is constructed
    // and then opened on the settings database.
    void SetUp() override { settings.Open(Locations::SettingsDb()); }
};

} // namespace

TEST_F(DeviceModelTable, EveryModelIsRegisteredOnceInNumberOrder) {
    std::vector<int> numbers;
    for (const TDeviceModel* row : DeviceModels())
        numbers.push_back(static_cast<int>(row->Model));
    std::vector<int> expected;
    for (const Row& r : Expected)
        expected.push_back(r.model);
    EXPECT_EQ(numbers, expected);
    // Hypercom is 14, one past the last row, and -1 lies below the first. Neither number may be
    // found.
    EXPECT_EQ(FindDeviceModel(static_cast<int>(TZEVModel::Hypercom)), nullptr);
    EXPECT_EQ(FindDeviceModel(-1), nullptr);
}

TEST_F(DeviceModelTable, RowsHoldTheFlagsAndMakeDevicesOfTheirKind) {
    std::vector<std::string> traced;
    // Each made device gets the next section number: 1 for the first row with make set, 2 for the
    // next, and so on.
    int section = 0;
    for (const Row& r : Expected) {
        SCOPED_TRACE(r.model);
        const TDeviceModel* row = FindDeviceModel(r.model);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(std::string(row->Name), r.name);
        EXPECT_EQ(row->Offered, r.offered);
        EXPECT_EQ(row->Build, r.build);
        EXPECT_EQ(row->Keyed, r.keyed);
        EXPECT_EQ(row->Barcode, r.barcode);
        EXPECT_EQ(row->SerialLine, r.serialLine);
        EXPECT_EQ(row->Make != nullptr, r.hasClass);
        // Rows with make false stop after the flag checks, and their factories are never run here.
        if (!r.make)
            continue;

        // The first callback collects every trace message a factory writes into traced. The second
        // callback answers false to any call.
        const TDeviceSetup setup{settings, ++section, [&](const std::string& Msg) { traced.push_back(Msg); },
                                 [](const std::string&, const std::vector<std::string>&) { return false; }};
        std::unique_ptr<TEncoder> device = row->Make(setup);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->ReadRoad(), r.roads.read);
        EXPECT_EQ(rolesOf(*device), r.roads.roles);
        EXPECT_EQ(device->AnswersTicketsItself(), r.roads.ticketsItself);
        // ExchangeFamily is compared as text, so a row without a family expects the empty string.
        EXPECT_EQ(device->ExchangeFamily(), r.roads.family);
    }
    // A factory's trace goes where the program sends it.
    EXPECT_NE(std::find(traced.begin(), traced.end(), "Using timeout of 60"), traced.end());
}
