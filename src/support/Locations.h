#pragma once
// Where every file of a kiosk lives. All machine paths hang off KIOVAHUB_ROOT (default "/"), so that
// tests, the demo and a real kiosk run the same code. Folder names end with "/".
#include <string>

namespace Locations {

// The root prefix without a trailing "/" ("" for the real root).
std::string Root();
// The root prefix that a KIOVAHUB_ROOT of value gives, in Root()'s form (null or empty: the real root).
std::string RootOf(const char* value);
// Root() + p, where p starts with "/".
std::string UnderRoot(const std::string& p);

std::string SettingsDb();       // var/lib/kiovahub/settings.db
std::string SiteDb();           // var/lib/kiovahub/site.db
std::string SeedIni();          // etc/kiovahub/kiovahub.INI
std::string ConfigDir();        // etc/kiovahub/
std::string OdbcIni();          // etc/odbc.ini
std::string MachineKey();       // etc/kiovahub/machine.key
std::string TraceDir();         // var/log/kiovahub/ (created when missing)
std::string TraceFile(const std::string& name);  // TraceDir() + name
std::string InstallDir();       // opt/kiovahub/
std::string DriversDir();       // $KIOVAHUB_DRIVERS/ when set, else opt/kiovahub/drivers/
std::string SnaporaViewer();    // opt/snapora/snaporaviewer
std::string Panomira(const std::string& snaporaPath);  // <SnaporaPath>/panomira
std::string SystemdUnitFile();  // etc/systemd/system/svcKiovaHub.service
std::string ReceiptSpoolDir();  // var/spool/kiovahub/receipts/ (the "PDF" printer's output)
// run/lock/<program>.lock: the lock one running engine of the root holds. The machine's lock folder
// is open to every user, so the service's user and a desktop user each take theirs.
std::string ProgramLockFile(const std::string& program);

// COMn: the project's link dev/kiovahub/COMn when it exists, else /dev/ttyS<n-1>.
std::string SerialDevice(int n);

// The private exchange folder: $XDG_RUNTIME_DIR/kiovahub/ when set, else tmp/kiovahub-<uid>/ under
// the root. Created with mode 0700; refused (empty result) when it is not ours or is open to others.
std::string ExchangeDir();

// The running program's file and folder (from /proc/self/exe).
std::string ProgramPath();
std::string ProgramDir();

// Creates a folder and its parents; true when it exists afterwards.
bool MakePath(const std::string& dir, unsigned mode = 0755);

// Creates an empty file with this mode when there is none; true when a plain file exists afterwards.
bool MakeFile(const std::string& file, unsigned mode);

}  // namespace Locations
