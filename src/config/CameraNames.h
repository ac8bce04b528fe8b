#pragma once
// The configuration form's reach to the camera product: the camera names asked of the camera server
// at the form's first activation, and the check for the multi-image viewer in the chosen folder.
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QWidget;
class TFetchThread;
class TSettingsStore;

// The camera-server defaults the form shows when the store holds none.
inline constexpr const char* DefaultSnaporaAddr = "127.0.0.1";
inline constexpr const char* DefaultSnaporaPort = "3333";

// Appends the names of a "GET CAMNAMES!" reply to CamNames, in order: a reply of at most one
// character and the reply "EOF!" add nothing; otherwise the final "!" is dropped, the rest split at
// each carriage return, and each part (empty ones included) trimmed of blanks and control
// characters at both ends.
void AddCamNames(const std::string& Reply, std::vector<std::string>& CamNames);

// The form's loading: the address and port fields := the store's Settings SnaporaAddr and
// SnaporaPort (defaults above), so that a form never activated (no window manager) saves them too.
void LoadCamServerFields(TSettingsStore& Ini, QLineEdit* edtSnaporaAddr, QLineEdit* edtSnaporaPort);

// The form's first activation (later calls, with Activated set, do nothing): "GET CAMNAMES!" goes to
// the address and port fields on its own thread, and the reply's names reach CamNames on the event thread
// while Form lives (CamNames must live as long as Form). A port field that is not a whole number is shown in
// an error box and nothing is sent; a port outside 1..65535 sends nothing. Failures of the exchange itself
// are silent. Returns the exchange, or nullptr when none started.
std::shared_ptr<TFetchThread> CamNamesFormActivate(bool& Activated, QLineEdit* edtSnaporaAddr,
                                                   QLineEdit* edtSnaporaPort, QWidget* Form,
                                                   std::vector<std::string>& CamNames);

// True when Folder (an absolute path) holds the viewer program "panomira" as an executable regular
// file. Nothing is run.
bool ViewerFound(const std::string& Folder);

// The viewer folder field changed: Label11 := "Found." or "Not found.".
void CheckViewerFolder(QLineEdit* edtXqPath, QLabel* Label11);

// The browse button: a folder chosen in the browse-for-folder dialog (opened at the field's folder)
// becomes the field's text, which runs the field's change handler.
void BrowseViewerFolder(QWidget* Form, QLineEdit* edtXqPath);
