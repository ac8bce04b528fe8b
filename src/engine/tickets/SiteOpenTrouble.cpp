/*
 * Turns a failed open of the site database into a cause key and a one-line instruction for the
 * technician. The embedded database gets a general line. For a server, known libpq message texts
 * are tried in order: refused password, missing password, missing database, then a missing service
 * file or entry; anything else gets a general line. The service entry and files supply the user
 * and file to name. The cause key carries the matched name or words, so a different user, database
 * or file counts as a new cause.
 */
#include "engine/tickets/SiteOpenTrouble.h"

#include "engine/sitedb/PgService.h"
#include "support/Locations.h"
#include "support/TraceExcerpt.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// The service looked up in the PostgreSQL service files and named in each instruction about its
// entry.
constexpr const char* SiteService = "paylonix";
// A name taken from the server's message (the message itself is shown as the trace would show it).
constexpr std::size_t ServerNameLimit = 64;

// Appended to the end of every line, so each message says what the engine does meanwhile.
const char* const UntilItOpens =
    " Until it opens, the ticket requests are answered FAILED; the engine keeps trying to open it.";

// The name between the double quotes that follow Lead in Error, when Trail follows its closing quote;
// false when Error does not say so.
bool quotedAfter(const std::string& error, const std::string& lead, std::string& name,
                 const std::string& trail = "") {
    // Each occurrence of Lead is tried in turn. One whose closing quote is not followed by Trail
    // is skipped, but an occurrence with no closing quote ends the search with false. Example:
    // database "shop" does not exist, with Lead database " and Trail does not exist, gives shop.
    for (auto at = error.find(lead); at != std::string::npos; at = error.find(lead, at + 1)) {
        const auto from = at + lead.size();
        const auto end = error.find('"', from);
        if (end == std::string::npos)
            return false;
        if (error.compare(end + 1, trail.size(), trail) != 0)
            continue;
        // The name comes from the server's message, so it is cut to ServerNameLimit and escaped.
        name = TraceExcerpt(std::string_view(error).substr(from, end - from), ServerNameLimit);
        return true;
    }
    return false;
}

// The password file libpq reads: $PGPASSFILE, else .pgpass in the user's home.
std::string pgPassFile() {
    // An empty $PGPASSFILE counts as unset. HOME is tried before the effective user's
    // password-database entry.
    if (const char* file = std::getenv("PGPASSFILE"); file && *file)
        return file;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h)
        home = h;
    else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    return home + "/.pgpass";
}

std::string joinedOr(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return list;
}

} // namespace

TOpenTrouble OpenTroubleOf(const std::string& Address, const std::string& Error) {
    // The excerpt of the error goes, in parentheses, into both the cause and the line.
    const std::string words = "(" + TraceExcerpt(Error) + ").";
    // An empty Address means the embedded database, so no service file or password applies.
    if (Address.empty())
        return {"embedded:" + words,
                "cannot open the site database " + Locations::SiteDb() + ": " + words + UntilItOpens};

    std::string file;
    std::map<std::string, std::string> entry = ReadPgService(SiteService, &file);
    // hosts names the servers that the service entry and Address lead to, for each line below.
    const std::string hosts = PgHostsUsed(SiteService, Address);
    // Falls back to a general phrase when the entry names no user.
    const std::string user = entry.count("user") ? "user \"" + entry["user"] + "\"" : "the entry's user";
    std::string name;

    // The cause carries the user named, so a refusal for another user is told afresh.
    if (quotedAfter(Error, "password authentication failed for user \"", name))
        return {"password:" + name,
                "the site database on " + hosts + " refused the password of user \"" + name + "\" " + words +
                    " Correct the user's password in " + pgPassFile() +
                    " (its line host:port:database:user:password, mode 0600)." + UntilItOpens};
    if (Error.find("no password supplied") != std::string::npos)
        return {"no password", "the site database on " + hosts + " asks for the password of " + user +
                                   ", and " + pgPassFile() + " has none for it " + words +
                                   " Add the line host:port:database:user:password to it, mode 0600." +
                                   UntilItOpens};
    if (quotedAfter(Error, "database \"", name, " does not exist"))
        return {"no database:" + name,
                "the site database \"" + name + "\" does not exist on " + hosts + " " + words +
                    " Create it there (as the server's superuser: createdb --owner=" +
                    (entry.count("user") ? entry["user"] : std::string("<user>")) + " " + name +
                    "), or name the site's database in dbname of the entry [" + SiteService + "] in " + file +
                    "." + UntilItOpens};

    // libpq finds no service: a file named by $PGSERVICEFILE that is not there, no service file at
    // all, or files without the entry.
    const bool serviceFileMissing = quotedAfter(Error, "service file \"", name, " not found");
    // Either text means libpq found no service, and which files exist decides between a missing
    // file and a missing entry.
    if (serviceFileMissing || Error.find("definition of service \"") != std::string::npos) {
        std::vector<std::string> present;
        for (const std::string& f : PgServiceFiles())
            if (std::error_code ec; std::filesystem::exists(f, ec))
                present.push_back(f);
        const std::string entryText = std::string("an entry [") + SiteService +
                                      "] that names the site's server (MTHostName " + Address +
                                      "): host, port, dbname and user.";
        if (serviceFileMissing || present.empty()) {
            // The file the message names is used when there is one; otherwise the last of
            // PgServiceFiles is named.
            const std::string missing = serviceFileMissing ? name : PgServiceFiles().back();
            return {"no service file:" + missing, "the PostgreSQL service file " + missing +
                                                      " is not there " + words + " Write it with " +
                                                      entryText + UntilItOpens};
        }
        // present holds only files that exist, so the line names where the entry can be added and
        // adjusts for one file or several.
        return {"no service entry:" + joinedOr(present),
                std::string("there is no entry [") + SiteService + "] in the PostgreSQL service file " +
                    joinedOr(present) + " " + words +
                    (present.size() == 1 ? " Add to it " : " Add to one of them ") + entryText +
                    UntilItOpens};
    }
    // Any other error keys on its own words, so each distinct message is told once.
    return {"other:" + words, "cannot open the site database on " + hosts + " " + words + UntilItOpens};
}
