#pragma once
// Where every file of a kiosk lives. All machine paths hang off KIOVAHUB_ROOT (default "/"), so that
// tests, the demo and a real kiosk run the same code. Folder names end with "/".
#include <string>
#include <vector>

namespace Locations {

// The service (user kiovahub) and the desktop users of the group kiovahub share the settings store,
// the site database, the trace and the receipts: their folders and files are open to the group, never
// to others. The installed folders also carry the set-group-ID bit, so that what either side creates
// in them belongs to the group; a folder made inside keeps that bit.
inline constexpr unsigned SharedDirMode = 0770;
inline constexpr unsigned SharedFileMode = 0660;

// The root prefix without a trailing "/" ("" for the real root).
std::string Root();
// The root prefix that a KIOVAHUB_ROOT of value gives, in Root()'s form (null or empty: the real root).
std::string RootOf(const char* value);
// Root() + p, where p starts with "/".
std::string UnderRoot(const std::string& p);

std::string SettingsDb();                       // var/lib/kiovahub/settings.db
std::string SiteDb();                           // var/lib/kiovahub/site.db
std::string SeedIni();                          // etc/kiovahub/kiovahub.INI
std::string ConfigDir();                        // etc/kiovahub/
std::string OdbcIni();                          // etc/odbc.ini
std::string MachineKey();                       // etc/kiovahub/machine.key
std::string TraceDir();                         // var/log/kiovahub/ (created when missing)
std::string TraceFile(const std::string& name); // TraceDir() + name
std::string InstallDir();                       // opt/kiovahub/
std::string DriversDir();                       // $KIOVAHUB_DRIVERS/ when set, else opt/kiovahub/drivers/
std::string SnaporaViewer();                    // opt/snapora/snaporaviewer
std::string Panomira(const std::string& snaporaPath); // <SnaporaPath>/panomira
std::string SystemdUnitFile();                        // etc/systemd/system/svcKiovaHub.service
std::string PackageUnitFile(); // lib/systemd/system/svcKiovaHub.service (the installed programs' unit)
std::string ReceiptSpoolDir(); // var/spool/kiovahub/receipts/ (the "PDF" printer's output)
std::string RunDir();          // run/kiovahub/ (the engines' run-time files; not created here)

// The folders both engines write, which the installation prepares for the group and the service's
// unit lists as writable: var/lib/kiovahub/, var/log/kiovahub/, var/spool/kiovahub/, run/kiovahub/.
std::vector<std::string> SharedDirs();

// run/kiovahub/<program>.lock: the lock one running engine of the root holds. The folder is the
// group's on an installed kiosk, so the service's user and a desktop user each take theirs.
std::string ProgramLockFile(const std::string& program);

// COMn: the project's link dev/kiovahub/COMn when it exists, else /dev/ttyS<n-1>.
std::string SerialDevice(int n);

// The private exchange folder: $XDG_RUNTIME_DIR/kiovahub/ when set, else tmp/kiovahub-<uid>/ under
// the root. Created with mode 0700; refused (empty result) when it is not ours or is open to others.
std::string ExchangeDir();
// Where ExchangeDir() lies, whether or not it exists or may be used (for messages).
std::string ExchangeDirName();

// The running program's file and folder (from /proc/self/exe).
std::string ProgramPath();
std::string ProgramDir();

// Creates a folder and its parents; true when it exists afterwards. Missing parents are made as
// "mkdir -p" makes them (0755 less the umask); the folder itself, when this call creates it, gets
// exactly mode whatever the umask (plus a set-group-ID bit it inherits). An existing folder is left as
// it is.
bool MakePath(const std::string& dir, unsigned mode = 0755);

// Creates an empty file with exactly this mode (whatever the umask) when there is none; true when a
// plain file exists afterwards. An existing file is left as it is.
bool MakeFile(const std::string& file, unsigned mode);

} // namespace Locations
