#pragma once
// The ID scanner's buttons of the configuration form: calibration, cleaning and a test scan whose
// picture and read lines are shown in the "Test Image" window. The form's scanner wrapper is made
// (interactive) at the first press of any of them and kept until the form goes.
#include <memory>

class QWidget;
class TScanShellLow;

// devScanShell, made when it does not exist yet.
TScanShellLow& FormScanShell(std::shared_ptr<TScanShellLow>& devScanShell);

// "Calibrate" and "Clean Scanner": the wrapper's maintenance cycles (errors go to the trace).
void ScannerCalibrate(std::shared_ptr<TScanShellLow>& devScanShell);
void ScannerClean(std::shared_ptr<TScanShellLow>& devScanShell);

// "Do Test Scan": with the hourglass over Form, scans with DefaultRegion (0 USA, 1 Canada; the
// selected device's), forced, to no file and with text recognition, then shows the wrapper's picture
// and lines in the "Test Image" window, modally. The form's cursor returns at the end in every case.
void ScannerTestScan(QWidget* Form, std::shared_ptr<TScanShellLow>& devScanShell, int DefaultRegion);
