#pragma once
// KiovaHub's main program. "/INSTALL" and "/UNINSTALL" (with "/SILENT": no success message) register
// and remove the systemd service; "--help" and "--version" tell and end; any other argument is refused
// (exit 2). Without them the engine runs in the foreground as the service until SIGTERM or SIGINT,
// one per kiosk root. Returns the exit code: 0 after the stop, 1 after a failed start or
// registration, or when another kiovahub of the root runs.
int KiovaHubProgram(int argc, char** argv);
