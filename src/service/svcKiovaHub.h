#pragma once
// The engine run as a systemd service: its start and stop handlers and the engine's stop step.
#include <QObject>
#include <QTimer>
#include <string>

struct TEngineState;

class TsvcKiovaHub : public QObject {
    Q_OBJECT
public:
    // Engine: the state the service runs; it keeps the routes its maker handed in (else the engine's
    // own are handed in at start) and its clock.
    explicit TsvcKiovaHub(TEngineState& Engine);

    // Finds the program file, starts the trace and the engine timer and runs the start-up. Started is
    // true when a device object exists. Startup's error (a device listener that cannot be opened)
    // passes to the caller.
    void ServiceStart(bool& Started);
    // Traces the stop and runs the engine's stop step; Stopped stays true.
    void ServiceStop(bool& Stopped);

    // The engine timer: 1000 ms, running before the start-up, TimerProc attached after it.
    QTimer Timer1;

private:
    TEngineState& engine;
};

// The program file registered for the service, without double quotes and trimmed; "" when the
// service manager cannot name it.
std::string RegisteredProgramPath();

// The engine's stop step: the coin dispenser is marked offline. Everything else ends with the process.
void ShutdownEngine(TEngineState& Engine);
