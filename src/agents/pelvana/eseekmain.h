#pragma once
// The E-Seek agent's window. It opens the reader's line with the device's settings, waits for a
// swipe or a barcode scan, and writes the decoded licence fields to the result file, one
// "name=value" line (CR LF) each: when the data is complete, on Cancel, or at the read limit (then
// with what arrived so far, an empty file when nothing did). The file is written once, whatever
// ends the read, and the window then closes. The trace "pelvana.txt" says when the agent waits for the
// reader, how the read ended, its size and the number of fields, and which fields were left empty;
// never what the licence holds.
#include <QWidget>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/pelvana/ESeekLow.h"

class QCloseEvent;
class QLabel;
class QPushButton;
class QShowEvent;
class QTimer;

// The settings section of the device: "Port" followed by argument 1 plus 1. An argument that is not
// a device number (decimal digits) reads "Port1".
std::string PortSection(const std::string& DeviceArg);

// Decodes what the reader sent into parallel lists of field names and values (both cleared first).
// A swipe ("%" or ";" first) goes through the magstripe licence parser; its text after the last "?"
// end sentinel is a track that did not end and is left out, and a field that the parser cannot read
// is left empty while the others stand. Anything else is taken for AAMVA barcode data. Each name
// comes once: where the data gives it again, the first value that holds something stands, in the
// first one's place. A read that gives no licence number (a swipe cut short, a card that is no
// licence, data that is neither) gives no fields at all: the result file is then empty, as for a
// failed read.
void DecodeReaderData(const std::string& Data, std::vector<std::string>& Names,
                      std::vector<std::string>& Values);

// Replaces File with one "name=value" CR LF line per pair: the old file is deleted first and the
// new one written through a temporary name. Control characters inside a name or value are written as
// blanks, so every pair stays one line. False when the file could not be written; there is no file then.
bool WriteResultFile(const std::string& File, const std::vector<std::string>& Names,
                     const std::vector<std::string>& Values);

class TForm4 : public QWidget {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    // A read that has not completed after this long ends with what arrived.
    static constexpr std::chrono::milliseconds ReadLimit{30000};

    // DeviceArg is the program's argument 1, ResultFile the checked path of the result file. Reads
    // the device's line settings from the settings store (seeding it when that has not been done)
    // and opens the line; a failure is shown in the window and the read then ends at its limit with
    // an empty result.
    TForm4(const std::string& DeviceArg, const std::string& ResultFile, QWidget* parent = nullptr);
    ~TForm4() override;

    // A shorter limit for tests; the program keeps ReadLimit.
    void SetReadLimit(std::chrono::milliseconds Limit) { readLimit = Limit; }

    // Controls, named as the window's designer named them.
    QLabel* Label1 = nullptr;
    QPushButton* BitBtn1 = nullptr; // Cancel
    QTimer* Timer1 = nullptr;

    Clock::time_point StartTime;
    std::unique_ptr<TESeekLow> ESeek;
    std::string Section; // the device's settings section, "Port<n>"
    std::string OutFile;

    void Timer1Timer();
    void BitBtn1Click();
    // Writes the result file from what the reader sent and closes the window; later calls do
    // nothing.
    void DoneReading();

    bool Finished() const { return finished; }
    bool ResultWritten() const { return written; }
    // Why the line could not be read ("" when it could).
    const std::string& LineError() const { return lineError; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate(const std::string& DeviceArg);

    std::chrono::milliseconds readLimit = ReadLimit;
    std::string lineError;
    bool finished = false;
    bool written = false;
    bool closing = false;
    bool centred = false;
};
