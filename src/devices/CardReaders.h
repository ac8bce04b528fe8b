#pragma once
// The two licence and card readers of the desktop build (the parser of the tracks they read is in
// MagstripeLicence.h).
//
// TIDTech (model 3) is a keyboard-emulating reader: the card-reader agent "ondrel" takes its keystrokes
// and leaves them in a result file in the private exchange folder, which ReadTrack2 waits for.
// TEseek (model 6) is read by its own agent; the object only holds the reader's line settings for it
// and the licence fields of the last read for the reply.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/Encoders.h"
#include "support/HostConnection.h"
#include "support/uCiaComport.h"

// Starts a program by full path with an argument list, without a shell and without waiting for it;
// false when it could not be started.
using TProgramStarter = std::function<bool(const std::string& Program, const std::vector<std::string>& Args)>;

// The plain starter: a detached process.
bool StartDetachedProgram(const std::string& Program, const std::vector<std::string>& Args);

// How long a card read waits for the agent's result file. The agent writes it within 30 s in every
// case; past this it is taken to have died and the read gives no tracks.
constexpr int IDTechResultWaitMs = 40000;

class TIDTech : public TEncoder {
public:
    // Runs ReadTrack123.
    void ReadTrack2() override;
    // Nothing: the reader cannot write.
    void EncodeTrack2() override;

    TReadRoad ReadRoad() const override { return TReadRoad::Card; }
    bool IssuesTickets() const override { return false; }

    // Reads one card through the agent on the calling thread, blocking it until the agent's result
    // file appears or ResultWaitMs pass. The tracks land in Track1..Track3 (each empty when nothing
    // was read, the agent timed out, could not be started, or never wrote its file). Never throws
    // for an agent that misbehaves; the track data is never traced.
    void ReadTrack123();

    // The agent's result file for this reader: the exchange folder, "licread" and Index ("" when
    // the exchange folder is not usable).
    std::string ResultFile() const;

    std::string Captured; // the agent's result text of the last read
    int Index = 0;        // the device's settings section number less one
    // How the agent is started; empty means StartDetachedProgram.
    TProgramStarter Starter;
    int ResultWaitMs = IDTechResultWaitMs;

private:
    void ClearTracks();
};

class TEseek : public TEncoder, public TAgentLicenceReader {
public:
    TEseek();
    ~TEseek() override;

    // Nothing: the engine reads the reader through its agent, never on the line itself.
    void ReadTrack2() override;
    void EncodeTrack2() override;

    TAgentLicenceReader* AsAgentLicenceReader() override { return this; }
    bool IssuesTickets() const override { return false; }
    // Its agent's exchange files are the ID scanner's.
    std::string ExchangeFamily() const override { return "scanshell"; }

    // Sends FieldListText of the fields on the host's connection, in one write; the connection stays
    // open. Nothing without a connection.
    void SendFields(const THostConnectionPtr& Socket) override;
    // Each name=value line of the agent gives a name and its value.
    void TakeFields(const std::vector<std::string>& Lines) override;

    std::vector<std::string> FieldNames; // licence fields of the last read
    std::vector<std::string> FieldVals;  // their values, same positions
    // The reader's line: start-up gives it the device's line settings, which the agent reads from the
    // same settings; nothing here opens it, so the agent can take the line.
    std::unique_ptr<TCiaComPort> CommPort;
};

// The field-list reply: NAME=value CR LF for every name, then "EOF" CR LF. A name without a value at
// the same position goes with an empty value. Control characters in names and values go as blanks, so
// that every field stays one line and nothing read from a card can forge a line of its own.
std::string FieldListText(const std::vector<std::string>& Names, const std::vector<std::string>& Values);

// True when the fields hold a licence number that is not empty: without one, a read is no licence
// read, whatever else it gave.
bool HoldsLicenceNumber(const std::vector<std::string>& Names, const std::vector<std::string>& Values);
