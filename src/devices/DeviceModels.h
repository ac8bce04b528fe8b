#pragma once
// The device models: one row per model number, registered by the file of the model's device class
// (DeviceModels.cpp holds the rows of the models that have none). Everything decided by model -- its
// name, which build serves it, what the configuration tool offers for it, how its object is made from
// its settings section -- is read from its row.
//
// A file registers its rows with KIOVA_DEVICE_MODELS_FILE(<file name>) at the start of a line and one
// static TDeviceModelRegistration per row. The build lists every file that names itself so, which
// keeps a file that nothing else refers to in every program that reads the table.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/Encoders.h"

class TCiaComPort;
class TSettingsStore;

// What a factory gets to make a device: the settings, the device's section (1-based), and the
// program's trace and program starter (the device layer has neither of its own).
struct TDeviceSetup {
    TSettingsStore& Settings;
    int Section;
    TLogFunction Trace;
    std::function<bool(const std::string& Program, const std::vector<std::string>& Args)> StartProgram;
};

// Makes the device object of a section and gives it the settings read at creation. Raises on failure.
using TDeviceMaker = std::unique_ptr<TEncoder> (*)(const TDeviceSetup& Setup);

// Which build serves a model.
enum class TModelBuild : std::uint8_t {
    Service,             // KiovaHub
    Desktop,             // KiovaApp
    DesktopWhenPrinting, // KiovaApp for a device that prints (its PrintFlag), KiovaHub otherwise
};

// The configuration tool's panels for the settings that only some models have.
enum class TConfigPanel : std::uint8_t {
    EncoderInstance, // the card-encoder instance the device drives, and its time limit
    ScanShell,       // the ID scanner's default region, calibration, cleaning and test scan
    SigPad,          // the signature pad's settings and where its trigger goes
    ReceiptPrinter,  // whether a receipt is printed, and on which printer
    CaptureDriver,   // the capture driver of a camera
};

struct TDeviceModel {
    TZEVModel Model;
    const char* Name = ""; // shown to technicians
    bool Offered = true;   // the configuration tool lists it
    TModelBuild Build = TModelBuild::Service;
    bool Keyed = false;               // takes a device key, a capture flag and a camera name
    bool Barcode = false;             // can return a barcode
    bool SerialLine = false;          // has a serial line of its own (Port<i>: EncPort, EncBaud, ...)
    std::vector<TConfigPanel> Panels; // the configuration tool's panels the model takes
    TDeviceMaker Make = nullptr;      // null: the model has no device class and is not served
};

// Adds a row to the table; for static objects only.
struct TDeviceModelRegistration {
    explicit TDeviceModelRegistration(const TDeviceModel& Row);
};

#define KIOVA_DEVICE_MODELS_FILE(File)                                                                       \
    void DeviceModelsOf_##File();                                                                            \
    void DeviceModelsOf_##File() {}

// Every registered row, by model number.
std::vector<const TDeviceModel*> DeviceModels();

// The row of a model number; null for a number without one.
const TDeviceModel* FindDeviceModel(int Model);

// The name shown to technicians; "" for a number without a row.
std::string DeviceModelNames(int Model);

// The model's item in the configuration tool's list: its name and, beside it, its number as the
// settings hold it (Device<i>/Model), e.g. "Topaz Signature Pad (model 11)".
std::string DeviceModelCaption(const TDeviceModel& Row);

// Whether the configuration tool offers the model.
bool DeviceModelOffered(int Model);

// Whether the desktop build serves the model, at least when it prints.
bool DesktopModels(int Model);

// The build split: true when KiovaApp serves a device of this model, false when KiovaHub does.
bool ServedByDesktop(int Model, bool PrintFlag);

// A device's own serial line from its Port<i> section: EncPort, EncBaud, EncData, EncParity, EncStop.
void SetDeviceLine(TCiaComPort& Line, const TDeviceSetup& Setup);
