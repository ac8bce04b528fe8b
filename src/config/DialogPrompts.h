#pragma once
// The configuration tool's message boxes, input box and folder browser, reached through one replaceable
// table so that tests answer them without real input. Each entry defaults to the Qt dialog.
#include <QString>
#include <functional>
#include <string>

class QWidget;

enum class TPromptIcon { Information, Warning, Error, Question };

struct TDialogPrompts {
    // A box with an OK button.
    std::function<void(QWidget* Parent, const QString& Caption, const QString& Text, TPromptIcon Icon)> Show;
    // A box with the buttons Yes and No and a question icon; true for Yes.
    std::function<bool(QWidget* Parent, const QString& Caption, const QString& Text)> AskYesNo;
    // An input box; false when cancelled, else Value holds the answer.
    std::function<bool(QWidget* Parent, const QString& Caption, const QString& Prompt, QString& Value)>
        InputQuery;
    // A browse-for-folder dialog opened at Start; "" when cancelled.
    std::function<QString(QWidget* Parent, const QString& Caption, const QString& Start)> BrowseFolder;
};

// The process-wide table. Tests replace entries and put the defaults back with DefaultDialogPrompts().
TDialogPrompts& DialogPrompts();
TDialogPrompts DefaultDialogPrompts();

// The error box of an exception's message (caption "Error"); the message goes to stderr as well.
void ShowErrorBox(QWidget* Parent, const QString& Text);

// Text of the store and the peers in a control, and back: UTF-8, as everywhere inside.
inline QString DlgText(const std::string& S) {
    return QString::fromStdString(S);
}
inline std::string DlgBytes(const QString& S) {
    return S.toStdString();
}
