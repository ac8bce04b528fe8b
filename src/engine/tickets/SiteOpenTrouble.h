#pragma once
// What keeps the site database from opening, as a technician reads it in the journal: the cause the
// open's error names (a password refused, a database or a service entry that is not there) and what
// to do about it, on one line.
#include <string>

struct TOpenTrouble {
    std::string Cause; // the same for every failed attempt of one cause: told once, not at every retry
    std::string Line;  // what the technician is told, after the program's name
};

// Address: the host of the connection as the settings give it (MTHostName; empty for the embedded
// database). Error: the failed open's message. The server's words appear only as a bounded excerpt,
// control characters escaped; no password is ever part of it.
TOpenTrouble OpenTroubleOf(const std::string& Address, const std::string& Error);
