#pragma once
// Registration of the engine's service with systemd: "/INSTALL" and "/UNINSTALL" of kiovahub.
#include <string>

// The service's name; its unit is ServiceName + ".service".
inline constexpr const char* kServiceName = "svcKiovaHub";
inline constexpr const char* kServiceDisplayName = "KiovaHub";
// The system user and group the service runs as; the desktop users of the kiosk belong to the group.
inline constexpr const char* kServiceUser = "kiovahub";

// The unit file's text: Program in the foreground as the user kiovahub in a hardened sandbox that may
// write only the root's shared folders (Locations::SharedDirs()), restarted after a pause when it
// fails, started at boot. Raises std::runtime_error when a path cannot be written into a unit file.
std::string ServiceUnitText(const std::string& Program);

// The program the service runs: the installed one (Locations::InstallDir() + "kiovahub") when there is
// one, else Running.
std::string ServiceProgram(const std::string& Running);

// Registers the service (Running is the running kiovahub, as a service registers its own file; the
// installed copy is preferred, see ServiceProgram): writes Locations::SystemdUnitFile() and enables the
// unit. Refused, saying why, where the installed programs' unit (Locations::PackageUnitFile()) is in
// place, and when the program is not an executable file. Returns the exit code (0 on success).
// Errors go to stderr; Silent drops the success message.
int InstallService(const std::string& Running, bool Silent);
// Disables the unit and removes its file. Refused, saying why, where the installed programs' unit
// (Locations::PackageUnitFile()) is in place. Returns the exit code (0 on success).
int UninstallService(bool Silent);
