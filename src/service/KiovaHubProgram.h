#pragma once
// KiovaHub's main program. "/INSTALL" and "/UNINSTALL" (with "/SILENT": no success message) register
// and remove the systemd service; without them the engine runs in the foreground as the service until
// SIGTERM. Returns the exit code: 0 after the stop, 1 after a failed start or registration.
int KiovaHubProgram(int argc, char** argv);
