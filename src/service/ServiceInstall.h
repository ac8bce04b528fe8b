#pragma once
// Registration of the engine's service with systemd: "/INSTALL" and "/UNINSTALL" of kiovahub.
#include <string>

// The service's name; its unit is ServiceName + ".service".
inline constexpr const char* kServiceName = "svcKiovaHub";
inline constexpr const char* kServiceDisplayName = "KiovaHub";

// The unit file's text: Program in the foreground, restarted when it fails, started at boot. Raises
// std::runtime_error when a path cannot be written into a unit file.
std::string ServiceUnitText(const std::string& Program);

// Registers Program (the running kiovahub, as a service registers its own file): writes
// Locations::SystemdUnitFile() and enables the unit. Refused when Program is not an executable file.
// Returns the exit code (0 on success). Errors go to stderr; Silent drops the success message.
int InstallService(const std::string& Program, bool Silent);
// Disables the unit and removes its file. Returns the exit code (0 on success).
int UninstallService(bool Silent);
