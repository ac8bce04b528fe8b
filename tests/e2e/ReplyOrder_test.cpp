// Replies come back in command order whatever the timing: a seeded random mix of ticket commands is
// sent to the real kiovahub all at once (in one write, in random pieces, on several connections side
// by side) and its replies are compared, one by one, with those of the same commands sent one at a
// time to a fresh engine. On the embedded database and on a PostgreSQL server.
//
// KIOVAHUB_ORDER_COMMANDS sets how many commands each mix holds (default 240) and
// KIOVAHUB_ORDER_SEED the first seed; the seed is printed with every difference.
#include "../service/ServiceRun.h"
#include "KioskSeeds.h"
#include "ProgramRun.h"
#include "SiteBackend.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "TraceFiles.h"

#include <QDate>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int ReplyWaitMs = 60000;

struct Command {
    std::string Text;
    bool Answered = true; // MAP and unknown words get no reply
};
using Commands = std::vector<Command>;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string day(int daysBack) {
    return QDate::currentDate().addDays(-daysBack).toString("yyyy-MM-dd").toStdString();
}

// Ticket numbers of one connection come from a range of their own, so that connections never touch
// each other's tickets and each connection's replies depend on its own commands alone.
Commands makeMix(std::mt19937& rng, int count, int range) {
    struct Ticket {
        std::string Number, Amount, Date;
    };
    std::vector<Ticket> encoded;
    int next = 0;
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto fresh = [&](const std::string& date) {
        Ticket t{std::to_string(range * 100000 + 10000 + next++),
                 std::to_string(1 + pick(40)) + "." + std::to_string(10 + pick(90)), date};
        return t;
    };
    auto encode = [](const Ticket& t) {
        return "ENCODE PAYMENT_NBR=<" + t.Number + ">AMOUNT=<" + t.Amount + ">DATE=<" + t.Date + ">!";
    };
    auto voidOf = [](const Ticket& t) {
        return "VOID PAYMENT_NBR=<" + t.Number + ">AMOUNT=<" + t.Amount + ">DATE=<" + t.Date + ">!";
    };
    Commands mix;
    const std::string today = day(0);
    while (static_cast<int>(mix.size()) < count) {
        const bool have = !encoded.empty();
        const Ticket known =
            have ? encoded[static_cast<size_t>(pick(static_cast<int>(encoded.size())))] : fresh(today);
        switch (pick(14)) {
        case 0:
        case 1: { // a new ticket
            Ticket t = fresh(today);
            encoded.push_back(t);
            mix.push_back({encode(t)});
            break;
        }
        case 2: // the same ticket again
            mix.push_back({encode(known)});
            break;
        case 3: { // the same ticket number with another amount
            Ticket t = known;
            t.Amount = "7" + t.Amount;
            mix.push_back({encode(t)});
            break;
        }
        case 4: { // an old date
            Ticket t = fresh(day(40));
            encoded.push_back(t);
            mix.push_back({encode(t)});
            break;
        }
        case 5:
            mix.push_back({"ENCODE PAYMENT_NBR=<" + known.Number + ">AMOUNT=<abc>DATE=<" + today + ">!"});
            break;
        case 6:
            mix.push_back({"ENCODE PAYMENT_NBR=<" + known.Number + ">AMOUNT=<0.00>DATE=<" + today + ">!"});
            break;
        case 7:
            mix.push_back({"ENCODE PAYMENT_NBR=<" + known.Number + ">AMOUNT=<1.00>DATE=<2026-13-45>!"});
            break;
        case 8:
            mix.push_back({"ENCODE PAYMENT_NBR=<12\xc3\xa9"
                           "4>AMOUNT=<2.00>DATE=<" +
                           today + ">!"});
            break;
        case 9: // a ticket that was never encoded
            mix.push_back({voidOf(fresh(today))});
            break;
        case 10:
        case 11: // a known ticket, voided once or again
            mix.push_back({voidOf(known)});
            break;
        case 12:
            mix.push_back({"MAP TICKET_NBR=<" + known.Number + ">CAMERA=<1>!", false});
            break;
        default:
            mix.push_back({"HELLO PAYMENT_NBR=<" + known.Number + ">!", false});
            break;
        }
    }
    return mix;
}

std::size_t answered(const Commands& mix) {
    std::size_t n = 0;
    for (const Command& c : mix)
        n += c.Answered ? 1 : 0;
    return n;
}

// One host connection over a plain socket, so that several can send side by side from threads.
class SocketHost {
public:
    explicit SocketHost(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SocketHost() { ::close(fd); }
    SocketHost(const SocketHost&) = delete;
    SocketHost& operator=(const SocketHost&) = delete;

    bool Connected() const { return connected; }
    bool Write(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The host has finished sending (a half-close): it goes on reading.
    bool ShutdownWrite() { return ::shutdown(fd, SHUT_WR) == 0; }
    // Reads whole lines until the engine closes the connection, or the time is up; Closed tells which.
    std::vector<std::string> ReadToEnd(bool& Closed) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyWaitMs);
        int got;
        while ((got = readSome(until)) > 0) {
        }
        Closed = got == 0;
        return takeLines(std::string::npos);
    }
    // Reads whole lines until Lines have been collected past those already read, or the time is up.
    std::vector<std::string> ReadLines(std::size_t Lines) {
        std::vector<std::string> got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyWaitMs);
        for (;;) {
            for (std::string& line : takeLines(Lines - got.size()))
                got.push_back(std::move(line));
            if (got.size() >= Lines || readSome(until) <= 0)
                return got;
        }
    }

private:
    // One read into what is pending, waiting until Until: 1 when bytes came, 0 when the engine closed
    // the connection, -1 when the time ran out or the read failed.
    int readSome(std::chrono::steady_clock::time_point Until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return -1;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return n == 0 ? 0 : -1;
        pending.append(buf, static_cast<std::size_t>(n));
        return 1;
    }
    // Up to Most whole lines of what is pending, taken out of it.
    std::vector<std::string> takeLines(std::size_t Most) {
        std::vector<std::string> got;
        std::size_t end;
        while (got.size() < Most && (end = pending.find("\r\n")) != std::string::npos) {
            got.push_back(pending.substr(0, end));
            pending.erase(0, end + 2);
        }
        return got;
    }

    int fd = -1;
    bool connected = false;
    std::string pending;
};

enum class Sending { OneAtATime, OneWrite, Pieces };

// A fresh engine on one backend; the database is emptied before each start.
class EngineOnBackend {
public:
    explicit EngineOnBackend(bool postgres) : site(postgres) {}

    // Starts an engine on an emptied database, lets Hosts talk to its port, and stops it.
    void Serve(const std::function<void(int Port)>& Hosts) {
        if (site.Postgres())
            site.Cluster().Sql(
                "drop schema public cascade; create schema public; grant all on schema public to " +
                site.Cluster().User() + ";");
        TestRoot root;
        const TestPort port = TestPort::ForListener();
        root.writeSeed(TicketDeviceSeed(port, site.Host(), false));
        ServiceRun hub(root.path());
        auto probe = ConnectWhenListening(port, 20000);
        if (!probe || !WaitForFileText(root.at(kHubTrace), "Database open.", 20000))
            ADD_FAILURE() << "the engine did not start: " << hub.err();
        else
            Hosts(port);
        hub.stop();
        EXPECT_TRUE(hub.waitForExit(20000));
        EXPECT_EQ(hub.exitCode(), 0) << hub.err();
    }

    // Starts an engine, sends each connection's commands as Mode says (connections side by side),
    // and returns each connection's replies.
    std::vector<std::vector<std::string>> Run(const std::vector<Commands>& mixes, Sending Mode,
                                              unsigned PieceSeed) {
        std::vector<std::vector<std::string>> replies(mixes.size());
        Serve([&](int port) {
            std::vector<std::thread> hosts;
            for (std::size_t c = 0; c < mixes.size(); ++c)
                hosts.emplace_back([&, c] { replies[c] = runHost(port, mixes[c], Mode, PieceSeed + c); });
            for (std::thread& t : hosts)
                t.join();
        });
        return replies;
    }

private:
    static std::vector<std::string> runHost(int port, const Commands& mix, Sending Mode, unsigned seed) {
        SocketHost host(port);
        if (!host.Connected())
            return {"(no connection)"};
        if (Mode == Sending::OneAtATime) {
            std::vector<std::string> got;
            for (const Command& c : mix) {
                host.Write(c.Text);
                if (c.Answered) {
                    std::vector<std::string> one = host.ReadLines(1);
                    got.push_back(one.empty() ? "(no reply)" : one[0]);
                }
            }
            return got;
        }
        std::string all;
        for (const Command& c : mix)
            all += c.Text;
        if (Mode == Sending::OneWrite) {
            host.Write(all);
        } else {
            std::mt19937 rng(seed);
            for (std::size_t at = 0; at < all.size();) {
                std::size_t n = std::uniform_int_distribution<std::size_t>(1, 90)(rng);
                host.Write(all.substr(at, n));
                at += n;
            }
        }
        return host.ReadLines(answered(mix));
    }

    SiteBackend site;
};

void expectSameReplies(const std::vector<Commands>& mixes, const std::vector<std::vector<std::string>>& want,
                       const std::vector<std::vector<std::string>>& got, unsigned seed, const char* how) {
    for (std::size_t c = 0; c < mixes.size(); ++c) {
        std::vector<std::string> texts;
        for (const Command& cmd : mixes[c])
            if (cmd.Answered)
                texts.push_back(cmd.Text);
        const std::vector<std::string>& w = want[c];
        const std::vector<std::string>& g = got[c];
        ASSERT_EQ(w.size(), texts.size()) << "seed " << seed << ": the one-at-a-time run missed replies";
        for (std::size_t i = 0; i < w.size(); ++i) {
            const std::string have = i < g.size() ? g[i] : "(no reply)";
            ASSERT_EQ(have, w[i]) << "seed " << seed << ", " << how << ", connection " << c << ", reply " << i
                                  << " to " << texts[i];
        }
        EXPECT_EQ(g.size(), w.size()) << "seed " << seed << ", " << how;
    }
}

class ReplyOrder : public ::testing::TestWithParam<bool> {};

TEST_P(ReplyOrder, AMixSentAtOnceIsAnsweredAsTheSameCommandsOneAtATime) {
    EngineOnBackend backend(GetParam());
    const int count = envInt("KIOVAHUB_ORDER_COMMANDS", 240);
    const unsigned seed =
        static_cast<unsigned>(envInt("KIOVAHUB_ORDER_SEED", static_cast<int>(std::random_device{}())));
    std::mt19937 rng(seed);

    // One connection: all of it in one write, then in random pieces.
    const std::vector<Commands> one{makeMix(rng, count, 1)};
    const auto want = backend.Run(one, Sending::OneAtATime, seed);
    expectSameReplies(one, want, backend.Run(one, Sending::OneWrite, seed), seed, "one write");
    expectSameReplies(one, want, backend.Run(one, Sending::Pieces, seed), seed, "random pieces");

    // Several connections side by side, each in random pieces.
    std::vector<Commands> several;
    for (int c = 0; c < 4; ++c)
        several.push_back(makeMix(rng, count / 4, 2 + c));
    const auto wantSeveral = backend.Run(several, Sending::OneAtATime, seed);
    expectSameReplies(several, wantSeveral, backend.Run(several, Sending::Pieces, seed), seed,
                      "several connections");
}

// Hosts that send their commands in one write and at once finish sending (a half-close) get every
// reply before the engine closes their connection: a reply still on its way from the database, and
// commands still waiting in the input behind it, keep the connection open.
TEST_P(ReplyOrder, HostsThatFinishSendingGetEveryReplyBeforeTheClose) {
    EngineOnBackend backend(GetParam());
    constexpr int hosts = 30, each = 50, rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::vector<std::string>> replies(hosts);
        std::vector<char> closed(hosts, 0);
        backend.Serve([&](int port) {
            std::vector<std::thread> threads;
            for (int h = 0; h < hosts; ++h)
                threads.emplace_back([&, h] {
                    SocketHost host(port);
                    std::string all;
                    for (int i = 0; i < each; ++i)
                        all += "ENCODE PAYMENT_NBR=<" + std::to_string(100000 + h * 1000 + i) +
                               ">AMOUNT=<3.50>DATE=<" + day(0) + ">!";
                    if (!host.Connected() || !host.Write(all) || !host.ShutdownWrite())
                        return;
                    bool ended = false;
                    replies[h] = host.ReadToEnd(ended);
                    closed[h] = ended;
                });
            for (std::thread& t : threads)
                t.join();
        });
        for (int h = 0; h < hosts; ++h) {
            SCOPED_TRACE("round " + std::to_string(round) + ", host " + std::to_string(h));
            EXPECT_TRUE(closed[h]) << "the engine closes once every command is answered";
            ASSERT_EQ(replies[h].size(), static_cast<std::size_t>(each));
            for (const std::string& r : replies[h])
                EXPECT_EQ(r.rfind("SUCCESS ", 0), 0u) << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ReplyOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSql" : "Embedded"; });

} // namespace
