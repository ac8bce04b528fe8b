#pragma once
// The card-reader agent's window. A keyboard-emulating magnetic-stripe reader types each track into
// the window that has the focus, ended by Enter; the window collects the keystrokes into one text and
// writes it to the result file the engine polls for: when the card is complete, on Cancel, or empty
// once the read limit has passed. The file is written exactly once, whatever ends the read.
#include <QWidget>
#include <chrono>
#include <string>

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

class TForm1 : public QWidget {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    // A read that is not complete after this long ends with an empty result.
    static constexpr std::chrono::milliseconds ReadLimit{30000};
    // Quiet time after which the length of the capture so far is traced.
    static constexpr std::chrono::milliseconds IdleTraceInterval{5000};

    // OutFileName is the result file; it is replaced through a temporary name, so the engine never
    // reads half of it.
    explicit TForm1(const std::string& OutFileName, QWidget* parent = nullptr);

    // Shorter limits for tests; the program keeps the constants above.
    void SetReadLimit(std::chrono::milliseconds Limit) { readLimit = Limit; }
    void SetIdleTraceInterval(std::chrono::milliseconds Interval) { idleInterval = Interval; }

    // Controls, named as the window's designer named them.
    QLabel* Label1 = nullptr;
    QProgressBar* PB = nullptr;
    QToolButton* SpeedButton1 = nullptr; // Cancel
    QPushButton* Button1 = nullptr;      // hidden "Test"
    QLineEdit* Edit1 = nullptr;          // hidden text for "Test"
    QTimer* Timer1 = nullptr;

    std::string Captured; // the keystrokes so far, single-byte text
    int CRCount = 0;      // Enter keys seen
    Clock::time_point LastCapture;
    Clock::time_point StartTime;
    std::string OutFile; // the result file

    // The key-down half of one keystroke (Key is a Qt::Key code).
    void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
    // The character half of one keystroke.
    void FormKeyPress(QChar Key);
    void Timer1Timer();
    // Writes the result, traces and closes the window; later calls do nothing.
    void FinishUp();
    void SpeedButton1Click();
    void Button1Click();

    // True once FinishUp has run; ResultWritten tells whether the file could be written then.
    bool Finished() const { return finished; }
    bool ResultWritten() const { return written; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    std::chrono::milliseconds readLimit = ReadLimit;
    std::chrono::milliseconds idleInterval = IdleTraceInterval;
    bool finished = false;
    bool written = false;
    bool closing = false;
    bool centred = false;
};
