/*
 * Builds the default prompt table from Qt dialogs and keeps one process-wide copy, made on its
 * first use. ShowErrorBox writes every error to stderr and then shows it through the table's Show
 * entry, so swapping that entry silences only the box.
 */
#include "config/DialogPrompts.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <cstdio>

namespace {

QMessageBox::Icon BoxIcon(TPromptIcon Icon) {
    switch (Icon) {
    case TPromptIcon::Information:
        return QMessageBox::Information;
    case TPromptIcon::Warning:
        return QMessageBox::Warning;
    case TPromptIcon::Error:
        return QMessageBox::Critical;
    case TPromptIcon::Question:
        return QMessageBox::Question;
    }
    // Reached only for a value outside the four enumerators.
    return QMessageBox::NoIcon;
}

} // namespace

TDialogPrompts DefaultDialogPrompts() {
    TDialogPrompts p;
    p.Show = [](QWidget* Parent, const QString& Caption, const QString& Text, TPromptIcon Icon) {
        QMessageBox box(BoxIcon(Icon), Caption, Text, QMessageBox::Ok, Parent);
        // Plain text makes characters such as "<" in an exception's message show literally instead
        // of being read as markup.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    p.AskYesNo = [](QWidget* Parent, const QString& Caption, const QString& Text) {
        QMessageBox box(QMessageBox::Question, Caption, Text, QMessageBox::Yes | QMessageBox::No, Parent);
        box.setTextFormat(Qt::PlainText);
        return box.exec() == QMessageBox::Yes;
    };
    // Value is both the starting text and the answer; after a cancel it keeps its old content.
    p.InputQuery = [](QWidget* Parent, const QString& Caption, const QString& Prompt, QString& Value) {
        bool ok = false;
        QString answer = QInputDialog::getText(Parent, Caption, Prompt, QLineEdit::Normal, Value, &ok);
        if (ok)
            Value = answer;
        return ok;
    };
    p.BrowseFolder = [](QWidget* Parent, const QString& Caption, const QString& Start) {
        return QFileDialog::getExistingDirectory(Parent, Caption, Start, QFileDialog::ShowDirsOnly);
    };
    return p;
}

TDialogPrompts& DialogPrompts() {
    // A function-local static, so it is initialised exactly once, on the first call, and every
    // caller sees the same entries.
    static TDialogPrompts prompts = DefaultDialogPrompts();
    return prompts;
}

void ShowErrorBox(QWidget* Parent, const QString& Text) {
    // A desktop session keeps the programs' stderr in its journal: the error outlives the box.
    std::fprintf(stderr, "kiovahubconfig: %s\n", Text.toLocal8Bit().constData());
    std::fflush(stderr);
    // The stderr line is written even when tests have cleared Show.
    if (DialogPrompts().Show)
        DialogPrompts().Show(Parent, QStringLiteral("Error"), Text, TPromptIcon::Error);
}
