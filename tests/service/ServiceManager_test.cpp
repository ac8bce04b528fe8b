// TServiceManager against a stand-in systemctl: what it asks, how it reads the answers, and how it
// fails.
#include "EnvGuard.h"
#include "FakeSystemctl.h"
#include "TestRoot.h"
#include "service/control/ServiceManager.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// These texts are compared whole, so any change to TServiceManager's wording breaks the tests.
// State, EXEName and StartService all raise the StartService text when nothing is selected; only
// StopService has its own.
const std::string kNotSelectedStart = "TServiceManager.StartService: Service not selected";
const std::string kNotSelectedStop = "TServiceManager.StopService: Service not selected";
const std::string kQueryFailed = "TServiceManager.GetStatus: Error calling QueryServiceStatus.";

// Returns the what() of a std::runtime_error thrown by f, or the marker "(nothing raised)" when f
// returns, so a test checks the exact message in one EXPECT_EQ. Any other exception type passes
// through and fails the test.
template <class F> std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing raised)";
}

// The service manager controls the service only on the machine's own root, so these tests run there
// whatever KIOVAHUB_ROOT the suite was started with.
class ServiceManagerTest : public ::testing::Test {
protected:
    // Each test starts with LoadState answering "loaded", so SetServiceName selects the unit
    // unless a test answers otherwise.
    void SetUp() override { fake.answer("LoadState", "loaded\n"); }
    FakeSystemctl fake;
    const EnvGuard machineRoot{"KIOVAHUB_ROOT", std::nullopt};
};

} // namespace

TEST_F(ServiceManagerTest, SelectsTheServiceOnceAndAsksForItsUnit) {
    TServiceManager m;
    m.SetServiceName("svcKiovaHub");
    // Repeating the same name asks nothing: only one LoadState query is recorded for both calls.
    m.SetServiceName("svcKiovaHub");
    EXPECT_EQ(m.ServiceName(), "svcKiovaHub");
    EXPECT_THAT(fake.calls(), ElementsAre("show --property=LoadState --value svcKiovaHub.service"));

    // Another name closes the old selection and selects the new one.
    m.SetServiceName("other.service");
    // A bare name is queried with ".service" added, while a name already ending in ".service" goes
    // out unchanged.
    EXPECT_EQ(fake.calls().back(), "show --property=LoadState --value other.service");
    // Two calls in all: one for the first selection and one for the switch.
    EXPECT_EQ(fake.calls().size(), 2u);
}

TEST_F(ServiceManagerTest, StateFollowsTheUnitsActiveState) {
    struct Case {
        const char* active;
        // "reloading" counts as running and "failed" as stopped. A word the manager does not know,
        // or an empty answer, gives svcUnknown.
        TServiceState state;
    } cases[] = {
        {"active\n", svcRunning},          {"reloading\n", svcRunning},
        {"inactive\n", svcStopped},        {"failed\n", svcStopped},
        {"activating\n", svcStartPending}, {"deactivating\n", svcStopPending},
        {"maintenance\n", svcUnknown},     {"", svcUnknown},
    };
    TServiceManager m;
    m.SetServiceName("svcKiovaHub");
    for (const Case& c : cases) {
        fake.answer("ActiveState", c.active);
        EXPECT_EQ(m.State(), c.state) << c.active;
    }
    // Read anew at every call.
    EXPECT_EQ(fake.calls().back(), "show --property=ActiveState --value svcKiovaHub.service");
    // One LoadState query from the selection plus one ActiveState query per case: 1 + 8 = 9. A
    // cached state would show fewer.
    EXPECT_EQ(fake.calls().size(), 1u + std::size(cases));
}

TEST_F(ServiceManagerTest, EXENameIsTheProgramOfTheFirstExecStart) {
    TServiceManager m;
    m.SetServiceName("svcKiovaHub");
    struct Case {
        const char* shown;
        const char* program;
    } cases[] = {
        {"{ path=/opt/kiovahub/kiovahub ; argv[]=/opt/kiovahub/kiovahub ; ignore_errors=no ; "
         "start_time=[n/a] "
         "; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n",
         "/opt/kiovahub/kiovahub"},
        {"{ path=/srv/kiosk one/kiovahub ; argv[]=\"/srv/kiosk one/kiovahub\" -x ; ignore_errors=no }\n"
         "{ path=/bin/true ; argv[]=/bin/true ; ignore_errors=no }\n",
         "/srv/kiosk one/kiovahub"},
        {"", ""},
        {"\n", ""},
    };
    // EXEName takes the path= field of the first ExecStart record, even when the path holds a
    // space that argv quotes. The second record (/bin/true) is ignored, and an empty or blank
    // answer gives an empty name rather than an error.
    for (const Case& c : cases) {
        fake.answer("ExecStart", c.shown);
        EXPECT_EQ(m.EXEName(), c.program) << c.shown;
    }
    EXPECT_EQ(fake.calls().back(), "show --property=ExecStart --value svcKiovaHub.service");
}

TEST_F(ServiceManagerTest, StartAndStopAskWithoutWaitingAndIgnoreRefusals) {
    TServiceManager m;
    m.SetServiceName("svcKiovaHub");
    fake.fail("start", 5);
    fake.fail("stop", 1);
    EXPECT_NO_THROW(m.StartService());
    EXPECT_NO_THROW(m.StopService());
    auto calls = fake.calls();
    // calls[0] is the selection's LoadState query. Both start and stop go out with --no-block, and
    // their nonzero exits are not raised.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "start --no-block svcKiovaHub.service");
    EXPECT_EQ(calls[2], "stop --no-block svcKiovaHub.service");
}

TEST_F(ServiceManagerTest, AFailedQueryRaisesTheStatusError) {
    TServiceManager m;
    m.SetServiceName("svcKiovaHub");
    // With a nonzero exit code (third argument), the answer text is not used: both queries raise
    // kQueryFailed although "active" and a valid ExecStart were given.
    fake.answer("ActiveState", "active\n", 1);
    fake.answer("ExecStart", "{ path=/opt/kiovahub/kiovahub ; }\n", 3);
    EXPECT_EQ(errorOf([&] { m.State(); }), kQueryFailed);
    EXPECT_EQ(errorOf([&] { m.EXEName(); }), kQueryFailed);
}

TEST_F(ServiceManagerTest, NoServiceSelectedRaisesTheLiteralMessages) {
    // A unit systemd does not know, a query that fails while selecting, and a name that is no unit
    // name all leave nothing selected.
    struct Case {
        const char* name;
        const char* load;
        int rc;
    } cases[] = {{"svcKiovaHub", "not-found\n", 0}, {"svcKiovaHub", "loaded\n", 1}, {"svcKiovaHub", "", 0}};
    for (const Case& c : cases) {
        fake.answer("LoadState", c.load, c.rc);
        // A fresh manager is made per case. After a failed selection, each later call throws
        // without running systemctl, which is why only three calls are recorded.
        TServiceManager m;
        EXPECT_NO_THROW(m.SetServiceName(c.name));
        EXPECT_EQ(errorOf([&] { m.State(); }), kNotSelectedStart) << c.load << c.rc;
        EXPECT_EQ(errorOf([&] { m.EXEName(); }), kNotSelectedStart);
        EXPECT_EQ(errorOf([&] { m.StartService(); }), kNotSelectedStart);
        EXPECT_EQ(errorOf([&] { m.StopService(); }), kNotSelectedStop);
    }
    // Nothing was asked beyond the three selections.
    EXPECT_EQ(fake.calls().size(), 3u);
}

TEST_F(ServiceManagerTest, NamesThatCouldReadAsOptionsNeverReachSystemctl) {
    // Each of these names is turned away before any process starts. The selection leaves nothing
    // selected and EnableService returns false, so calls() stays empty.
    for (const char* name : {"--now", "-h", "a b", "x;reboot", "", ".service", "svc/../x"}) {
        TServiceManager m;
        m.SetServiceName(name);
        EXPECT_EQ(errorOf([&] { m.State(); }), kNotSelectedStart) << name;
        EXPECT_FALSE(m.EnableService(name)) << name;
    }
    EXPECT_THAT(fake.calls(), IsEmpty());
}

TEST_F(ServiceManagerTest, WithoutSystemctlNoServiceIsEverSelected) {
    TServiceManager::SetSystemctlPath(fake.path() + ".missing");
    TServiceManager m;
    m.SetServiceName("svcKiovaHub");
    EXPECT_EQ(errorOf([&] { m.State(); }), kNotSelectedStart);
    EXPECT_FALSE(m.EnableService("svcKiovaHub"));
    EXPECT_THAT(fake.calls(), IsEmpty());
}

TEST_F(ServiceManagerTest, EnableAndDisableWorkOnTheMachineRoot) {
    TestRoot root;
    TServiceManager m;
    // Enable and disable need no selected service; they pass the name directly. With a TestRoot
    // they carry --root=<root>.
    EXPECT_TRUE(m.EnableService("svcKiovaHub"));
    fake.fail("disable", 1);
    EXPECT_FALSE(m.DisableService("svcKiovaHub"));
    m.ReloadUnits(); // nothing to reload under another root
    EXPECT_THAT(fake.calls(), ElementsAre("--root=" + root.path() + " enable svcKiovaHub.service",
                                          "--root=" + root.path() + " disable svcKiovaHub.service"));
}

TEST_F(ServiceManagerTest, UnderAPrivateRootEveryCallNamesThatRoot) {
    TestRoot root;
    fake.answer("ActiveState", "active\n");
    fake.answer("ExecStart", "{ path=/srv/kiovahub ; argv[]=/srv/kiovahub ; ignore_errors=no }\n");
    TServiceManager m;
    m.SetServiceName("svcKiovaHub");
    EXPECT_EQ(m.State(), svcRunning);
    EXPECT_EQ(m.EXEName(), "/srv/kiovahub");
    m.StopService();
    m.StartService();
    EXPECT_TRUE(m.Refusal().empty());
    // rootCalls() shows a call without the root as "MACHINE: ...".
    EXPECT_THAT(fake.rootCalls(),
                ElementsAre("show --property=LoadState --value svcKiovaHub.service",
                            "show --property=ActiveState --value svcKiovaHub.service",
                            "show --property=ExecStart --value svcKiovaHub.service",
                            "stop --no-block svcKiovaHub.service", "start --no-block svcKiovaHub.service"));
}

// The real systemctl works on a private root's unit files only: asking about a running service there
// is refused, and the refusal says why instead of pretending the service is not installed.
TEST(ServiceManagerOnARealSystemctl, UnderAPrivateRootControlIsRefusedWithAClearMessage) {
    // Skipped unless systemctl is executable at one of these two paths.
    if (::access("/usr/bin/systemctl", X_OK) != 0 && ::access("/bin/systemctl", X_OK) != 0)
        GTEST_SKIP() << "no systemctl on this machine";
    TServiceManager::SetSystemctlPath("");
    TestRoot root;
    TServiceManager m;
    m.SetServiceName("svcKiovaHub");
    // The refusal is fixed at selection. Every later call throws exactly that text instead of the
    // not-selected message.
    const std::string refusal = m.Refusal();
    EXPECT_THAT(refusal,
                ::testing::HasSubstr("Service control is refused under KIOVAHUB_ROOT=" + root.path()));
    EXPECT_EQ(errorOf([&] { m.State(); }), refusal);
    EXPECT_EQ(errorOf([&] { m.EXEName(); }), refusal);
    EXPECT_EQ(errorOf([&] { m.StartService(); }), refusal);
    EXPECT_EQ(errorOf([&] { m.StopService(); }), refusal);
}
