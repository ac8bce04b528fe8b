/*
 * Stamps each new transaction's time and issue date from one engine-clock reading.
 */
#include "TranRecord.h"

#include "EngineClock.h"

tTran::tTran() {
    const QDateTime now = EngineNow();
    TranDT = now;
    IssuedDate = now;
}
