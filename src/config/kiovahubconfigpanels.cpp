// The form's handlers for the camera names, the viewer folder and the ID-scanner tests.
#include "kiovahubconfigmain.h"

#include "CameraNames.h"

#include <QLabel>
#include <QLineEdit>

void TfrmKiovaConfig::FormActivate() {
    if (!Ini)
        return;
    CamNamesFormActivate(camNamesAsked, *Ini, edtSnaporaAddr, edtSnaporaPort, this, CamNames);
}

void TfrmKiovaConfig::OnCamNames(const std::string& Reply, const std::string& /*CallBackData*/) {
    AddCamNames(Reply, CamNames);
}

void TfrmKiovaConfig::edtXqPathChange() { CheckViewerFolder(edtXqPath, Label11); }

void TfrmKiovaConfig::SpeedButton1Click() { BrowseViewerFolder(this, edtXqPath); }

// Until the scanner test unit is in place the three scanner buttons do nothing.
void TfrmKiovaConfig::btnCalibrateClick() {}
void TfrmKiovaConfig::btnCleanScannerClick() {}
void TfrmKiovaConfig::Button3Click() {}
