#pragma once
// The card-writing worker: one thread per request that writes a track-2 image through a card writer's
// device object, answers the host with one word and, for a new card, stores the card row and pays its
// change. The event thread keeps serving other devices meanwhile; the worker's database work runs on
// the database thread (the worker waits for it, bounded) and its coin work on the event thread
// through RunOnEventThread. The worker is counted among the program's workers and frees itself when
// it ends.
#include "support/HostConnection.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class TEncoder;
class TDriverCardReader;
class tTran;
struct TEngineState;
enum class TMCPEncodeResult : int;

class TKiovaThread {
public:
    // Starts a worker. Encoder is borrowed and must outlive it (the engine's stop waits for its
    // workers before it frees the devices). Socket may be null (no reply); it is held until the worker has
    // replied, and a connection that closed meanwhile drops the reply. T may be null; otherwise the worker
    // takes its own copy before this returns. Returns the worker's thread id (a number unique in the run that
    // prefixes the worker's trace lines), 0 when no thread could be started (the host is then answered
    // "FAILED").
    static std::uint64_t Create(TEngineState& Engine, TEncoder& Encoder, const std::string& Track2,
                                THostConnectionPtr Socket, bool DupFlag, const tTran* T);

    ~TKiovaThread();
    TKiovaThread(const TKiovaThread&) = delete;
    TKiovaThread& operator=(const TKiovaThread&) = delete;

private:
    TKiovaThread(TEngineState& Engine, TEncoder& Encoder, const std::string& Track2,
                 THostConnectionPtr Socket, bool DupFlag, const tTran* T);

    // The thread body: the steps below in order, the device released whatever happened.
    void Execute();
    // A card reader: hands back a card left in it and waits, bounded, for it to be taken.
    void EjectAndWaitForRemoval();
    // Writes the track and waits, bounded, for the device to finish. timedOut: it was still writing.
    TMCPEncodeResult EncodeTrack2(bool& timedOut);
    // Stores the card of a good write and answers the host; the connection is let go after.
    void StoreAndAnswer(bool good);
    // A stored new card's change, paid on the event thread.
    void PayChange(bool good);
    // The reader's light after the write.
    void ShowEncodeResult(TDriverCardReader* reader, bool timedOut, TMCPEncodeResult result);
    // Ejects the written card and closes the device this worker opened.
    void ReleaseDevice(TDriverCardReader* reader, bool opened, bool timedOut);
    // Stores the new card through the database thread.
    void WriteCard();
    // Event thread: pays the card's change and has it recorded.
    void SyncCoinAndTran();

    void Trace(const std::string& Msg) const;
    void Send(const std::string& Text);

    THostConnectionPtr MySocket;
    bool Dup = false;
    bool DBResult = false;
    bool Taken = false; // the new card had been stored by another writer: a repeat, no change paid
    std::unique_ptr<tTran> MyT;
    std::string MyTrack2;   // never traced
    TEngineState& MyEngine; // its database, settings and routes; the stop waits for the worker
    TEncoder& MyEncoder;
    std::uint64_t ThreadID = 0;
    std::chrono::steady_clock::time_point Started;
};
