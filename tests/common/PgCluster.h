#pragma once
// A private PostgreSQL cluster for one test program: initdb and pg_ctl in a temporary folder, a
// server on a free loopback port, a password-authenticated user and database, and the libpq service
// file ("paylonix") and .pgpass that point a client at it. Run as root, the server runs as the
// "postgres" OS user (PostgreSQL refuses to run as root).
#include "EnvGuard.h"

#include <optional>
#include <string>
#include <vector>

class PgCluster {
public:
    PgCluster() = default;
    ~PgCluster(); // stops the server and removes the folder
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Creates and starts a fresh cluster. Throws std::runtime_error with the reason when it cannot
    // (binaries missing, initdb or the server failing).
    void Start();
    // Fast shutdown; waits until the server is down.
    void Stop();
    // Starts the stopped server again on the same port.
    void Resume();
    // Stops the server at once, as a crash would (immediate shutdown: no checkpoint, clients cut).
    void Kill();

    // Makes and starts this cluster as a streaming standby of the running Primary (a base backup of
    // it), on a port of its own, and makes it the synchronous standby of Primary: a commit there waits
    // until this one has it. Primary names it as a site does, in its postgresql.conf and with ALTER
    // SYSTEM (postgresql.auto.conf), before the base backup, which copies both: a server promoted from
    // this one names a synchronous standby of its own until the setting is cleared. This cluster's
    // client files name both servers, Primary first, with target_session_attrs=read-write.
    void StartStandbyOf(PgCluster& Primary);
    // Promotes a standby; returns once it takes writes.
    void Promote();
    bool Running() const { return running; }

    // Points this process's libpq at the cluster: PGSERVICEFILE and PGPASSFILE. Restored by Unuse(),
    // at the latest when the cluster goes.
    void Use();
    void Unuse();

    // Every process of the running server: the postmaster and each process it started.
    std::vector<int> ServerProcesses() const;

    // Runs SQL as the superuser over the local socket (no password) in Database (default: the
    // client database). Returns psql's unaligned, tuples-only output. Throws on an SQL error.
    std::string Sql(const std::string& sql, const std::string& database = "") const;
    // Runs a command line as a technician types it (sh -c), as the superuser of this server: libpq's
    // environment names it (PGHOST, PGPORT, PGUSER, PGDATABASE postgres) and the server's programs
    // come first on the PATH. Returns the output; throws when the command fails.
    std::string Shell(const std::string& commandLine) const;
    // Drops the site database's tables, for a test that starts on an empty site (the engine makes them).
    void DropSiteTables() const {
        Sql("drop table if exists cards, transactions, devices, denoms, bill_counts, auth_params cascade");
    }

    std::string Host() const { return "127.0.0.1"; }
    int Port() const { return port; }
    std::string Database() const { return "kiova_site"; }
    std::string User() const { return "kiova"; }
    std::string Folder() const { return folder; }
    std::string ServiceFile() const { return folder + "/client/pg_service.conf"; }
    std::string PassFile() const { return folder + "/client/pgpass"; }
    std::string LogFile() const { return folder + "/server.log"; }

    // Where the PostgreSQL programs are: $KIOVAHUB_PG_BIN, else /usr/lib/postgresql/15/bin, else the
    // newest /usr/lib/postgresql/<n>/bin. Empty when none has initdb.
    static std::string BinDir();

private:
    // Runs a PostgreSQL program (as "postgres" when we are root). Returns exit code; output in out.
    int RunServerTool(const std::string& tool, const std::vector<std::string>& args, std::string& out) const;
    bool StartServer(std::string& why);

    void WriteClientFiles(const std::string& hosts, const std::string& ports, const std::string& extra,
                          const std::string& passLines);

    std::string bin;
    std::string folder;
    std::string password;
    int port = 0;
    bool running = false;
    std::optional<EnvGuard> serviceFileEnv, passFileEnv;
};

// Use() for a scope: Unuse() when it ends, also when a failed assertion ends the test early (a
// cluster shared by the whole program outlives the test).
class PgClusterInUse {
public:
    explicit PgClusterInUse(PgCluster& Cluster) : cluster(Cluster) { cluster.Use(); }
    ~PgClusterInUse() { cluster.Unuse(); }
    PgClusterInUse(const PgClusterInUse&) = delete;
    PgClusterInUse& operator=(const PgClusterInUse&) = delete;

private:
    PgCluster& cluster;
};

// One cluster for the whole test program, started by the first caller and stopped when the program's
// tests end. Null, with the reason in error, when it could not start.
PgCluster* SharedPgCluster(std::string& error);
