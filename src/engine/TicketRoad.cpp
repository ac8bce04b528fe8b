/*
 * Encodes ticket values for hosts and voids tickets, splitting each request between the event
 * thread and the database thread. KvEncode makes sure the device's key is read, and encodeWithKey
 * works out the amounts and the card number. With a database, the request is then copied into a
 * TEncodeRequest and posted on a lane keyed by the card number's first 6 digits. encodeOnDatabase
 * looks the card up and either stores a new card, posts a repeat or card-writer start back to the
 * event thread, or answers FAILED. VoidTicket and voidOnDatabase take the same route to mark a
 * card voided, and a request queued for over 30 seconds is answered FAILED without touching the
 * database.
 */
#include "TicketRoad.h"

#include "DBFuncs.h"
#include "DatabaseThread.h"
#include "Encoders.h"
#include "EngineClock.h"
#include "EngineRoutes.h"
#include "EngineState.h"
#include "EventThread.h"
#include "SettingsStore.h"
#include "SnaporaLink.h"
#include "Startup.h"
#include "TovyUtils.h"
#include "TranRecord.h"

#include <chrono>
#include <exception>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
// A request that waited this long behind others for the database is answered as a database failure.
constexpr auto RequestBound = std::chrono::seconds(30);

// A null socket drops the text, so a request whose host connection is gone still runs to its end.
void send(const THostConnectionPtr& Socket, const std::string& text) {
    if (Socket)
        Socket->Send(text);
}

// Sends a reply with its trace line.
void reply(const THostConnectionPtr& Socket, const std::string& text) {
    // Trim keeps the trailing CR LF out of the trace line.
    TraceDev("Sending " + Trim(text));
    send(Socket, text);
}

// The no-encoder device is recognised by its type; it stores cards in the database instead of
// starting a card writer.
bool isNullDev(TEncoder& Encoder) { return dynamic_cast<TNullDev*>(&Encoder) != nullptr; }

// The database lane of a ticket's requests: its card number's first 6 digits, the receipt number that
// the unique-receipt rule compares, so that two tickets that rule sets against each other never run
// side by side, and the requests of one ticket run in order.
std::string laneKey(const tTran& T) { return T.Cardholder.substr(0, 6); }

// The card number a secure barcode stands for: "000000" + ticket + "0000", last 10 characters.
std::string secureCardNumber(const std::string& Ticket) { return RightStr("000000" + Ticket + "0000", 10); }

// Hands a value code to the card-writing worker. An empty code would make a blank card reported as
// paid, so it is refused instead.
void startWriter(TEncoder& Encoder, const std::string& code, const THostConnectionPtr& Socket, bool dup,
                 const tTran* T) {
    // With secure barcodes the value code is never filled, so an encode on a secure-barcode engine
    // without a database ends here.
    if (code.empty()) {
        TraceDev("No value code to write on a card; sending FAILED.");
        reply(Socket, "FAILED\r\n");
        return;
    }
    TraceDev("Creating thread...");
    // The returned id only labels the trace.
    std::uint64_t id = Routes().StartCardWriter(Encoder, code, Socket, dup, T);
    TraceDev("Thread " + std::to_string(id) + " created.");
}

void printReceipt(const std::string& Printer, const std::string& barcode, const std::string& receipt, const tTran& T) {
    // The print job gets its fields by name; AMT_REQ is the transaction's requested amount.
    Routes().PrintReceipt({{"BARCODE", barcode},
                           {"RECEIPT_NBR", receipt},
                           {"AMT_REQ", FormatCurrency(T.AmountReq)},
                           {"PRINTER", Printer}});
}

// What one encode carries from the event thread to the database thread and back: settings and
// device fields are copied, so the database thread reads nothing the event thread owns.
struct TEncodeRequest {
    TEncoder* Encoder = nullptr;  // the engine keeps its devices for the run
    THostConnectionPtr Socket;
    tTran T;
    std::string Code, Barcode, Receipt;
    // The amount put on the card, compared with a stored card's amount to tell a repeat from a
    // clash.
    TMoney Encoded = 0;
    // The issue date; only its day is compared.
    QDateTime Date;
    // This is decided on the event thread, so the database thread makes no type test on the
    // device.
    bool NullDev = false;
    bool SecureBarcodes = false;
    bool SendDupes = true;
    int CoinType = 0;
    bool PrintFlag = false;
    std::string PrinterName;
    // The steady-clock time of posting, read by waitedTooLong.
    Clock::time_point Queued;
    bool RepeatCardWritten = false;  // the repeat's card row was written before its change is paid
};
using TEncodeRequestPtr = std::shared_ptr<TEncodeRequest>;

// On true, FAILED has already been sent, so the caller must only return. The steady clock means a
// change of wall-clock time cannot make a request look late or fresh.
bool waitedTooLong(Clock::time_point queued, const THostConnectionPtr& Socket) {
    if (Clock::now() - queued <= RequestBound)
        return false;
    TraceDev("The request waited too long for the database; sending FAILED.");
    send(Socket, "FAILED\r\n");
    return true;
}

// Event thread: the same ticket again is answered as a repeat.
void answerRepeat(const TEncodeRequestPtr& r) {
    TEncoder& Encoder = *r->Encoder;
    if (r->NullDev) {
        // Change is paid on a repeat only on the no-encoder device with coin type 2, and only when
        // the database thread managed to rewrite the card row.
        if (r->CoinType == 2 && r->RepeatCardWritten)
            PayAndRecordChange(r->T);
        // SendDupes picks DUPLICATE over SUCCESS; both traces cut the text to the word plus the
        // first 5 barcode characters (10+5 and 8+5).
        if (r->SendDupes) {
            std::string text = "DUPLICATE " + r->Barcode + "\r\n";
            TraceDev("Sending " + text.substr(0, 15) + "...");
            send(r->Socket, text);
        } else {
            std::string text = "SUCCESS " + r->Barcode + "\r\n";
            TraceDev("Sending " + text.substr(0, 13) + "...");
            send(r->Socket, text);
        }
    } else {
        // A device with an encoder writes the card again, passing SendDupes as its dup flag and no
        // transaction.
        startWriter(Encoder, r->Code, r->Socket, r->SendDupes, nullptr);
    }
    // Here the print decision reads the device itself, which this function can do because it runs
    // on the event thread.
    if (Encoder.PrintFlag)
        printReceipt(r->PrinterName, r->Barcode, r->Receipt, r->T);
    else
        TraceDev("No print.");
}

// Database thread: looks the card up and, on the no-encoder device, stores a new one. A new card that
// another writer stored between the lookup and the insert is looked up once more and answered as the
// repeat it is.
void encodeOnDatabase(TCDDB& db, const TEncodeRequestPtr& r) {
    if (waitedTooLong(r->Queued, r->Socket))
        return;
    tTran& T = r->T;
    // There are at most two lookups; the second runs only after an insert found the card taken.
    for (int look = 0; look < 2; ++look) {
        const TLookup found = LoadCardForTran(db, T, false, r->SecureBarcodes);
        // Failed means the lookup itself failed, which is distinct from NotFound.
        if (found == TLookup::Failed) {
            TraceDev("The card lookup failed; sending FAILED.");
            send(r->Socket, "FAILED\r\n");
            return;
        }
        if (found == TLookup::Found) {
            TraceDev("Card already exists.");
            // A repeat is the same ticket: an active card with the same encoded amount and the
            // same issue day. E.g. a card with the same receipt digits but issued yesterday is a
            // different ticket and is rejected.
            const bool same = T.CardStatus == CardActive && T.CardAmt == r->Encoded && T.IssuedDate.date() == r->Date.date();
            if (!same) {
                TraceDev("Cannot continue...pre-existing 6-digit receipt");
                reply(r->Socket, "FAILED Duplicate receipt detected.\r\n");
                return;
            }
            if (r->NullDev && r->CoinType == 2)
                r->RepeatCardWritten = db.InsertUpdateCard(T) == TCardWrite::Written;
            // answerRepeat runs on the event thread because it may pay change or start the card
            // writer; the captured r keeps the request alive until then.
            PostToEventThread([r] { answerRepeat(r); });
            return;
        }
        TraceDev("No card found.");
        if (!r->NullDev) {
            // The writer gets &r->T, which stays valid because the lambda holds r.
            PostToEventThread([r] { startWriter(*r->Encoder, r->Code, r->Socket, false, &r->T); });
            return;
        }
        // Written replies SUCCESS. Taken means another writer stored the card since the lookup, so
        // the loop looks again. Failed falls through to the FAILED reply, and so do two Taken
        // results in a row.
        switch (db.InsertUpdateCard(T)) {
        case TCardWrite::Written: {
            std::string text = "SUCCESS " + r->Barcode + "\r\n";
            TraceDev("Sending " + text.substr(0, 13) + "...");
            send(r->Socket, text);
            // The receipt is handed to its worker before this job ends: a stop that the host asks for
            // right after the reply still prints it.
            if (r->PrintFlag) {
                TraceDev("Using printer " + r->PrinterName);
                printReceipt(r->PrinterName, r->Barcode, r->Receipt, r->T);
            } else {
                TraceDev("No print.");
            }
            return;
        }
        case TCardWrite::Taken:
            continue;
        case TCardWrite::Failed:
            break;
        }
        // The break inside the switch leaves only the switch; this one leaves the loop.
        break;
    }
    TraceDev("Sending FAILED\r\n...");
    send(r->Socket, "FAILED\r\n");
}

// Event thread: the encode once the device's key is known.
void encodeWithKey(TEncoder& Encoder, const std::string& Ticket, const THostConnectionPtr& Socket, TMoney Amount,
                   const QDateTime& Date) {
    TEngineState& engine = Engine();
    // A device with no key can build no track.
    if (Encoder.ATMKey.empty()) {
        TraceDev("The device has no key; it cannot encode.");
        reply(Socket, "FAILED\r\n");
        return;
    }

    // The change setting and the rounding decide both the value put on the card and the amount
    // requested.
    TEncodeAmounts amounts = WorkOutAmounts(Amount, engine.CoinType, Encoder.RoundMethod, engine.SmallCoin);
    // Encoded is 0 for an unknown change setting, or with setting 1 or 3 for an amount under one
    // whole unit, e.g. 0.75.
    if (amounts.Encoded == 0) {
        TraceDev("Cannot encode 0 amount.");
        reply(Socket, "FAILED Cannot encode 0 amount.\r\n");
        return;
    }

    std::string code, receipt, cardNumber;
    if (!engine.SecureBarcodes) {
        std::string track;
        try {
            EncodeTicketTrack2(Ticket, Encoder.ATMKey, amounts.Encoded, Date, track);
        } catch (const std::exception& e) {
            TraceDev(std::string("Could not encode track: ") + e.what());
            reply(Socket, "FAILED\r\n");
            return;
        }
        // The track's first and last characters are dropped. The receipt is characters 6 to 11 of
        // the rest and the card number is characters 6 to 15, so the receipt is the card number's
        // first 6 digits, the same digits the lane key takes.
        code = track.substr(1, track.size() - 2);
        receipt = code.substr(6, 6);
        cardNumber = code.substr(6, 10);
    } else {
        // E.g. ticket 12345678 gives card number 3456780000, and here the receipt is the whole
        // card number.
        cardNumber = secureCardNumber(Ticket);
        receipt = cardNumber;
    }

    // The capture is sent with the unrounded Amount, before the database path and whatever that
    // path's outcome.
    if (Encoder.ZkSettings && Encoder.ZkSettings->DoCapture)
        SendSnaporaCapture(engine.SnaporaAddr, engine.SnaporaPort, Encoder.ZkSettings->CamName, receipt, Amount);

    // Without a database no repeat check is made, and the card writer starts at once.
    if (!engine.Database) {
        startWriter(Encoder, code, Socket, false, nullptr);
        return;
    }
    // While the database is closed, the request is not queued.
    if (!engine.DBOpen) {
        TraceDev("The database is not open; sending FAILED.");
        send(Socket, "FAILED\r\n");
        return;
    }

    engine.LastDBTime = EngineNow();
    auto r = std::make_shared<TEncodeRequest>();
    tTran& T = r->T;
    T.DeviceID = Encoder.ATMDevID;
    // The card number is cut to the transaction's cardholder length.
    T.Cardholder = cardNumber.substr(0, tTran::CardholderLen);
    T.AmountAuth = 0;
    T.TypeCode = TranEncodeRequest;
    T.Bin = "111101";
    T.IssuedDate = Date;
    T.SAIBankCode = Encoder.SAIBankCode.substr(0, tTran::SAIBankCodeLen);
    if (engine.SecureBarcodes) {
        // With secure barcodes the host gets a barcode built from the card number, the amount and
        // the date, and the card row keeps a hash of that barcode keyed by the device's key.
        r->Barcode = SecureBarcodeHash(cardNumber, Amount, Date);
        T.BarcodeHash = ShortHash16(r->Barcode, Encoder.ATMKey);
    } else {
        // Without secure barcodes, the 10-character barcode is made of code characters 6 to 7, 27
        // to 30 and 12 to 15.
        r->Barcode = code.substr(6, 2) + code.substr(27, 4) + code.substr(12, 4);
    }
    T.AmountReq = amounts.Requested;

    r->Encoder = &Encoder;
    r->Socket = Socket;
    r->Code = code;
    r->Receipt = receipt;
    r->Encoded = amounts.Encoded;
    r->Date = Date;
    // Every setting and device field the database thread needs is copied here, on the event
    // thread.
    r->NullDev = isNullDev(Encoder);
    r->SecureBarcodes = engine.SecureBarcodes;
    r->SendDupes = engine.SendDupes;
    r->CoinType = engine.CoinType;
    r->PrintFlag = Encoder.PrintFlag;
    r->PrinterName = Encoder.PrinterName;
    r->Queued = Clock::now();
    // Requests with the same lane key run in the order they were posted.
    engine.Database->PostFor(laneKey(T), [r](TCDDB& db) { encodeOnDatabase(db, r); });
}

}  // namespace

TEncodeAmounts WorkOutAmounts(TMoney Amount, int ChangeSetting, int RoundMethod, int SmallCoin) {
    TEncodeAmounts a;
    // Amount has 10000 parts per whole unit and 100 per cent. The cents are rounded half to even:
    // 12.3450 keeps 34 cents, while 12.3550 becomes 36.
    a.Dollars = Amount / MoneyScale * MoneyScale;
    TMoney fraction = Amount - a.Dollars;  // 1/10000 units below one whole unit
    TMoney cents = fraction / MoneyCent;
    TMoney rest = fraction % MoneyCent;
    // A remainder over half a cent rounds up; exactly half a cent rounds up only an odd cent
    // count.
    if (rest > MoneyCent / 2 || (rest == MoneyCent / 2 && cents % 2 == 1))
        ++cents;
    a.Cents = static_cast<int>(cents);
    // Only change settings 2 and 3 round the cents to coins, using the device's method and the
    // smallest coin.
    if (ChangeSetting == 2 || ChangeSetting == 3)
        a.Cents = RoundAmount(a.Cents, static_cast<TRoundMethod>(RoundMethod), SmallCoin);
    // Rounding can reach 100 cents, e.g. 99 cents plus a remainder of 60; that is carried into the
    // whole units.
    if (a.Cents == 100) {
        a.Dollars += MoneyScale;
        a.Cents = 0;
    }
    TMoney centsValue = static_cast<TMoney>(a.Cents) * MoneyCent;
    // Settings 0 and 2 encode and request the full amount, and 1 drops the cents. Setting 3
    // encodes the whole units and requests the cents as change, e.g. 12.34 encodes 12.00 and
    // requests 0.34. Other settings give 0, which encodeWithKey refuses.
    switch (ChangeSetting) {
    case 0:
    case 2:
        a.Encoded = a.Dollars + centsValue;
        a.Requested = a.Dollars + centsValue;
        break;
    case 1:
        a.Encoded = a.Dollars;
        a.Requested = a.Dollars;
        break;
    case 3:
        a.Encoded = a.Dollars;
        a.Requested = centsValue;
        break;
    default:
        a.Encoded = 0;
        a.Requested = 0;
    }
    return a;
}

void PayAndRecordChange(tTran& T) {
    TEngineState& engine = Engine();
    // This is the authorised amount before payment, compared afterwards to decide whether the card
    // row needs rewriting.
    const TMoney remembered = T.AmountAuth;
    Routes().PayChange(T);
    // The transaction is recorded against the coin device.
    T.DeviceID = engine.CoinDevID;
    if (T.AmountAuth > 0) {
        // AmountReq modulo one whole unit is its cents part. Paying all of it completes the
        // transaction (e.g. 0.34 requested and 0.34 paid), while paying 0.25 of it marks partial
        // change.
        if (T.AmountAuth == T.AmountReq % MoneyScale) {
            T.TypeCode = TranCompleted;
        } else {
            T.TypeCode = TranPartialChange;
            T.VoidCode = VoidPartialChange;
        }
    }
    if (!engine.Database)
        return;
    // T is captured by value, so the database job works on its own copy. A transaction row is
    // written only when something was paid, and the card row only when the authorised amount
    // changed.
    engine.Database->Post([T, remembered](TCDDB& db) mutable {
        if (T.AmountAuth > 0)
            db.InsertUpdateTran(T);
        if (T.AmountAuth != remembered)
            db.InsertUpdateCard(T);
    });
}

TLookup LoadCardForTran(TCDDB& DB, tTran& T, bool Voiding, bool SecureBarcodes) {
    // Secure barcodes are looked up by hash, and then Voiding is not used.
    return SecureBarcodes ? DB.LoadCardbyBarcode(T) : DB.LoadCard(T, Voiding);
}

void KvEncode(TEncoder& Encoder, const std::string& Ticket, const THostConnectionPtr& Socket, TMoney Amount,
              const QDateTime& Date) {
    TraceDev("Entering KvEncode...");
    TEngineState& engine = Engine();
    // A device with ATMDevID 0 needs no key from the database, and a device whose key is already
    // read goes straight on.
    if (Encoder.ATMDevID == 0 || Encoder.KeyRead) {
        encodeWithKey(Encoder, Ticket, Socket, Amount, Date);
        return;
    }
    // The key is read again with the database; while it is not open the key is not waited for (the
    // retry reopens it).
    if (engine.Database && engine.DBOpen) {
        TEncoder* device = &Encoder;
        // The callback captures the request by value and the device by pointer. It encodes only
        // when the database was prepared and the key was read.
        OpenSiteDatabase([device, Ticket, Socket, Amount, Date](bool prepared) {
            if (prepared && device->KeyRead) {
                Engine().LastDBTime = EngineNow();
                encodeWithKey(*device, Ticket, Socket, Amount, Date);
            } else {
                reply(Socket, "FAILED Could not read key from DB.");
            }
        });
        return;
    }
    // With no open database the key cannot be read, so the encode is refused.
    reply(Socket, "FAILED Could not read key from DB.");
}

namespace {

// A void's request, with its settings copied so the database thread reads no engine state.
struct TVoidRequest {
    THostConnectionPtr Socket;
    tTran T;
    bool SecureBarcodes = false;
    bool NoPartialPay = false;
    Clock::time_point Queued;
};

void voidOnDatabase(TCDDB& db, TVoidRequest& r) {
    if (waitedTooLong(r.Queued, r.Socket))
        return;
    tTran& T = r.T;
    const THostConnectionPtr& Socket = r.Socket;
    try {
        TraceDev("Loading card...");
        const TLookup found = LoadCardForTran(db, T, true, r.SecureBarcodes);
        if (found == TLookup::Failed) {
            TraceDev("The card lookup failed. Sending FAILED.");
            send(Socket, "FAILED\r\n");
            return;
        }
        if (found == TLookup::NotFound) {
            TraceDev("Card not found. Sending FAILED.");
            send(Socket, "FAILED\r\n");
            return;
        }
        // A card that is already voided answers SUCCESS, so a second void of the same ticket
        // succeeds too.
        if (T.CardStatus == CardVoided) {
            reply(Socket, "SUCCESS\r\n");
            return;
        }
        if (T.AmountReq <= 0 || T.CardStatus != CardActive) {
            TraceDev("Amount requested=0 or card not active. Sending REJECTED.");
            send(Socket, "REJECTED\r\n");
            return;
        }
        // available is AmountReq as the lookup left it. The card is stored voided before any reply
        // is sent.
        TMoney available = T.AmountReq;
        T.CardStatus = CardVoided;
        T.AmountAuth = 0;
        if (db.InsertUpdateCard(T) != TCardWrite::Written) {
            TraceDev("The voided card could not be stored. Sending FAILED.");
            send(Socket, "FAILED\r\n");
            return;
        }
        // The used part is the card amount less what was still available, e.g. a 20.00 card with
        // 15.00 available has 5.00 used and answers PARTIALPAY. With NoPartialPay, a used part
        // under one whole unit, e.g. 0.50, still answers SUCCESS.
        TMoney used = T.CardAmt - available;
        if (used == 0 || (r.NoPartialPay && used < MoneyScale))
            reply(Socket, "SUCCESS\r\n");
        else
            reply(Socket, "PARTIALPAY " + FormatMoney2(used) + " of " + FormatMoney2(T.CardAmt) + "\r\n");
    } catch (const std::exception& e) {
        TraceDev(std::string("Error:") + e.what());
        send(Socket, "FAILED\r\n");
    }
}

}  // namespace

void VoidTicket(TEncoder& Encoder, const std::string& Ticket, TMoney Amount, const QDateTime& Date,
                const THostConnectionPtr& Socket) {
    TEngineState& engine = Engine();
    auto r = std::make_shared<TVoidRequest>();
    tTran& T = r->T;
    if (Encoder.ATMKey.empty()) {
        TraceDev("The device has no key; it cannot void.");
        send(Socket, "FAILED\r\n");
        return;
    }
    try {
        if (engine.SecureBarcodes) {
            std::string cardNumber = secureCardNumber(Ticket);
            T.Cardholder = cardNumber;
            T.BarcodeHash = ShortHash16(SecureBarcodeHash(cardNumber, Amount, Date), Encoder.ATMKey);
        } else {
            std::string track;
            EncodeTicketTrack2(Ticket, Encoder.ATMKey, Amount, Date, track);
            // Track characters 7 to 16 are the card number that encodeWithKey takes as code
            // characters 6 to 15, because code drops the track's first character.
            T.Cardholder = track.substr(7, 10);
        }
    } catch (const std::exception& e) {
        TraceDev(std::string("Error:") + e.what());
        send(Socket, "FAILED\r\n");
        return;
    }
    // A void needs the database; there is no direct path.
    if (!engine.Database) {
        send(Socket, "FAILED\r\n");
        return;
    }
    if (!engine.DBOpen) {
        TraceDev("The database is not open; sending FAILED.");
        send(Socket, "FAILED\r\n");
        return;
    }

    engine.LastDBTime = EngineNow();
    T.Bin = "111101";
    T.AmountReq = Amount;
    T.AmountAuth = Amount;
    T.TypeCode = TranCompleted;
    r->Socket = Socket;
    r->SecureBarcodes = engine.SecureBarcodes;
    r->NoPartialPay = engine.NoPartialPay;
    r->Queued = Clock::now();
    // This uses the same lane key as the encode of the same ticket, so a void posted after its
    // encode runs after it.
    engine.Database->PostFor(laneKey(T), [r](TCDDB& db) { voidOnDatabase(db, *r); });
}
