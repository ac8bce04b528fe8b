/*
 * Drives one systemd service by running systemctl as a child process for each request.
 * SetServiceName asks systemctl for the unit's LoadState and keeps the unit name only when the
 * unit is loaded; State, EXEName, StartService and StopService then act on that kept name and
 * raise when none is kept. Every run goes through Systemctl, which puts --root first when
 * Locations::Root() is set. A run counts only when the program started, ended by itself in time
 * and exited normally. The systemctl path is shared by all managers under a mutex, and each
 * manager reads it once, when it is constructed.
 */
#include "service/control/ServiceManager.h"

#include "support/Locations.h"
#include "support/TovyText.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace {

// Guards systemctlPath, which SetSystemctlPath writes and SystemctlPath reads, possibly from
// different threads.
std::mutex pathLock;
std::string systemctlPath; // empty: look it up on PATH

const char* const kNotSelectedStart = "TServiceManager.StartService: Service not selected";
const char* const kNotSelectedStop = "TServiceManager.StopService: Service not selected";
const char* const kQueryFailed = "TServiceManager.GetStatus: Error calling QueryServiceStatus.";

// systemctl answers at once; a hung systemd must not hang the caller with it.
constexpr int kStartMs = 10000;
// Limit for the whole run once started; past it the child is killed and given kStartMs more to
// end.
constexpr int kFinishMs = 30000;

// Letters, digits and the punctuation unit names use; any other character makes UnitName return
// empty.
bool unitChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '.' || c == '-' || c == '\\' || c == '@';
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

void TServiceManager::SetSystemctlPath(const std::string& Path) {
    std::lock_guard<std::mutex> guard(pathLock);
    systemctlPath = Path;
}

// A path set through SetSystemctlPath wins; otherwise PATH is searched on each call, with
// /usr/bin/systemctl as the fallback.
std::string TServiceManager::SystemctlPath() {
    {
        std::lock_guard<std::mutex> guard(pathLock);
        if (!systemctlPath.empty())
            return systemctlPath;
    }
    // Searched outside the lock, so a slow lookup holds up no other thread.
    QString found = QStandardPaths::findExecutable("systemctl");
    return found.isEmpty() ? std::string("/usr/bin/systemctl") : found.toStdString();
}

std::string TServiceManager::UnitName(const std::string& Name) {
    // The name becomes one argument of systemctl: nothing that could read as an option or a pattern.
    if (Name.empty() || Name.size() > 240 || Name[0] == '-' || Name[0] == '.')
        return "";
    for (char c : Name)
        if (!unitChar(c))
            return "";
    // "svcKiovaHub" gives "svcKiovaHub.service", "a.service" stays as it is, and "-h" or "a b"
    // give "".
    return endsWith(Name, ".service") ? Name : Name + ".service";
}

// The path is fixed here: a later SetSystemctlPath changes only managers created after it.
TServiceManager::TServiceManager() {
    std::string path = SystemctlPath();
    if (::access(path.c_str(), X_OK) == 0)
        FServiceManagerHandle = path;
}

TServiceManager::~TServiceManager() = default;

// Each failure returns the default TRun (Ran false, ExitCode -1), so callers handle every kind of
// failure alike.
TServiceManager::TRun TServiceManager::Systemctl(const std::vector<std::string>& Args) const {
    TRun run;
    if (FServiceManagerHandle.empty())
        return run;
    // Under a root of its own, every call names that root: systemctl then works on the root's unit
    // files or refuses, and never reaches the machine's own services.
    QStringList args;
    for (const auto& a : RootArgs())
        args << QString::fromStdString(a);
    for (const auto& a : Args)
        args << QString::fromStdString(a);
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    // systemctl reads no input from the caller.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QString::fromStdString(FServiceManagerHandle), args);
    if (!p.waitForStarted(kStartMs))
        return run;
    if (!p.waitForFinished(kFinishMs)) {
        p.kill();
        // Waits for the killed child to end.
        p.waitForFinished(kStartMs);
        return run;
    }
    // A crash or a kill counts as not run.
    if (p.exitStatus() != QProcess::NormalExit)
        return run;
    run.Ran = true;
    run.ExitCode = p.exitCode();
    run.Output = p.readAllStandardOutput().toStdString();
    // Only the first 200 bytes of stderr are kept, enough for Refused's message.
    run.Error = p.readAllStandardError().left(200).toStdString();
    return run;
}

std::vector<std::string> TServiceManager::RootArgs() const {
    std::string root = Locations::Root();
    if (root.empty())
        return {};
    return {"--root=" + root};
}

std::string TServiceManager::Refused(const TRun& Run) {
    // The first line of stderr, with every byte outside printable ASCII turned into '?', so the
    // message stays one readable line.
    std::string why = Trim(Run.Error.substr(0, Run.Error.find('\n')));
    for (char& c : why)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            c = '?';
    return "Service control is refused under KIOVAHUB_ROOT=" + Locations::Root() +
           ": systemctl acts there on that root's unit files only" + (why.empty() ? "" : " (" + why + ")") +
           ". Start and stop the service on the system that runs from that root.";
}

// Handle and refusal are cleared first, so a failed selection leaves none selected and no stale
// refusal behind.
void TServiceManager::SetServiceName(const std::string& Value) {
    if (Value == FServiceName)
        return;
    FServiceName = Value;
    FServiceHandle.clear();
    FRefusal.clear();
    std::string unit = UnitName(Value);
    if (unit.empty())
        return;
    TRun run = Systemctl({"show", "--property=LoadState", "--value", unit});
    // The refusal text is set only under a root; elsewhere the callers raise the plain "not
    // selected" message.
    if (!run.Ran || run.ExitCode != 0) {
        if (!Locations::Root().empty())
            FRefusal = Refused(run);
        return;
    }
    std::string load = Trim(run.Output);
    // Only empty or "not-found" rejects the unit; other load states such as "masked" still select
    // it.
    if (load.empty() || load == "not-found")
        return;
    FServiceHandle = unit;
}

std::string TServiceManager::ShowProperty(const std::string& Name) const {
    TRun run = Systemctl({"show", "--property=" + Name, "--value", FServiceHandle});
    if (!run.Ran || run.ExitCode != 0)
        throw std::runtime_error(kQueryFailed);
    return run.Output;
}

TServiceState TServiceManager::State() const {
    if (FServiceHandle.empty())
        throw std::runtime_error(FRefusal.empty() ? kNotSelectedStart : FRefusal);
    std::string active = Trim(ShowProperty("ActiveState"));
    // systemd has no paused services: a reload happens while the service runs.
    if (active == "inactive" || active == "failed")
        return svcStopped;
    if (active == "activating")
        return svcStartPending;
    if (active == "deactivating")
        return svcStopPending;
    // A reload happens while the service keeps running.
    if (active == "active" || active == "reloading")
        return svcRunning;
    // Any other ActiveState value from systemctl.
    return svcUnknown;
}

std::string TServiceManager::EXEName() const {
    if (FServiceHandle.empty())
        throw std::runtime_error(FRefusal.empty() ? kNotSelectedStart : FRefusal);
    // "{ path=/opt/kiovahub/kiovahub ; argv[]=/opt/kiovahub/kiovahub ; ignore_errors=no ; ... }", one
    // line per ExecStart; the first one starts the program.
    std::string out = ShowProperty("ExecStart");
    std::string first = out.substr(0, out.find('\n'));
    size_t at = first.find("path=");
    if (at == std::string::npos)
        return "";
    at += 5;
    // With "{ path=/opt/k ; argv[]=… }", at points just past "path=", end finds " ; ", and the
    // result is "/opt/k".
    size_t end = first.find(" ; ", at);
    if (end == std::string::npos)
        end = first.find(" }", at);
    return first.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void TServiceManager::StartService() {
    if (FServiceHandle.empty())
        throw std::runtime_error(FRefusal.empty() ? kNotSelectedStart : FRefusal);
    // Returns once systemd has queued the job; the run's outcome is not checked.
    Systemctl({"start", "--no-block", FServiceHandle});
}

void TServiceManager::StopService() {
    if (FServiceHandle.empty())
        throw std::runtime_error(FRefusal.empty() ? kNotSelectedStop : FRefusal);
    Systemctl({"stop", "--no-block", FServiceHandle});
}

bool TServiceManager::EnableService(const std::string& Name) {
    std::string unit = UnitName(Name);
    if (unit.empty())
        return false;
    TRun run = Systemctl({"enable", unit});
    // Needs no selected service: the unit is named here.
    return run.Ran && run.ExitCode == 0;
}

bool TServiceManager::DisableService(const std::string& Name) {
    std::string unit = UnitName(Name);
    if (unit.empty())
        return false;
    TRun run = Systemctl({"disable", unit});
    return run.Ran && run.ExitCode == 0;
}

void TServiceManager::ReloadUnits() {
    // Under a root there is no running systemd for these unit files.
    if (!Locations::Root().empty())
        return;
    // Without a running systemd (an image being prepared) there is nothing to reload.
    Systemctl({"daemon-reload"});
}
