#pragma once
// The connection options of the site's PostgreSQL server. Everything about the server comes from the
// libpq service; we add only the bounds on waiting (connect timeout, TCP keepalives, statement
// timeout), each unless the service itself sets it, and pin how the session reads a backslash in
// quoted text (standard_conforming_strings on), whatever the service or the server says.
#include <QString>
#include <map>
#include <string>

// The keys of one service's section, looked up the way libpq does: $PGSERVICEFILE or
// ~/.pg_service.conf first, then $PGSYSCONFDIR/pg_service.conf (default /etc/postgresql-common).
// Empty when no file has the section.
std::map<std::string, std::string> ReadPgService(const std::string& Service);

// The connect options for Qt's PostgreSQL driver: "service=<Service>", our bounds, and the server
// options: ours merged with the service's own "options" (Qt's driver turns a ";" into a space, so a
// service option cannot hold one).
QString PgConnectOptions(const std::string& Service);

// The bounds, in seconds.
constexpr int PgConnectTimeout = 15;
constexpr int PgStatementTimeout = 30;
