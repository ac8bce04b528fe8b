#pragma once
// Encoding and voiding of payment tickets. Both start on the event thread, hand their statements to
// the database thread and answer the host from there (or hand the answer to the card-writing worker);
// receipts and change go back to the event thread.
#include "engine/sitedb/DBFuncs.h"
#include "support/HostConnection.h"
#include "support/Money.h"

#include <QDateTime>
#include <string>

class TEncoder;
class tTran;
struct TEngineState;

void KvEncode(TEngineState& Engine, TEncoder& Encoder, const std::string& Ticket,
              const THostConnectionPtr& Socket, TMoney Amount, const QDateTime& Date);

void VoidTicket(TEngineState& Engine, TEncoder& Encoder, const std::string& Ticket, TMoney Amount,
                const QDateTime& Date, const THostConnectionPtr& Socket);

// Database thread: looks the ticket's card up, by its barcode hash with secure barcodes, else by its
// card number. An encode and a void find a card the same way: within the look-back, else the row that
// holds the card number.
TLookup LoadCardForTran(TCDDB& DB, tTran& T, bool Voiding, bool SecureBarcodes);

// Event thread: pays the change of a stored ticket (T.AmountReq) and has the payment recorded on the
// ticket's database lane: the transaction when something was paid, the card when its paid amount
// changed.
void PayAndRecordChange(TEngineState& Engine, tTran& T);
// Event thread: pays the change of a stored ticket; what was paid is left in T.AmountAuth, with the
// transaction's type codes and the coin dispenser's device id.
void PayTicketChange(TEngineState& Engine, tTran& T);
// Database: records a change payment made by PayTicketChange; Remembered is T.AmountAuth before it.
void RecordChange(TCDDB& DB, tTran T, TMoney Remembered);

// A card row found outside the look-back, or met by the insert of a new card (T as the lookup or
// InsertUpdateCard leaves it), is the request's own ticket again: active, with its whole amount still
// available, of Amount and issued on Date's day.
bool StoredCardIsRepeat(const tTran& Stored, TMoney Amount, const QDateTime& Date);

// The amounts an encode works with under the site's change setting (Coin Settings/Type 0 to 3).
struct TEncodeAmounts {
    TMoney Dollars = 0;   // whole units
    int Cents = 0;        // after rounding to the smallest coin, 0 to 99
    TMoney Encoded = 0;   // put into the value code and compared with a stored card
    TMoney Requested = 0; // stored with the card and printed on the receipt
};

// Splits Amount into dollars and cents (cents rounded halves to even), rounds the cents to the
// smallest coin for change settings 2 and 3, carries a full 100 cents, and works out the encoded and
// requested amounts. An unknown change setting encodes 0.
TEncodeAmounts WorkOutAmounts(TMoney Amount, int ChangeSetting, int RoundMethod, int SmallCoin);
