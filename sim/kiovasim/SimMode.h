#pragma once
// A mode of kiovasim: the side of the line it speaks. Each mode lives in a file of its own and
// registers itself with a static TSimModeRegistration.
#include <memory>
#include <string>
#include <vector>

// What a mode sees of the line and of the program around it.
class TSimContext {
public:
    virtual ~TSimContext() = default;
    // Bytes to the engine, on the line.
    virtual void WriteLine(const std::string& bytes) = 0;
    // Bytes to kiovasim's standard output.
    virtual void WriteOut(const std::string& bytes) = 0;
    // A note on standard error, prefixed "kiovasim: ".
    virtual void Log(const std::string& text) = 0;
    // Ends the program with this exit code once the current call returns.
    virtual void Exit(int code) = 0;
    // The n of COMn.
    virtual int ComNumber() const = 0;
};

class TSimMode {
public:
    virtual ~TSimMode() = default;
    // The command-line arguments after the frame's own. False, with a message, on a bad one.
    virtual bool Configure(const std::vector<std::string>& args, std::string& error);
    // Called once the line is linked.
    virtual void Start(TSimContext& ctx) {}
    // Bytes the engine wrote to the line.
    virtual void OnLineData(TSimContext& ctx, const std::string& bytes) = 0;
    // Standard input is read only for modes that want it.
    virtual bool ReadsStdin() const { return false; }
    virtual void OnStdinData(TSimContext& ctx, const std::string& bytes) {}
    virtual void OnStdinEnd(TSimContext& ctx) {}
    // Milliseconds until the mode wants OnTimer, or -1 for none. Asked before every wait.
    virtual int TimerMs() const { return -1; }
    virtual void OnTimer(TSimContext& ctx) {}
};

struct TSimModeInfo {
    std::string name;
    std::string summary;
    std::unique_ptr<TSimMode> (*make)();
};

// The registered modes, in name order.
std::vector<TSimModeInfo> SimModes();

struct TSimModeRegistration {
    TSimModeRegistration(const char* name, const char* summary, std::unique_ptr<TSimMode> (*make)());
};

// Helpers for modes' options.
// Parses a whole decimal number; false when text is not one.
bool ParseNumber(const std::string& text, long long& value);
// Decodes the escapes \r \n \t \\ \xHH of a line typed by a user; false on a bad escape.
bool DecodeEscapes(const std::string& text, std::string& out);
