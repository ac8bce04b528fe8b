#pragma once
// The program's circular trace file: time-stamped lines that wrap to the file's start past a fixed
// size, with a position file that remembers where the next line goes. Nothing that becomes of the two
// files (cut short, replaced, deleted, a full disk) ends the program: the trace goes on where it can,
// and the position file always names the end of a whole line. Starting the trace installs a SIGBUS
// handler (see GuardedMapping.h).
#include <cstdint>
#include <stdexcept>
#include <string>

// Opens (or reopens) the trace and writes its two header lines. Name is the trace file's path; double
// quotes and a trailing ".txt" are removed. ExePath is the program file whose version goes into the
// header, or empty. Raises std::system_error when a missing trace or position file cannot be created.
void StartTrace(const std::string& Name, const std::string& ExePath);

// Appends one line. Safe from any thread; never throws; does nothing before StartTrace.
void TraceWrite(const std::string& Msg);
// The same line; the engine's units use either name.
void TraceDev(const std::string& Msg);
// A line for the technician as well (a program's start or stop, why it did not start, what keeps its
// database from opening): written to the trace and to stderr, which the service manager's journal
// keeps.
void TraceAndTell(const std::string& Line);

// While a thread holds its lines, the lines it traces are kept in memory with their stamps and go out
// together, in one write, when it lets them go (or when they pass a bound of lines or bytes). The
// event thread holds its lines from its waking to its next wait for events (HoldTraceBetweenWaits in
// EventThread.h), and a database thread a job's lines from the job's start to its end (or to a wait
// that may be long, such as a connect), so a request's lines cost a write on each. A kill loses the
// lines held; the position file still names the end of a whole line.
void TraceHoldLines();
void TraceReleaseLines();
// Writes the lines this thread holds now and goes on holding: what a host or peer is sent, or another
// thread is handed, is never seen before the lines that led to it.
void TraceWriteHeldLines();

// Holds this thread's lines for its life and lets them go when it ends, however the scope is left.
class TTraceHold {
public:
    TTraceHold() { TraceHoldLines(); }
    ~TTraceHold() { TraceReleaseLines(); }
    TTraceHold(const TTraceHold&) = delete;
    TTraceHold& operator=(const TTraceHold&) = delete;
};

// The trace file in use ("" before StartTrace succeeded).
std::string TraceFileName();

// The wrap size in bytes.
constexpr std::int64_t TraceLimit = 15000000;
