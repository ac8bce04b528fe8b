/*
 * Parses the camera server's name reply, fills the form's camera-server fields from the store, and
 * starts the one-time name request when the form is first activated. CamNamesFormActivate hands
 * AddCamNames a callback. That callback fills the caller's CamNames vector later, after the
 * function has returned. ViewerFound drives CheckViewerFolder's label. BrowseViewerFolder only
 * sets the field's text, and the field's change handler then runs the check.
 */
#include "config/CameraNames.h"

#include "config/DialogPrompts.h"
#include "fetch/FetchThread.h"
#include "support/IntText.h"
#include "support/Locations.h"
#include "support/SettingsKeys.h"
#include "support/SettingsStore.h"
#include "support/TovyText.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <stdexcept>

void AddCamNames(const std::string& Reply, std::vector<std::string>& CamNames) {
    // A reply of a single character, such as "!", has no room for a name.
    if (Reply.size() <= 1 || Reply == "EOF!")
        return;
    std::string list = Reply;
    // For example, "A\rB!" becomes "A\rB", which splits into the two names "A" and "B".
    if (list.back() == '!')
        list.pop_back();
    const int count = CountFields(list, '\r');
    for (int i = 1; i <= count; ++i)
        CamNames.push_back(TextAsUtf8(Trim(GetField(list, i, '\r'))));
}

void LoadCamServerFields(TSettingsStore& Ini, QLineEdit* edtSnaporaAddr, QLineEdit* edtSnaporaPort) {
    edtSnaporaAddr->setText(DlgText(Ini.ReadString(SettingsKeys::Global::Section,
                                                   SettingsKeys::Global::SnaporaAddr, DefaultSnaporaAddr)));
    edtSnaporaPort->setText(DlgText(Ini.ReadString(SettingsKeys::Global::Section,
                                                   SettingsKeys::Global::SnaporaPort, DefaultSnaporaPort)));
}

std::shared_ptr<TFetchThread> CamNamesFormActivate(bool& Activated, QLineEdit* edtSnaporaAddr,
                                                   QLineEdit* edtSnaporaPort, QWidget* Form,
                                                   std::vector<std::string>& CamNames) {
    if (Activated)
        return nullptr;
    // The flag is set before the fields are parsed, so a bad port or empty address is not retried
    // on a later activation.
    Activated = true;
    std::string server;
    int port = 0;
    try {
        // The port is parsed first, so a non-numeric port stops here before the address is read.
        port = StrToInt(DlgBytes(edtSnaporaPort->text()));
        server = DlgBytes(edtSnaporaAddr->text());
    } catch (const std::exception& e) {
        ShowErrorBox(Form, DlgText(e.what()));
        return nullptr;
    }
    if (port < 1 || port > 65535 || server.empty())
        return nullptr;

    // The QPointer turns null once Form is destroyed, so a late reply no longer writes into
    // CamNames.
    QPointer<QWidget> owner(Form);
    std::vector<std::string>* names = &CamNames;
    auto reply = [owner, names](const std::string& Result, const std::string&) {
        if (owner)
            AddCamNames(Result, *names);
    };
    return TFetchThread::Create(server, port, "GET CAMNAMES!", nullptr, nullptr, 0, reply, "", nullptr, false,
                                "!", "");
}

bool ViewerFound(const std::string& Folder) {
    // Only an absolute folder names a place the engine can start the viewer from.
    if (Folder.empty() || Folder.front() != '/')
        return false;
    // Both checks must pass: a directory or a non-executable file with the viewer's name reads as
    // not found.
    QFileInfo viewer(QString::fromStdString(Locations::Panomira(Folder)));
    return viewer.isFile() && viewer.isExecutable();
}

void CheckViewerFolder(QLineEdit* edtXqPath, QLabel* Label11) {
    Label11->setText(ViewerFound(edtXqPath->text().toStdString()) ? QStringLiteral("Found.")
                                                                  : QStringLiteral("Not found."));
}

void BrowseViewerFolder(QWidget* Form, QLineEdit* edtXqPath) {
    // Tests may clear this entry, and then the button does nothing.
    if (!DialogPrompts().BrowseFolder)
        return;
    const QString chosen =
        DialogPrompts().BrowseFolder(Form, QStringLiteral("Panomira Path"), edtXqPath->text());
    // An empty result means the dialog was cancelled, so the current path stays.
    if (!chosen.isEmpty())
        edtXqPath->setText(chosen);
}
