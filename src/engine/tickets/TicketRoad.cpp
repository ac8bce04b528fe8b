#include "engine/tickets/TicketRoad.h"

#include "devices/Encoders.h"
#include "engine/host/HostReplies.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseBatch.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/sitedb/TranRecord.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "engine/state/OpenWaiters.h"
#include "engine/tickets/SiteOpen.h"
#include "fetch/SnaporaLink.h"
#include "support/EventThread.h"
#include "support/SettingsStore.h"
#include "support/ThreadRole.h"
#include "support/TovyUtils.h"

#include <chrono>
#include <exception>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
// A request that waited this long behind others for the database is answered as a database failure.
constexpr auto RequestBound = std::chrono::seconds(30);

// A reply goes out at once, or, from a request of a commit group, once the group is on disk. Its trace
// line goes with it: written when the host is sent the reply, never for one that a group's failure
// took back.
void send(const THostConnectionPtr& Socket, const std::string& text, const std::string& line = {}) {
    AfterCommit([Socket, text, line] {
        if (Socket)
            Socket->Send(text, line);
        else if (!line.empty())
            TraceDev(line);
    });
}

// Hands Fn to the event thread, from a request of a commit group once the group is on disk.
void handOver(std::function<void()> Fn) {
    AfterCommit([Fn = std::move(Fn)]() mutable { PostToEventThread(std::move(Fn)); });
}

// Sends a reply with its trace line.
void reply(const THostConnectionPtr& Socket, const std::string& text) {
    send(Socket, text, SendingLine(text));
}

// A ticket command as it came: it holds its place in its host's replies (the host's next command waits
// until this one is answered) and its 30 s count from when its bytes were read from the host, wherever
// it waits, behind the host's earlier commands too.
struct TArrival {
    std::shared_ptr<void> Hold;
    Clock::time_point At;
};

TArrival arrive(const THostConnectionPtr& Socket) {
    return {Socket && OnEventThread() ? Socket->TakeReplyPlace() : nullptr,
            Socket ? Socket->Arrived() : Clock::now()};
}

void answerTooLate(const THostConnectionPtr& Socket) {
    send(Socket, FailedReply(), "The request waited too long for the database; sending FAILED.");
}

// A write whose outcome no server could tell within the request's time: neither SUCCESS nor FAILED
// would be known to be true, so the host gets no reply and its connection is closed.
void answerUnknown(const THostConnectionPtr& Socket) {
    TraceDev(
        "***Whether the request was stored is not known; the host's connection is closed without a reply.");
    if (Socket)
        Socket->Close();
}

// Event thread: while the database is being opened a request waits for the open to end, bounded;
// true when it was put to wait (Retry runs it again then).
bool waitForOpen(TEngineState& engine, const TArrival& Arrival, const THostConnectionPtr& Socket,
                 std::function<void()> Retry) {
    ExpectThread(TThreadRole::Event);
    if (!engine.Database || !engine.DBOpening)
        return false;
    if (!engine.WaitingForOpen)
        engine.WaitingForOpen = std::make_unique<TOpenWaiters>();
    TraceDev("The database is being opened; the request waits for it.");
    engine.WaitingForOpen->Add(Arrival.At + RequestBound, std::move(Retry),
                               [Socket] { answerTooLate(Socket); });
    return true;
}

// Event thread: queues a ticket's database work on its lane once an open under way has ended,
// answered FAILED should it not start within its 30 s.
void postTicket(TEngineState& engine, const std::string& Key, TDatabaseThread::TJob Job,
                const THostConnectionPtr& Socket, const TArrival& Arrival) {
    ExpectThread(TThreadRole::Event);
    if (waitForOpen(engine, Arrival, Socket,
                    [&engine, Key, Job, Socket, Arrival] { postTicket(engine, Key, Job, Socket, Arrival); }))
        return;
    if (!engine.DBOpen) {
        send(Socket, FailedReply(), "The database is not open; sending FAILED.");
        return;
    }
    // Its time went while it waited (behind the host's earlier commands, or for an open): too little is
    // left for a statement, so it never runs.
    if (Clock::now() >= Arrival.At + RequestBound - RunMargin) {
        send(Socket, FailedReply(), "The request's 30 s from its arrival have passed; sending FAILED.");
        return;
    }
    engine.LastDBTime = engine.Now();
    // The deadline bounds the request's run too: it is answered within its 30 s once started.
    TJobDeadline deadline{Arrival.At + RequestBound, [Socket] { answerTooLate(Socket); }, true};
    // The hold goes with the job, after whatever the job handed on for its answer.
    auto held = [Job = std::move(Job), hold = Arrival.Hold](TCDDB& db) { Job(db); };
    if (!engine.Database->PostFor(Key, std::move(held), std::move(deadline))) {
        send(Socket, FailedReply(), "The database did not take the request; sending FAILED.");
    }
}

// The database lane of a ticket's requests: its card number's first 6 digits, the receipt number that
// the unique-receipt rule compares, so that two tickets that rule sets against each other never run
// side by side, and the requests of one ticket run in order.
std::string laneKey(const tTran& T) {
    return T.Cardholder.substr(0, 6);
}

// The card number a secure barcode stands for: "000000" + ticket + "0000", last 10 characters.
std::string secureCardNumber(const std::string& Ticket) {
    return RightStr("000000" + Ticket + "0000", 10);
}

// Hands a value code to the card-writing worker. An empty code would make a blank card reported as
// paid, so it is refused instead.
void startWriter(TEngineState& engine, TEncoder& Encoder, const std::string& code,
                 const THostConnectionPtr& Socket, bool dup, const tTran* T) {
    if (code.empty()) {
        send(Socket, FailedReply(), "No value code to write on a card; sending FAILED.");
        return;
    }
    TraceDev("Creating thread...");
    std::uint64_t id = engine.Routes().StartCardWriter(Encoder, code, Socket, dup, T);
    TraceDev("Thread " + std::to_string(id) + " created.");
}

void printReceipt(TEngineState& engine, const std::string& Printer, const std::string& barcode,
                  const std::string& receipt, const tTran& T) {
    engine.Routes().PrintReceipt({{"BARCODE", barcode},
                                  {"RECEIPT_NBR", receipt},
                                  {"AMT_REQ", FormatCurrency(T.AmountReq)},
                                  {"PRINTER", Printer}});
}

// What one encode carries from the event thread to the database thread and back: settings and
// device fields are copied, so the database thread reads nothing the event thread owns.
struct TEncodeRequest {
    TEngineState* Engine = nullptr; // outlives its requests: the stop waits for the database thread
    TEncoder* Encoder = nullptr;    // the engine keeps its devices for the run
    THostConnectionPtr Socket;
    tTran T;
    std::string Code, Barcode, Receipt;
    TMoney Encoded = 0;
    QDateTime Date;
    bool NullDev = false;
    bool SecureBarcodes = false;
    bool SendDupes = true;
    int CoinType = 0;
    bool PrintFlag = false;
    std::string PrinterName;
    tTran Initial; // T as the request came: a run again starts from it
};
using TEncodeRequestPtr = std::shared_ptr<TEncodeRequest>;

// Event thread: the same ticket again is answered as a repeat (its change paid and recorded before).
void answerRepeat(const TEncodeRequestPtr& r) {
    ExpectThread(TThreadRole::Event);
    TEncoder& Encoder = *r->Encoder;
    if (r->NullDev) {
        if (r->SendDupes) {
            std::string text = DuplicateReply(r->Barcode);
            send(r->Socket, text, SendingBarcodeLine(HostReply::Duplicate, text));
        } else {
            std::string text = SuccessReply(r->Barcode);
            send(r->Socket, text, SendingBarcodeLine(HostReply::Success, text));
        }
    } else {
        startWriter(*r->Engine, Encoder, r->Code, r->Socket, r->SendDupes, nullptr);
    }
    if (Encoder.PrintFlag)
        printReceipt(*r->Engine, r->PrinterName, r->Barcode, r->Receipt, r->T);
    else
        TraceDev("No print.");
}

// Database: the same ticket again on the no-encoder device with change paid by the coin dispenser.
// The card is written, the change paid (on the event thread, which drives the dispenser) and
// recorded, all before the reply and on the ticket's lane, so that a void of it comes after.
void repeatWithChange(TEngineState& engine, TCDDB& db, tTran& T) {
    ExpectThread(TThreadRole::Database);
    // Coins cannot wait for a group's commit, nor be taken back: this request runs alone.
    RunAloneIfInGroup();
    const TMoney remembered = T.AmountAuth;
    if (db.InsertUpdateCard(T) != TCardWrite::Written)
        return;
    RunOnEventThread([&engine, &T] { PayTicketChange(engine, T); });
    RecordChange(db, T, remembered);
}

// Database thread or lane: looks the card up and, on the no-encoder device, stores a new one. A card
// found within the look-back is the same card when it is active, of the encoded amount and of the
// day. The row that holds the card number outside the look-back, or that another writer stored since
// the lookup, is a repeat only when it is the same active card with its whole amount still on it;
// any other is a duplicate receipt.
void encodeOnDatabase(TCDDB& db, const TEncodeRequestPtr& r) {
    ExpectThread(TThreadRole::Database);
    r->T = r->Initial;
    tTran& T = r->T;
    const TLookup found = LoadCardForTran(db, T, false, r->SecureBarcodes);
    if (found == TLookup::Failed) {
        send(r->Socket, FailedReply(), "The card lookup failed; sending FAILED.");
        return;
    }
    if (found == TLookup::Found || found == TLookup::FoundOutsideLookBack) {
        TraceDev("Card already exists.");
        const bool same = found == TLookup::Found ? T.CardStatus == CardActive && T.CardAmt == r->Encoded &&
                                                        T.IssuedDate.date() == r->Date.date()
                                                  : StoredCardIsRepeat(T, r->Encoded, r->Date);
        if (!same) {
            TraceDev("Cannot continue...pre-existing 6-digit receipt");
            reply(r->Socket, FailedReply("Duplicate receipt detected."));
            return;
        }
        if (r->NullDev && r->CoinType == 2)
            repeatWithChange(*r->Engine, db, T);
        handOver([r] { answerRepeat(r); });
        return;
    }
    TraceDev("No card found.");
    if (!r->NullDev) {
        handOver([r] { startWriter(*r->Engine, *r->Encoder, r->Code, r->Socket, false, &r->T); });
        return;
    }
    switch (db.InsertUpdateCard(T)) {
    case TCardWrite::Written: {
        // The receipt's line goes to the trace with the request's others, in one write before the reply.
        TraceDev(r->PrintFlag ? "Using printer " + r->PrinterName : std::string("No print."));
        std::string text = SuccessReply(r->Barcode);
        send(r->Socket, text, SendingBarcodeLine(HostReply::Success, text));
        // The receipt is handed to its worker before this job ends: a stop that the host asks for
        // right after the reply still prints it.
        if (r->PrintFlag)
            AfterCommit([r] { printReceipt(*r->Engine, r->PrinterName, r->Barcode, r->Receipt, r->T); });
        return;
    }
    case TCardWrite::Taken:
        if (!StoredCardIsRepeat(T, r->Encoded, r->Date)) {
            TraceDev("Cannot continue...pre-existing 6-digit receipt");
            reply(r->Socket, FailedReply("Duplicate receipt detected."));
            return;
        }
        TraceDev("The card stored is this ticket's; answered as a repeat.");
        if (r->CoinType == 2)
            repeatWithChange(*r->Engine, db, T);
        handOver([r] { answerRepeat(r); });
        return;
    case TCardWrite::Unknown:
        answerUnknown(r->Socket);
        return;
    case TCardWrite::Failed:
        break;
    }
    send(r->Socket, FailedReply(), SendingLine(FailedReply()));
}

// Event thread: the encode once the device's key is known.
void encodeWithKey(TEngineState& engine, TEncoder& Encoder, const std::string& Ticket,
                   const THostConnectionPtr& Socket, TMoney Amount, const QDateTime& Date,
                   const TArrival& Arrival) {
    ExpectThread(TThreadRole::Event);
    if (Encoder.ATMKey.empty()) {
        TraceDev("The device has no key; it cannot encode.");
        reply(Socket, FailedReply());
        return;
    }

    TEncodeAmounts amounts = WorkOutAmounts(Amount, engine.CoinType, Encoder.RoundMethod, engine.SmallCoin);
    if (amounts.Encoded == 0) {
        TraceDev("Cannot encode 0 amount.");
        reply(Socket, FailedReply("Cannot encode 0 amount."));
        return;
    }

    std::string code, receipt, cardNumber;
    if (!engine.SecureBarcodes) {
        std::string track;
        try {
            EncodeTicketTrack2(Ticket, Encoder.ATMKey, amounts.Encoded, Date, track);
        } catch (const std::exception& e) {
            TraceDev(std::string("Could not encode track: ") + e.what());
            reply(Socket, FailedReply());
            return;
        }
        code = track.substr(1, track.size() - 2);
        receipt = code.substr(6, 6);
        cardNumber = code.substr(6, 10);
    } else {
        cardNumber = secureCardNumber(Ticket);
        receipt = cardNumber;
    }

    if (Encoder.ZkSettings && Encoder.ZkSettings->DoCapture)
        SendSnaporaCapture(engine.SnaporaAddr, engine.SnaporaPort, Encoder.ZkSettings->CamName, receipt,
                           Amount);

    if (!engine.Database) {
        startWriter(engine, Encoder, code, Socket, false, nullptr);
        return;
    }
    auto r = std::make_shared<TEncodeRequest>();
    r->T = tTran(engine.Now());
    tTran& T = r->T;
    T.DeviceID = Encoder.ATMDevID;
    T.Cardholder = cardNumber.substr(0, tTran::CardholderLen);
    T.AmountAuth = 0;
    T.TypeCode = TranEncodeRequest;
    T.Bin = "111101";
    T.IssuedDate = Date;
    T.SAIBankCode = Encoder.SAIBankCode.substr(0, tTran::SAIBankCodeLen);
    if (engine.SecureBarcodes) {
        r->Barcode = SecureBarcodeHash(cardNumber, Amount, Date);
        T.BarcodeHash = ShortHash16(r->Barcode, Encoder.ATMKey);
    } else {
        r->Barcode = code.substr(6, 2) + code.substr(27, 4) + code.substr(12, 4);
    }
    T.AmountReq = amounts.Requested;

    r->Engine = &engine;
    r->Encoder = &Encoder;
    r->Socket = Socket;
    r->Code = code;
    r->Receipt = receipt;
    r->Encoded = amounts.Encoded;
    r->Date = Date;
    r->NullDev = Encoder.AnswersTicketsItself();
    r->SecureBarcodes = engine.SecureBarcodes;
    r->SendDupes = engine.SendDupes;
    r->CoinType = engine.CoinType;
    r->PrintFlag = Encoder.PrintFlag;
    r->PrinterName = Encoder.PrinterName;
    r->Initial = r->T;
    postTicket(
        engine, laneKey(T), [r](TCDDB& db) { encodeOnDatabase(db, r); }, Socket, Arrival);
}

} // namespace

TEncodeAmounts WorkOutAmounts(TMoney Amount, int ChangeSetting, int RoundMethod, int SmallCoin) {
    TEncodeAmounts a;
    a.Dollars = Amount / MoneyScale * MoneyScale;
    TMoney fraction = Amount - a.Dollars; // 1/10000 units below one whole unit
    TMoney cents = fraction / MoneyCent;
    TMoney rest = fraction % MoneyCent;
    if (rest > MoneyCent / 2 || (rest == MoneyCent / 2 && cents % 2 == 1))
        ++cents;
    a.Cents = static_cast<int>(cents);
    if (ChangeSetting == 2 || ChangeSetting == 3)
        a.Cents = RoundAmount(a.Cents, static_cast<TRoundMethod>(RoundMethod), SmallCoin);
    if (a.Cents == 100) {
        a.Dollars += MoneyScale;
        a.Cents = 0;
    }
    TMoney centsValue = static_cast<TMoney>(a.Cents) * MoneyCent;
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

void PayTicketChange(TEngineState& engine, tTran& T) {
    ExpectThread(TThreadRole::Event);
    engine.Routes().PayChange(T);
    T.DeviceID = engine.CoinDevID;
    if (T.AmountAuth > 0) {
        if (T.AmountAuth == T.AmountReq % MoneyScale) {
            T.TypeCode = TranCompleted;
        } else {
            T.TypeCode = TranPartialChange;
            T.VoidCode = VoidPartialChange;
        }
    }
}

void RecordChange(TCDDB& DB, tTran T, TMoney Remembered) {
    ExpectThread(TThreadRole::Database);
    if (T.AmountAuth > 0)
        DB.InsertUpdateTran(T);
    if (T.AmountAuth != Remembered)
        DB.InsertUpdateCard(T);
}

void PayAndRecordChange(TEngineState& engine, tTran& T) {
    ExpectThread(TThreadRole::Event);
    const TMoney remembered = T.AmountAuth;
    PayTicketChange(engine, T);
    if (!engine.Database)
        return;
    // On the ticket's lane: a void of the ticket that follows finds the payment recorded.
    if (!engine.Database->PostFor(laneKey(T),
                                  [T, remembered](TCDDB& db) { RecordChange(db, T, remembered); }))
        TraceDev("***Error: the change paid for receipt " + laneKey(T) + " is not recorded.");
}

bool StoredCardIsRepeat(const tTran& Stored, TMoney Amount, const QDateTime& Date) {
    return Stored.CardStatus == CardActive && Stored.CardAmt == Amount &&
           Stored.AmountReq == Stored.CardAmt && Stored.IssuedDate.date() == Date.date();
}

TLookup LoadCardForTran(TCDDB& DB, tTran& T, bool Voiding, bool SecureBarcodes) {
    ExpectThread(TThreadRole::Database);
    return SecureBarcodes ? DB.LoadCardbyBarcode(T) : DB.LoadCard(T, Voiding);
}

namespace {

void kvEncodeArrived(TEngineState& engine, TEncoder& Encoder, const std::string& Ticket,
                     const THostConnectionPtr& Socket, TMoney Amount, const QDateTime& Date,
                     const TArrival& Arrival) {
    if (Encoder.ATMDevID == 0 || Encoder.KeyRead) {
        encodeWithKey(engine, Encoder, Ticket, Socket, Amount, Date, Arrival);
        return;
    }
    // The key comes with the open under way.
    TEncoder* device = &Encoder;
    if (waitForOpen(engine, Arrival, Socket, [&engine, device, Ticket, Socket, Amount, Date, Arrival] {
            kvEncodeArrived(engine, *device, Ticket, Socket, Amount, Date, Arrival);
        }))
        return;
    // The key is read again with the database; while it is not open the key is not waited for (the
    // retry reopens it).
    if (engine.Database && engine.DBOpen) {
        OpenSiteDatabase(engine, [&engine, device, Ticket, Socket, Amount, Date, Arrival](bool prepared) {
            if (prepared && device->KeyRead) {
                engine.LastDBTime = engine.Now();
                encodeWithKey(engine, *device, Ticket, Socket, Amount, Date, Arrival);
            } else {
                reply(Socket, KeyUnreadReply());
            }
        });
        return;
    }
    reply(Socket, KeyUnreadReply());
}

} // namespace

void KvEncode(TEngineState& Engine, TEncoder& Encoder, const std::string& Ticket,
              const THostConnectionPtr& Socket, TMoney Amount, const QDateTime& Date) {
    TraceDev("Entering KvEncode...");
    kvEncodeArrived(Engine, Encoder, Ticket, Socket, Amount, Date, arrive(Socket));
}

namespace {

struct TVoidRequest {
    THostConnectionPtr Socket;
    tTran T;
    bool SecureBarcodes = false;
    bool NoPartialPay = false;
    tTran Initial; // T as the request came: a run again starts from it
};

// Database thread or lane: looks the ticket's card up and voids it, answering the host from here.
void voidOnDatabase(TCDDB& db, TVoidRequest& r) {
    ExpectThread(TThreadRole::Database);
    r.T = r.Initial;
    tTran& T = r.T;
    const THostConnectionPtr& Socket = r.Socket;
    try {
        TraceDev("Loading card...");
        const TLookup found = LoadCardForTran(db, T, true, r.SecureBarcodes);
        if (found == TLookup::Failed) {
            send(Socket, FailedReply(), "The card lookup failed. Sending FAILED.");
            return;
        }
        if (found == TLookup::NotFound) {
            send(Socket, FailedReply(), "Card not found. Sending FAILED.");
            return;
        }
        if (T.CardStatus == CardVoided) {
            reply(Socket, SuccessReply());
            return;
        }
        if (T.AmountReq <= 0 || T.CardStatus != CardActive) {
            send(Socket, RejectedReply(), "Amount requested=0 or card not active. Sending REJECTED.");
            return;
        }
        TMoney available = T.AmountReq;
        T.CardStatus = CardVoided;
        T.AmountAuth = 0;
        const TCardWrite written = db.InsertUpdateCard(T);
        if (written == TCardWrite::Unknown) {
            answerUnknown(Socket);
            return;
        }
        if (written != TCardWrite::Written) {
            send(Socket, FailedReply(), "The voided card could not be stored. Sending FAILED.");
            return;
        }
        TMoney used = T.CardAmt - available;
        if (used == 0 || (r.NoPartialPay && used < MoneyScale))
            reply(Socket, SuccessReply());
        else
            reply(Socket, PartialPayReply(FormatMoney2(used), FormatMoney2(T.CardAmt)));
    } catch (const std::exception& e) {
        TraceDev(std::string("Error:") + e.what());
        send(Socket, FailedReply());
    }
}

} // namespace

namespace {

// Event thread: works out the ticket's card number and hands the void to its database lane.
void voidArrived(TEngineState& engine, TEncoder& Encoder, const std::string& Ticket, TMoney Amount,
                 const QDateTime& Date, const THostConnectionPtr& Socket, const TArrival& Arrival) {
    ExpectThread(TThreadRole::Event);
    auto r = std::make_shared<TVoidRequest>();
    r->T = tTran(engine.Now());
    tTran& T = r->T;
    if (Encoder.ATMKey.empty()) {
        TraceDev("The device has no key; it cannot void.");
        send(Socket, FailedReply());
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
            T.Cardholder = track.substr(7, 10);
        }
    } catch (const std::exception& e) {
        TraceDev(std::string("Error:") + e.what());
        send(Socket, FailedReply());
        return;
    }
    if (!engine.Database) {
        send(Socket, FailedReply());
        return;
    }
    T.Bin = "111101";
    T.AmountReq = Amount;
    T.AmountAuth = Amount;
    T.TypeCode = TranCompleted;
    r->Socket = Socket;
    r->SecureBarcodes = engine.SecureBarcodes;
    r->NoPartialPay = engine.NoPartialPay;
    r->Initial = r->T;
    postTicket(
        engine, laneKey(T), [r](TCDDB& db) { voidOnDatabase(db, *r); }, Socket, Arrival);
}

} // namespace

void VoidTicket(TEngineState& Engine, TEncoder& Encoder, const std::string& Ticket, TMoney Amount,
                const QDateTime& Date, const THostConnectionPtr& Socket) {
    voidArrived(Engine, Encoder, Ticket, Amount, Date, Socket, arrive(Socket));
}
