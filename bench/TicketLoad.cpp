// Load client for the ticket road. Against a running engine: N hosts on loopback send ENCODE for
// distinct tickets and time each reply. With --direct: the database statements of the same encodes
// (card lookup, card insert) run in this process from N threads, each with its own connection, on a
// fresh embedded database or (--host) the PostgreSQL server of the libpq service, for comparison,
// through the engine's own database layer and so with its settings (journal mode, sync level).
// With --probe: one host times a request that needs no database (an ENCODE without an amount, which
// the command processor answers itself), to see what other devices get while the database is busy.
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/TranRecord.h"
#include "support/IntText.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"
#include "support/ThreadRole.h"

#include <QCoreApplication>
#include <QDate>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 7010;
    int hosts = 8;
    int requests = 200; // per host
    int base = 100000;  // first ticket number
    bool direct = false;
    bool probe = false;
    std::string host; // PostgreSQL host for --direct; empty: the embedded database
};

void report(const char* what, std::vector<double> ms, double seconds) {
    if (ms.empty()) {
        std::printf("%s: no successful requests\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2];
    double p99 = ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.99))];
    std::printf("%s: %zu requests in %.2f s = %.0f per second; median %.3f ms, 99th percentile %.3f ms\n",
                what, ms.size(), seconds, ms.size() / seconds, median, p99);
}

// Sends one request and reads one reply line; false when the connection failed.
bool exchange(int fd, const std::string& request, std::string& reply) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    reply.clear();
    char buf[256];
    while (reply.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        reply.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One host: its own connection, one request at a time.
void host(int port, int base, int index, int requests, const std::string& day, std::vector<double>& ms,
          int& failures) {
    int fd = connectTo(port);
    if (fd < 0) {
        failures += requests;
        return;
    }
    for (int i = 0; i < requests; ++i) {
        std::string ticket = std::to_string(base + index * requests + i);
        std::string request = "ENCODE PAYMENT_NBR=<" + ticket + ">AMOUNT=<12.34>DATE=<" + day + ">!";
        auto start = Clock::now();
        std::string reply;
        if (!exchange(fd, request, reply)) {
            failures += requests - i;
            break;
        }
        if (reply.rfind("SUCCESS ", 0) == 0)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        else
            ++failures;
    }
    ::close(fd);
}

// Runs Host(index, times, failures) on one thread per host, reports the times of all of them
// together and returns how many requests failed.
int runHosts(int Hosts, const char* What, const std::function<void(int, std::vector<double>&, int&)>& Host) {
    std::vector<std::vector<double>> times(static_cast<size_t>(Hosts));
    std::vector<int> failures(static_cast<size_t>(Hosts), 0);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int h = 0; h < Hosts; ++h)
        threads.emplace_back(Host, h, std::ref(times[static_cast<size_t>(h)]),
                             std::ref(failures[static_cast<size_t>(h)]));
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    int failed = 0;
    for (int h = 0; h < Hosts; ++h) {
        all.insert(all.end(), times[static_cast<size_t>(h)].begin(), times[static_cast<size_t>(h)].end());
        failed += failures[static_cast<size_t>(h)];
    }
    report(What, all, seconds);
    return failed;
}

int loadEngine(const Options& o) {
    std::string day = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    char what[96];
    std::snprintf(what, sizeof what, "engine, %d hosts on loopback", o.hosts);
    const int failed = runHosts(o.hosts, what, [&](int h, std::vector<double>& ms, int& failures) {
        host(o.port, o.base, h, o.requests, day, ms, failures);
    });
    if (failed)
        std::printf("%d requests were not answered SUCCESS\n", failed);
    return failed ? 1 : 0;
}

// One direct "host": its own connection, the encode's lookup and insert for each of its tickets, on a
// thread that stands for one of the engine's database lanes.
void directHost(const Options& o, int index, std::vector<double>& ms, int& failures) {
    MarkDatabaseThread();
    TCDDB db(o.host);
    TSettingsStore unused;
    if (!db.OpenDatabase(unused)) {
        failures += o.requests;
        return;
    }
    for (int i = 0; i < o.requests; ++i) {
        tTran T;
        T.Cardholder = std::to_string(9000000000LL + o.base * 10LL + index * o.requests + i);
        T.Bin = "111101";
        T.TypeCode = 11;
        T.AmountReq = 123400;
        T.IssuedDate = QDateTime(QDate::currentDate(), QTime(0, 0));
        auto one = Clock::now();
        const bool stored =
            db.LoadCard(T, false) == TLookup::NotFound && db.InsertUpdateCard(T) == TCardWrite::Written;
        if (stored)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - one).count());
        else
            ++failures;
    }
}

int directStatements(const Options& o) {
    std::string root;
    if (o.host.empty()) {
        root = std::filesystem::temp_directory_path() / "kiovaload-XXXXXX";
        if (!::mkdtemp(root.data()))
            return 1;
        ::setenv("KIOVAHUB_ROOT", root.c_str(), 1);
    }
    {
        // The tables as the engine has them after it opened the database (this thread stands for the
        // engine's database thread).
        MarkDatabaseThread();
        TCDDB db(o.host);
        TSettingsStore unused;
        if (!db.OpenDatabase(unused)) {
            std::printf("could not open the site database\n");
            return 1;
        }
        db.CheckCardsTable();
        db.EnsureCardSeq();
        // The settings the connections run with, to set beside the engine's.
        if (!db.JournalSettings().empty())
            std::printf("statements alone: site database %s\n", db.JournalSettings().c_str());
    }
    char what[96];
    std::snprintf(what, sizeof what, "statements alone, %d connections", o.hosts);
    const int failed = runHosts(o.hosts, what, [&](int h, std::vector<double>& ms, int& failures) {
        directHost(o, h, ms, failures);
    });
    if (failed)
        std::printf("%d encodes were not stored\n", failed);
    if (!root.empty())
        std::filesystem::remove_all(root);
    return failed ? 1 : 0;
}

// One host on another device times requests that need no database.
int probe(const Options& o) {
    int fd = connectTo(o.port);
    if (fd < 0) {
        std::printf("probe: cannot connect\n");
        return 1;
    }
    std::vector<double> ms;
    auto start = Clock::now();
    for (int i = 0; i < o.requests; ++i) {
        auto one = Clock::now();
        std::string reply;
        if (!exchange(fd, "ENCODE PAYMENT_NBR=<1>!", reply))
            break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - one).count());
    }
    ::close(fd);
    report("other device, request without database", ms,
           std::chrono::duration<double>(Clock::now() - start).count());
    return static_cast<int>(ms.size()) == o.requests ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A value that is no whole number counts as 0, which each option then bounds.
        auto next = [&]() {
            std::int32_t value = 0;
            if (i + 1 < argc && !ParseInt32(argv[++i], value))
                value = 0;
            return value;
        };
        if (a == "--port")
            o.port = next();
        else if (a == "--hosts")
            o.hosts = std::max(1, next());
        else if (a == "--requests")
            o.requests = std::max(1, next());
        else if (a == "--base")
            o.base = std::max(0, next());
        else if (a == "--direct")
            o.direct = true;
        else if (a == "--host" && i + 1 < argc)
            o.host = argv[++i];
        else if (a == "--probe")
            o.probe = true;
        else {
            std::fprintf(stderr,
                         "usage: kiovaload [--port P] [--hosts N] [--requests R per host] [--base TICKET] "
                         "[--direct [--host PGHOST]] [--probe]\n");
            return 2;
        }
    }
    if (o.probe)
        return probe(o);
    return o.direct ? directStatements(o) : loadEngine(o);
}
