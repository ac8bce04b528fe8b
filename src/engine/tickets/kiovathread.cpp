#include "engine/tickets/kiovathread.h"

#include "devices/Encoders.h"
#include "engine/host/HostReplies.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseThread.h"
#include "engine/sitedb/TranRecord.h"
#include "engine/state/EngineRoutes.h"
#include "engine/state/EngineState.h"
#include "engine/tickets/TicketRoad.h"
#include "support/EventThread.h"
#include "support/ThreadRole.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <chrono>
#include <exception>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto PollInterval = 100ms;
constexpr auto RemovalWait = 15s;
constexpr int DefaultWriteTimeout = 15; // seconds, for a device without a Timeout of its own
// A request is answered within this time of the worker's start.
constexpr auto ReplyBound = 30s;
// How long the card's store may wait for the database to take it. Once taken it is waited for to its
// end, and its result is the reply: a store the worker gave up on is never made later.
constexpr auto DatabaseWait = 30s;

std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

TKiovaThread::TKiovaThread(TEngineState& Engine, TEncoder& Encoder, const std::string& Track2,
                           THostConnectionPtr Socket, bool DupFlag, const tTran* T)
    : MySocket(std::move(Socket)), Dup(DupFlag), MyTrack2(Track2), MyEngine(Engine), MyEncoder(Encoder) {
    TraceWrite(std::string("Entered TKiovaThread.Create; Assigned(T)=") + (T ? "True" : "False"));
    if (T) {
        // Only the card's own fields: the worker's record starts as a fresh transaction.
        MyT = std::make_unique<tTran>(Engine.Now());
        MyT->Bin = T->Bin;
        MyT->Cardholder = T->Cardholder;
        MyT->SAIBankCode = T->SAIBankCode;
        MyT->AmountReq = T->AmountReq;
        MyT->DeviceID = T->DeviceID;
        MyT->IssuedDate = T->IssuedDate;
        MyT->BarcodeHash = T->BarcodeHash;
        MyT->AmountAuth = T->AmountAuth;
    }
}

TKiovaThread::~TKiovaThread() = default;

std::uint64_t TKiovaThread::Create(TEngineState& Engine, TEncoder& Encoder, const std::string& Track2,
                                   THostConnectionPtr Socket, bool DupFlag, const tTran* T) {
    std::unique_ptr<TKiovaThread> worker(
        new TKiovaThread(Engine, Encoder, Track2, std::move(Socket), DupFlag, T));
    THostConnectionPtr host = worker->MySocket;
    try {
        return Workers::Start("card writer", [self = std::move(worker)] {
            self->ThreadID = Workers::ThreadID();
            self->Execute();
        });
    } catch (const std::exception& e) {
        // No thread, no write: the worker went with the failed start, so the host is answered here.
        TraceWrite(std::string("***Error starting the card writer: ") + e.what());
        if (host)
            SendReply(host, FailedReply(), SendingLine(FailedReply()));
        return 0;
    }
}

void TKiovaThread::Trace(const std::string& Msg) const {
    TraceWrite(std::to_string(ThreadID) + ": " + Msg);
}

void TKiovaThread::Send(const std::string& Text) {
    if (!MySocket)
        return;
    try {
        // Told in the trace when it goes out: not for a host that has gone meanwhile.
        MySocket->Send(Text, std::to_string(ThreadID) + ": " + SendingLine(Text));
    } catch (const std::exception& e) {
        Trace(std::string("Error sending: ") + e.what());
    } catch (...) {
        Trace("Error sending: unknown error");
    }
}

void TKiovaThread::WriteCard() {
    TraceWrite("Entering WriteCard...");
    TDatabaseThread* database = MyEngine.Database.get();
    if (!database) {
        TraceWrite("No database; the card is not stored.");
        DBResult = false;
        return;
    }
    // The job works on copies: a worker that stops waiting leaves nothing of its own to it.
    struct TOutcome {
        tTran T;
        TCardWrite Result = TCardWrite::Failed;
    };
    auto outcome = std::make_shared<TOutcome>();
    outcome->T = *MyT;
    const TMoney requested = MyT->AmountReq;
    const QDateTime issued = MyT->IssuedDate;
    const bool sendDupes = MyEngine.SendDupes;
    if (!database->Run([outcome](TCDDB& db) { outcome->Result = db.InsertUpdateCard(outcome->T); },
                       DatabaseWait)) {
        Trace("The database did not store the card in time.");
        DBResult = false;
        return;
    }
    *MyT = outcome->T;
    switch (outcome->Result) {
    case TCardWrite::Written:
        DBResult = true;
        break;
    case TCardWrite::Taken:
        // Another writer stored the ticket's card since the lookup: the card just written is a repeat
        // of it when it is the same active card with its whole amount.
        if (!StoredCardIsRepeat(*MyT, requested, issued)) {
            Trace("The card stored is not this request's; the ticket is a duplicate receipt.");
            DBResult = false;
            break;
        }
        DBResult = true;
        Taken = true;
        Dup = sendDupes;
        break;
    case TCardWrite::Unknown:
        Trace("***Whether the card was stored is not known: the connection broke after it was sent.");
        DBResult = false;
        break;
    case TCardWrite::Failed:
        DBResult = false;
        break;
    }
}

void TKiovaThread::SyncCoinAndTran() {
    ExpectThread(TThreadRole::Event);
    PayAndRecordChange(MyEngine, *MyT);
}

void TKiovaThread::EjectAndWaitForRemoval() {
    try {
        Trace("Ejecting card.");
        MyEncoder.EjectCard();
        Trace("Waiting for removal...");
        const auto first = Clock::now();
        while (MyEncoder.CardInserted() && Clock::now() - first < RemovalWait)
            std::this_thread::sleep_for(PollInterval);
    } catch (...) {
        Trace("***Error: " + errorText(std::current_exception()));
    }
}

TMCPEncodeResult TKiovaThread::EncodeTrack2(bool& timedOut) {
    const int limit = MyEncoder.Timeout() > 0 ? MyEncoder.Timeout() : DefaultWriteTimeout;
    // A host that waits for each reply sends its next request while the write before it still ends
    // (its last steps come after its reply): the device is waited for, as long as this write can
    // still end within the request's time.
    if (!MyEncoder.TakeDevice(Started + ReplyBound - std::chrono::seconds(limit)))
        Trace("The device is still held by another request.");
    Trace("Encoding track 2: " + std::to_string(MyTrack2.size()) + " characters");
    MyEncoder.SetTrack2(MyTrack2);
    MyEncoder.SetRetries(2);
    MyEncoder.EncodeTrack2();

    // The write timed out only when the device was still writing as the time ran out: a device
    // that has finished has written the card, however late its last status read came back.
    const auto start = Clock::now();
    bool encoding = MyEncoder.Encoding();
    while (encoding && Clock::now() - start <= std::chrono::seconds(limit)) {
        std::this_thread::sleep_for(PollInterval);
        encoding = MyEncoder.Encoding();
    }
    timedOut = encoding;
    return timedOut ? TMCPEncodeResult::Waiting : MyEncoder.EncodeResult();
}

void TKiovaThread::StoreAndAnswer(bool good) {
    DBResult = !MyT;
    if (MyT && good)
        WriteCard();

    if (MySocket) {
        std::string word = HostReply::Failed;
        if (good && DBResult)
            word = Dup ? HostReply::Duplicate : HostReply::Success;
        Send(WordReply(word));
    }
    // The host has its answer: a later failure is traced, never answered with the opposite word.
    MySocket.reset();
}

void TKiovaThread::PayChange(bool good) {
    if (good && DBResult && MyT && !Taken) {
        RunOnEventThread([this] {
            if (MyEngine.CoinType == 2)
                SyncCoinAndTran();
        });
    }
}

void TKiovaThread::ShowEncodeResult(TDriverCardReader* reader, bool timedOut, TMCPEncodeResult result) {
    if (timedOut) {
        Trace("Encode timed out.");
        if (reader) {
            reader->SetLED(TMcpLEDClr::Red, false);
            std::this_thread::sleep_for(2000ms);
            Trace("Back from nap.");
            reader->SetLED(TMcpLEDClr::Off, false);
            Trace("LED off.");
        }
    } else if (result == TMCPEncodeResult::Success) {
        Trace("Good encode.");
        if (reader) {
            reader->SetLED(TMcpLEDClr::Green, false);
            std::this_thread::sleep_for(1500ms);
            reader->SetLED(TMcpLEDClr::Off, false);
        }
    } else {
        Trace("Bad encode.");
        if (reader) {
            reader->SetLED(TMcpLEDClr::Red, false);
            std::this_thread::sleep_for(2000ms);
            reader->SetLED(TMcpLEDClr::Off, false);
        }
    }
}

void TKiovaThread::ReleaseDevice(TDriverCardReader* reader, bool opened, bool timedOut) {
    std::this_thread::sleep_for(PollInterval);
    if (opened && !timedOut) {
        try {
            Trace("Ejecting card.");
            MyEncoder.EjectCard();
        } catch (...) {
            Trace("***Error: " + errorText(std::current_exception()));
        }
    }

    std::this_thread::sleep_for(PollInterval);
    try {
        if (reader) {
            // A reader that another request holds open is left to that request.
            if (opened) {
                Trace("Closing device.");
                MyEncoder.CloseDevice();
            }
        } else {
            MyEncoder.CloseDevice();
        }
    } catch (...) {
        Trace("***Error closing device: " + errorText(std::current_exception()));
    }
}

void TKiovaThread::Execute() {
    Started = std::chrono::steady_clock::now();
    TDriverCardReader* reader = MyEncoder.AsDriverCardReader();
    bool opened = false;
    bool timedOut = false;

    try {
        if (reader) {
            Trace("Opening device");
            reader->OpenInstance();
            opened = true;
            EjectAndWaitForRemoval();
        }

        const TMCPEncodeResult result = EncodeTrack2(timedOut);
        const bool good = !timedOut && result == TMCPEncodeResult::Success;

        StoreAndAnswer(good);
        PayChange(good);
        ShowEncodeResult(reader, timedOut, result);
    } catch (...) {
        Trace("***Error: " + errorText(std::current_exception()));
        Send(FailedReply());
    }
    MySocket.reset();

    ReleaseDevice(reader, opened, timedOut);

    MyT.reset();
    Trace("Thread terminating.");
}
