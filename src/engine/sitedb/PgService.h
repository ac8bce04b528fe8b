#pragma once
// The connection options of the site's PostgreSQL server. Everything about the server comes from the
// libpq service; we add only the bounds on waiting (connect timeout, TCP keepalives and user timeout,
// statement timeout) and that the server must take writes (target_session_attrs=read-write, so that
// of a primary and its standbys the one that is primary now is taken), each unless the service itself
// sets it, and pin how the session reads a backslash in quoted text (standard_conforming_strings on),
// whatever the service or the server says. A request's connect takes no longer than the request has
// left, whatever the service says either.
#include <QString>
#include <map>
#include <string>
#include <vector>

// The files libpq reads a service from, in its order, whether they are there or not: $PGSERVICEFILE
// (else ~/.pg_service.conf), then $PGSYSCONFDIR/pg_service.conf (default /etc/postgresql-common).
std::vector<std::string> PgServiceFiles();

// The keys of one service's section, looked up the way libpq does (PgServiceFiles, the first file
// that has the section). Empty when no file has the section; File, when given, gets the file that has it.
std::map<std::string, std::string> ReadPgService(const std::string& Service, std::string* File = nullptr);

// The connect options for Qt's PostgreSQL driver: "service=<Service>", our bounds, and the server
// options: ours merged with the service's own "options" (Qt's driver turns a ";" into a space, so a
// service option cannot hold one). ConnectTimeout, when positive, is the most a connect may take per
// address (the time a request has left, shared out): it stands in for the service's own
// connect_timeout, and for ours, when that is longer.
QString PgConnectOptions(const std::string& Service, int ConnectTimeout = 0);

// The host name the connection names: MTHostName (one host or a comma list), or none when the service
// entry names its own hosts (host or hostaddr: a primary and its standbys), which then stand.
std::string PgHostName(const std::string& Service, const std::string& Address);

// The hosts a connection goes to, as the trace names them: the service entry's own (host, else
// hostaddr) when it names them, else Address.
std::string PgHostsUsed(const std::string& Service, const std::string& Address);

// How many addresses a connect may try, each with a connect_timeout of its own (libpq times each
// address apart, and a name may stand for several): those of every host the connection names (Host,
// as PgHostName gives it), or else the service entry's hostaddr or host list, looked up as libpq looks
// them up; a socket folder counts once. At least 1.
int PgAddressCount(const std::string& Service, const std::string& Host);

// The bounds, in seconds. libpq waits at least PgShortestConnectTimeout for an address, whatever it is
// given.
constexpr int PgConnectTimeout = 15;
constexpr int PgShortestConnectTimeout = 2;
constexpr int PgStatementTimeout = 30;
