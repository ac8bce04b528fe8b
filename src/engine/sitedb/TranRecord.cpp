/*
 * Both constructors stamp transaction and issue time with one moment.
 */
#include "engine/sitedb/TranRecord.h"

tTran::tTran() : tTran(QDateTime::currentDateTime()) {}

tTran::tTran(const QDateTime& Now) {
    TranDT = Now;
    IssuedDate = Now;
}
