#include "engine/sitedb/PgService.h"

#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

#include "support/TovyText.h"

namespace {

// The section of Service in one file; false when the file has none.
bool readSection(const std::string& file, const std::string& Service,
                 std::map<std::string, std::string>& out) {
    std::ifstream in(file);
    if (!in)
        return false;
    bool inSection = false, found = false;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[') {
            if (found && inSection)
                break;
            inSection = line.back() == ']' && line.substr(1, line.size() - 2) == Service;
            found = found || inSection;
            continue;
        }
        if (!inSection)
            continue;
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    return found;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

std::vector<std::string> PgServiceFiles() {
    std::vector<std::string> files;
    std::string user = env("PGSERVICEFILE");
    if (user.empty() && !env("HOME").empty())
        user = env("HOME") + "/.pg_service.conf";
    if (!user.empty())
        files.push_back(user);
    std::string sysconf = env("PGSYSCONFDIR");
    if (sysconf.empty())
        sysconf = "/etc/postgresql-common";
    files.push_back(sysconf + "/pg_service.conf");
    return files;
}

std::map<std::string, std::string> ReadPgService(const std::string& Service, std::string* File) {
    std::map<std::string, std::string> keys;
    for (const std::string& file : PgServiceFiles()) {
        if (readSection(file, Service, keys)) {
            if (File)
                *File = file;
            break;
        }
    }
    return keys;
}

namespace {

// A value of a libpq connection string, quoted.
QString ConnQuoted(const std::string& value) {
    QString q = QString::fromStdString(value);
    q.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    q.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

} // namespace

std::string PgHostName(const std::string& Service, const std::string& Address) {
    const auto set = ReadPgService(Service);
    if (set.count("host") || set.count("hostaddr"))
        return "";
    return Address;
}

std::string PgHostsUsed(const std::string& Service, const std::string& Address) {
    const auto set = ReadPgService(Service);
    for (const char* key : {"host", "hostaddr"})
        if (const auto named = set.find(key); named != set.end() && !named->second.empty())
            return named->second;
    return Address;
}

namespace {

std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> items;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = list.find(',', from);
        items.push_back(
            Trim(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (comma == std::string::npos)
            return items;
        from = comma + 1;
    }
}

// The addresses libpq finds for one host of the list.
int AddressesOf(const std::string& host) {
    if (host.empty() || host[0] == '/' || host[0] == '@')
        return 1; // a socket folder (or the default one)
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return 1; // libpq goes on to the next host at once
    int n = 0;
    for (const addrinfo* a = found; a; a = a->ai_next)
        ++n;
    ::freeaddrinfo(found);
    return std::max(n, 1);
}

} // namespace

int PgAddressCount(const std::string& Service, const std::string& Host) {
    std::vector<std::string> hosts;
    if (!Host.empty()) {
        hosts = SplitList(Host);
    } else {
        const auto set = ReadPgService(Service);
        if (const auto addr = set.find("hostaddr"); addr != set.end() && !addr->second.empty())
            return static_cast<int>(SplitList(addr->second).size()); // numeric: one address each
        if (const auto host = set.find("host"); host != set.end())
            hosts = SplitList(host->second);
        else if (const char* addr = std::getenv("PGHOSTADDR"); addr && *addr)
            return static_cast<int>(SplitList(addr).size());
        else if (const char* env = std::getenv("PGHOST"); env && *env)
            hosts = SplitList(env);
    }
    int n = 0;
    for (const std::string& h : hosts)
        n += AddressesOf(h);
    return std::max(n, 1);
}

QString PgConnectOptions(const std::string& Service, int ConnectTimeout) {
    const auto set = ReadPgService(Service);
    QStringList options{QStringLiteral("service=") + QString::fromStdString(Service)};
    auto add = [&](const char* key, const QString& value) {
        if (!set.count(key))
            options << QString::fromLatin1(key) + QLatin1Char('=') + value;
    };
    if (ConnectTimeout > 0) {
        // Given on the connection it outranks the service file's. The service's own, or ours, when
        // shorter (0 or less waits without end).
        int own = PgConnectTimeout;
        if (const auto t = set.find("connect_timeout"); t != set.end())
            own = std::atoi(t->second.c_str());
        const int timeout = own > 0 ? std::min(own, ConnectTimeout) : ConnectTimeout;
        options << QStringLiteral("connect_timeout=") + QString::number(timeout);
    } else {
        add("connect_timeout", QString::number(PgConnectTimeout));
    }
    // A peer that went silent is found within about 25 s.
    add("keepalives", QStringLiteral("1"));
    add("keepalives_idle", QStringLiteral("10"));
    add("keepalives_interval", QStringLiteral("5"));
    add("keepalives_count", QStringLiteral("3"));
    // Data sent (a COMMIT) that the server does not acknowledge within 10 s breaks the connection.
    add("tcp_user_timeout", QStringLiteral("10000"));
    add("target_session_attrs", QStringLiteral("read-write"));
    // The server options of the service file are kept: an options value given here replaces the file's.
    // Later settings win: the file's own statement timeout overrides ours. Values reach the server
    // quoted into the statement text, and the driver decides once per connection whether a backslash
    // escapes there: the session pins that reading, and a start-up setting outranks the server's files,
    // its role's and its database's, so a server changed under an open connection cannot alter what is
    // stored.
    std::string server = "-c statement_timeout=" + std::to_string(PgStatementTimeout * 1000);
    if (const auto own = set.find("options"); own != set.end() && !own->second.empty())
        server += " " + own->second;
    server += " -c standard_conforming_strings=on";
    options << QStringLiteral("options=") + ConnQuoted(server);
    return options.join(QLatin1Char(';'));
}
