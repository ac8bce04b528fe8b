#include "engine/sitedb/TranRecord.h"

#include "engine/sitedb/EngineClock.h"

tTran::tTran() {
    const QDateTime now = EngineNow();
    TranDT = now;
    IssuedDate = now;
}
