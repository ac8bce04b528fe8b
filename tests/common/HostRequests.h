#pragma once
// Host requests as the end-to-end tests send them.
#include <QDate>
#include <string>

// An ENCODE of 12.34 dated today for a ticket (receipt) number.
inline std::string EncodeOfToday(int Ticket) {
    return "ENCODE PAYMENT_NBR=<" + std::to_string(Ticket) + ">AMOUNT=<12.34>DATE=<" +
           QDate::currentDate().toString("yyyy-MM-dd").toStdString() + ">!";
}
