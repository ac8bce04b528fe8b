// The service stopped while its hosts pipeline: the real kiovahub with a ticket device that does not
// print, eight hosts each sending a long run of ENCODEs in one write, and SIGTERM once the replies
// flow. Whatever is still on its way to the hosts then (a reply queued for the event thread, a
// command's place still held) goes with the stop, and the program ends cleanly: exit code 0, its
// stop traced. A few stops in a row on each backend, since where the stop falls in the replies varies.
#include "CaseName.h"
#include "HostRequests.h"
#include "KioskSeeds.h"
#include "ProgramRun.h"
#include "ServiceRun.h"
#include "SiteBackend.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int Hosts = 8;
constexpr int EncodesPerHost = 300;
constexpr int Rounds = 5;

struct StopBackend {
    const char* name;
    bool postgres;
};
void PrintTo(const StopBackend& b, std::ostream* os) {
    *os << b.name;
}

class StopUnderLoad : public ::testing::TestWithParam<StopBackend> {};

} // namespace

TEST_P(StopUnderLoad, AStopWhileRepliesAreInFlightEndsTheProgramCleanly) {
    const SiteBackend site(GetParam().postgres);
    for (int round = 1; round <= Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestRoot root;
        const TestPort port = TestPort::ForListener();
        root.writeSeed(TicketDeviceSeed(port, site.Host(), false));
        ServiceRun hub(root.path());
        ASSERT_TRUE(WaitForFileText(root.at(kHubTrace), "Database open.", 60000)) << hub.err();

        std::vector<std::unique_ptr<QTcpSocket>> hosts;
        std::vector<QTcpSocket*> sockets;
        for (int h = 0; h < Hosts; ++h) {
            hosts.push_back(ConnectWhenListening(port));
            ASSERT_TRUE(hosts.back()) << hub.err();
            sockets.push_back(hosts.back().get());
        }
        // Tickets of their own for each round and host, each sent twice: the first ENCODE writes the
        // card and is answered from the database's turn, the repeat is handed back to the event
        // thread to be answered there.
        for (int h = 0; h < Hosts; ++h) {
            std::string run;
            for (int i = 0; i < EncodesPerHost / 2; ++i)
                run += EncodeOfToday(round * 100000 + h * 1000 + i) +
                       EncodeOfToday(round * 100000 + h * 1000 + i);
            SendText(*hosts[static_cast<std::size_t>(h)], run);
        }
        // The replies flow: each host has its first one, and the rest are on their way.
        for (const TLineArrival& first : ReceiveLineEach(sockets, 60000))
            ASSERT_GE(first.Ms, 0) << "a host had no reply: " << hub.err();

        hub.stop();
        ASSERT_TRUE(hub.waitForExit(60000)) << "the stop did not end the program";
        const std::string err = hub.err();
        EXPECT_EQ(hub.exitCode(), 0) << err;
        EXPECT_NE(err.find("kiovahub stopped."), std::string::npos) << err;
        const std::string trace = root.read(kHubTrace);
        EXPECT_NE(trace.find("Stop requested: SIGTERM"), std::string::npos);
        EXPECT_NE(trace.find("kiovahub stopped."), std::string::npos);
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StopUnderLoad,
                         ::testing::Values(StopBackend{"Embedded", false}, StopBackend{"PostgreSql", true}),
                         CaseName{});
