#pragma once
// The request workers for the host commands that take seconds to answer: "READ" on any device
// (TLicReadThread: card readers directly, the E-Seek reader and the ID scanner through their agents),
// "GET" on the ID scanner (TLicScanThread) and on the fingerprint scanner (TCrossmatchThread). Each
// request gets its own thread, which replies on the host's connection itself and frees itself.
//
// The agents hand their results back in files of fixed names in the private exchange folder, shared
// by every device of a kind, and an agent needs the person at the kiosk: so a device, or a family of
// devices that share exchange files, serves one request at a time. A request that arrives while
// another one runs there is refused at once with the failure reply of its command ("EOF" CR LF for
// READ, "EOF!" for GET).
//
// Track data and the fields read from licences are never traced.
#include "engine/agentwork/AgentRun.h"
#include "engine/host/HostReplies.h"
#include "engine/state/EngineRoutes.h"
#include "support/HostConnection.h"

#include <QDateTime>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TEncoder;
struct TEngineState;
class TAgentLicenceReader;
class TDriverCardReader;
class TFingerprintScanner;
class TIdScanner;

// Number of workers of this unit that have not ended yet (tests wait for 0 before they drop the
// devices the workers borrow).
int RunningLicThreads();

// A scanner's TimeCaptured, read under the lock that the workers write it under: for the event
// thread while a worker may be storing a new scan.
QDateTime ScanTimeCaptured(const TIdScanner& Scanner);

// Common part of the three workers: thread id, trace, reply, and the device claim held for the
// worker's life.
class TLicThreadBase {
public:
    virtual ~TLicThreadBase();
    TLicThreadBase(const TLicThreadBase&) = delete;
    TLicThreadBase& operator=(const TLicThreadBase&) = delete;

protected:
    TLicThreadBase(TEngineState& Engine, THostConnectionPtr Socket, std::string ClaimKey);

    // Claims the device, starts the thread on Execute and hands the object to it. Returns the
    // thread's id; 0 when the device is busy or no thread could be started -- the host has then had
    // FailureReply.
    static std::uint64_t Start(std::unique_ptr<TLicThreadBase> Worker, const char* What);

    virtual void Execute() = 0;
    // The reply for a request that cannot be carried out.
    virtual std::string FailureReply() const = 0;

    // Writes "<thread id>: Msg" to the trace.
    void ThreadTrace(const std::string& Msg) const;
    // Sends on the host's connection (nothing without one) and notes that the host has an answer.
    void Send(const std::string& Text);
    // The host is answered by a device object's own reply; notes it.
    void Replied() { replied = true; }
    bool HasReplied() const { return replied; }
    // Sends FailureReply unless the host has had an answer.
    void FailUnlessReplied();
    // The connection is let go once the host has its answer.
    void ReleaseSocket() { MySocket.reset(); }

    // Starts an agent from the program folder into Run; traces and returns false when it cannot be
    // started.
    bool StartAgent(const std::string& Name, const std::vector<std::string>& Args, TAgentRun& Run);
    // An agent given up on is ended: a late result of it must never answer a later request.
    void EndAgent(const TAgentRun& Run);
    // Sleeps, in the waits' units.
    static void Nap(std::chrono::milliseconds Time);

    THostConnectionPtr MySocket;
    TLicWaits Waits;
    TEngineState& MyEngine; // its routes and settings; the stop waits for the worker
    std::uint64_t ThreadID = 0;

private:
    std::string claimKey;
    bool claimed = false;
    bool replied = false;
};

// "READ" on a device: card readers, E-Seek reader, ID scanner.
class TLicReadThread : public TLicThreadBase {
public:
    // Encoder is borrowed and must outlive the worker (the engine keeps its devices for the run).
    // Socket may be null (a serial host: no reply). EncoderIndex is the device's position among the
    // devices this build serves. Returns the thread id, 0 when none was started.
    static std::uint64_t Create(TEngineState& Engine, TEncoder& Encoder, THostConnectionPtr Socket,
                                int EncoderIndex);

    // The field list decoded from the three tracks, in one write; "EOF" alone when they give no
    // licence number (a card that is no licence among them). Raises std::invalid_argument when the
    // licence data cannot be decoded (nothing is sent then).
    void SendResults(const std::string& Track1, const std::string& Track2, const std::string& Track3,
                     const THostConnectionPtr& Socket);

private:
    TLicReadThread(TEngineState& Engine, TEncoder& Encoder, THostConnectionPtr Socket, int EncoderIndex);

    void Execute() override;
    std::string FailureReply() const override { return ReadEndReply(); }
    // Reader: the device's driver-card role, null for a reader that needs no opening.
    void CardPath(TDriverCardReader* Reader);
    void EseekPath(TAgentLicenceReader& Reader);
    void ScanShellPath(TIdScanner& Scanner);

    int fEncoderIndex;
    int AgentNumber; // the number the E-Seek agent gets: the device's settings section less one
    TEncoder& MyEncoder;
};

// "GET" on a scanner that answers with an image: the ID scanner (TLicScanThread) and the fingerprint
// scanner (TCrossmatchThread). Each asks its agent for the scanner's image and sends it, or "EOF!" when
// none comes. Role is the scanner role a device takes; each role has its own request, in its own file.
template <class Role> class TImageGetThread : public TLicThreadBase {
public:
    // Starts the worker on a device that takes Role (Device is borrowed, as for TLicReadThread); false,
    // with nothing done, when the device takes none.
    static bool CreateOn(TEngineState& Engine, TEncoder& Device, THostConnectionPtr Socket);

private:
    TImageGetThread(TEngineState& Engine, TEncoder& Device, Role& TheScanner, THostConnectionPtr Socket);

    // The role's own parts: Device's scanner of this role (null when it takes none), the request's
    // name for the trace, and the request itself.
    static Role* RoleOf(TEncoder& Device);
    static const char* What();
    void Get();

    // Runs Get. Whatever it raises is traced and answered with "EOF!" unless the host has had an
    // answer; then the connection is let go and the worker ends.
    void Execute() override;
    std::string FailureReply() const override { return ImageEndReply(); }
    // After Get loaded an image into Scanner (Loaded): the scanner's image goes to the host; otherwise
    // Error is traced and the host gets "EOF!".
    void SendLoaded(bool Loaded, const std::string& Error);

    Role& Scanner;
};

using TLicScanThread = TImageGetThread<TIdScanner>;
using TCrossmatchThread = TImageGetThread<TFingerprintScanner>;

template <> TIdScanner* TLicScanThread::RoleOf(TEncoder& Device);
template <> const char* TLicScanThread::What();
template <> void TLicScanThread::Get();
template <> TFingerprintScanner* TCrossmatchThread::RoleOf(TEncoder& Device);
template <> const char* TCrossmatchThread::What();
template <> void TCrossmatchThread::Get();
