#include "engine/sitedb/DatabaseJob.h"

#include "support/TraceStuff.h"

#include <exception>
#include <string>

void TJobDeadline::Answer() const {
    try {
        if (Expired)
            Expired();
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Exception answering a database request that waited too long: ") +
                   e.what());
    }
}
