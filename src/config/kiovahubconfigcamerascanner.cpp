// The form's handlers that reach the camera product and the ID scanner: camera names, the viewer
// folder and the scanner tests.
#include "config/kiovahubconfigmain.h"

#include "config/CameraNames.h"
#include "config/ScannerTests.h"

#include <QLabel>
#include <QLineEdit>

void TfrmKiovaConfig::FormActivate() {
    CamNamesFormActivate(camNamesAsked, edtSnaporaAddr, edtSnaporaPort, this, CamNames);
}

void TfrmKiovaConfig::OnCamNames(const std::string& Reply, const std::string& /*CallBackData*/) {
    AddCamNames(Reply, CamNames);
}

void TfrmKiovaConfig::edtXqPathChange() {
    CheckViewerFolder(edtXqPath, Label11);
}

void TfrmKiovaConfig::SpeedButton1Click() {
    BrowseViewerFolder(this, edtXqPath);
}

void TfrmKiovaConfig::btnCalibrateClick() {
    ScannerCalibrate(devScanShell);
}

void TfrmKiovaConfig::btnCleanScannerClick() {
    ScannerClean(devScanShell);
}

// The buttons show only for a selected scanner; the region is that device's.
void TfrmKiovaConfig::Button3Click() {
    ScannerTestScan(this, devScanShell, CurDev ? CurDev->DefaultRegion : 0);
}
