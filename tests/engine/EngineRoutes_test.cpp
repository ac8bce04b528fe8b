// An engine state that was handed no routes refuses every request instead of leaving a host waiting.
#include "EngineFixture.h"
#include "RecordingConnection.h"
#include "devices/Encoders.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"

#include <gtest/gtest.h>

// The fixture's engine state, with its given routes dropped before each test of this suite.
class NoRoutesTest : public EngineFixture {
protected:
    void SetUp() override {
        // This reset comes before seed(), so the engine state has no routes by the time the test
        // asks it for them.
        engine().GivenRoutes.reset(); // no routes handed in
        seed("");
    }
};

TEST_F(NoRoutesTest, EveryRequestIsRefusedAndNothingStarts) {
    TNullDev device;
    const QDateTime now = QDateTime::currentDateTime();
    TEngineRoutes& routes = engine().Routes();
    // Gives each request a fresh recording host and returns what that host was sent, so each reply
    // is checked on its own.
    const auto failed = [](auto&& request) {
        auto host = std::make_shared<RecordingConnection>();
        request(host);
        return host->sent;
    };
    EXPECT_EQ(failed([&](auto h) { routes.KvEncode(device, "4711", h, 1234, now); }), "FAILED\r\n");
    EXPECT_EQ(failed([&](auto h) { routes.VoidTicket(device, "4711", 1234, now, h); }), "FAILED\r\n");
    // These two routes must return 0 and still send FAILED to the host.
    EXPECT_EQ(
        failed([&](auto h) { EXPECT_EQ(routes.StartCardWriter(device, ";1=2?", h, false, nullptr), 0u); }),
        "FAILED\r\n");
    EXPECT_EQ(failed([&](auto h) { EXPECT_EQ(routes.StartLicRead(device, h, 0), 0u); }), "FAILED\r\n");
    EXPECT_EQ(failed([&](auto h) { routes.StartLicScan(device, h); }), "FAILED\r\n");
    EXPECT_EQ(failed([&](auto h) { routes.StartCrossmatch(device, h); }), "FAILED\r\n");
    // These two take no host, so refusal shows only in their results: false and 0.
    EXPECT_FALSE(routes.StartProgram("/bin/true", {}));
    EXPECT_EQ(routes.StartAgent("/bin/true", {}), 0);
    EXPECT_TRUE(traced("Encoding is not available in this build; sending FAILED.")) << trace();
}
