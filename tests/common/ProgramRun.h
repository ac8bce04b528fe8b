#pragma once
// Starts one of the built programs as a process under a test's KIOVAHUB_ROOT and talks to it.
#include <QProcess>
#include <QTcpSocket>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A test ends the program it started and checks how it ended (exitCode()): a program still running
// at the end of the test, or one whose ending was never checked, fails the test.
class ProgramRun {
public:
    // program: a file name in build/bin, or an absolute path; root: the KIOVAHUB_ROOT to give it.
    ProgramRun(const std::string& program, const std::string& root, const QStringList& args = {});
    ~ProgramRun();

    // Asks the program to end (SIGTERM).
    void stop();
    // Sends a signal (SIGINT: Ctrl-C at a terminal).
    void signal(int Signal);
    // Waits for the process to end; false on time-out.
    bool waitForExit(int ms);
    // The exit code; -1 when the process died of a signal.
    int exitCode();
    bool running() const;
    // The process id while it runs.
    qint64 pid() const { return process.processId(); }
    // stdout and stderr together, for failure messages.
    std::string output();
    // Waits until the output holds needle (what was read stays for output()); false when it does not
    // within ms, or the program ended without it.
    bool waitForOutput(const std::string& needle, int ms);

private:
    std::string name;
    QProcess process;
    bool endChecked = false;
    std::string pending; // read by waitForOutput, not yet returned by output()
};

// How a program run to its end ended: its exit code (-1 when it died of a signal or did not end in
// time) and its stdout and stderr together.
struct ProgramOutcome {
    int code = -1;
    std::string output;
};

// Runs Program (a path, or a name on PATH) with Args to its end, in this process's environment with
// Env added; one that has not ended after ms is killed, and its output says so.
ProgramOutcome RunToItsEnd(const std::string& Program, const QStringList& Args,
                           const std::map<QString, QString>& Env = {}, int ms = 60000);

// Fails the running test when a program it started still runs, or ended unchecked; then kills it.
void CheckProgramEnded(QProcess& process, const std::string& name, bool endChecked);

// Connects to 127.0.0.1:port, retrying while the program starts, and (on a port the test hands to
// the program) waits until the program has taken the connection; nullptr after the time limit (a
// sanitized build on a busy machine takes well over 10 s to start a program).
std::unique_ptr<QTcpSocket> ConnectWhenListening(int port, int ms = 30000);
// Sends bytes and waits until they are written.
void SendText(QTcpSocket& socket, const std::string& text);
// Waits until the program at the far end of a loopback connection has read everything sent on it
// (nothing waits in either end's queue); false when something still waits after ms.
bool PeerHasRead(const QTcpSocket& socket, int ms = 10000);
// Reads what arrives within ms milliseconds (all of it once the peer closes).
std::string ReceiveFor(QTcpSocket& socket, int ms);
// Reads until the text holds `until` or the time runs out.
std::string ReceiveUntil(QTcpSocket& socket, const std::string& until, int ms = 10000);
// Sends a host request and reads its reply line (through its "\r\n"; what came, when ms ran out).
std::string AskForReply(QTcpSocket& socket, const std::string& request, int ms = 10000);
// One line from each of several hosts at once: its text, and the milliseconds from the call until it
// was complete (-1 when it did not come in time, or the connection closed first).
// The engine's 30 s from a request's arrival, and the time a machine busy with other tests may take
// to carry the reply from the engine's database thread to the test's socket.
constexpr long long TicketReplyBoundMs = 32000;
struct TLineArrival {
    std::string Text;
    long long Ms = -1;
};
// Waits up to ms for a line ("\r\n") from each socket, watching all of them together.
std::vector<TLineArrival> ReceiveLineEach(const std::vector<QTcpSocket*>& sockets, int ms);
// Sorts the reply line of each ticket (Lines[i] answers Tickets[i]) into SUCCESS or FAILED, failing the
// test for a reply that did not come, came past TicketReplyBoundMs, or is
// neither; returns how many succeeded.
int SortTicketReplies(const std::vector<TLineArrival>& Lines, const std::vector<int>& Tickets,
                      std::vector<int>& Succeeded, std::vector<int>& Failed);
// Polls a file until it holds `needle`; true when it does within ms.
bool WaitForFileText(const std::string& path, const std::string& needle, int ms = 10000);
