#pragma once
// One systemd service, driven through systemctl: select it by name, read its state and the program
// file registered for it, start and stop it, and register or unregister its unit file.
#include <string>
#include <vector>

enum TServiceState {
    svcStopped,
    svcStartPending,
    svcStopPending,
    svcRunning,
    svcContinuePending,
    svcPausePending,
    svcpaused,
    svcUnknown
};

class TServiceManager {
public:
    // Finds systemctl; when it cannot be run, no service can ever be selected.
    TServiceManager();
    ~TServiceManager();
    TServiceManager(const TServiceManager&) = delete;
    TServiceManager& operator=(const TServiceManager&) = delete;

    const std::string& ServiceName() const { return FServiceName; }
    // Selects the service named Value ("svcKiovaHub" or "svcKiovaHub.service"). The same name again
    // does nothing; a service that is not loaded leaves none selected, and nothing is raised.
    // Under a root other than "/" every call names that root (systemctl --root), so the machine's own
    // services are never touched; when systemctl refuses there, Refusal() says so, and the calls
    // below raise that text instead of "Service not selected".
    void SetServiceName(const std::string& Value);
    const std::string& Refusal() const { return FRefusal; }

    // Read anew at each call. Raise std::runtime_error when no service is selected or systemctl fails.
    TServiceState State() const;
    // The program file of the service's first ExecStart ("" when it has none).
    std::string EXEName() const;

    // Ask systemd to start or stop the selected service without waiting; a refused request raises
    // nothing (watch State). Raise std::runtime_error when no service is selected.
    void StartService();
    void StopService();

    // Registration of a unit file the caller has written (or is about to remove) under
    // etc/systemd/system of the machine root. False when systemctl refuses.
    bool EnableService(const std::string& Name);
    bool DisableService(const std::string& Name);
    // Makes the running systemd reread its unit files (nothing to do under another root).
    void ReloadUnits();

    // The systemctl program used by every manager created afterwards; tests put a script there.
    static void SetSystemctlPath(const std::string& Path);
    static std::string SystemctlPath();

    // A service name as a systemd unit name: ".service" added when the name has no unit suffix.
    // Empty when the name is not a valid unit name.
    static std::string UnitName(const std::string& Name);

private:
    struct TRun {
        bool Ran = false; // the program started and ended by itself within the time limit
        int ExitCode = -1;
        std::string Output; // standard output
        std::string Error;  // the start of its standard error
    };
    static std::string Refused(const TRun& Run);
    TRun Systemctl(const std::vector<std::string>& Args) const;
    // systemctl show --property=Name --value for the selected unit; raises on failure.
    std::string ShowProperty(const std::string& Name) const;
    std::vector<std::string> RootArgs() const;

    // What stands for the two service-manager handles here: the selected service is reached by its
    // unit name, the service manager through the systemctl program.
    std::string FServiceHandle;        // unit name of the selected service; empty when none
    std::string FServiceManagerHandle; // path of the systemctl program; empty when it cannot be run
    std::string FServiceName;
    std::string FRefusal; // why service control is refused under a private root; empty otherwise
};
