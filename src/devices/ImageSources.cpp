#include "devices/ImageSources.h"

#include "support/TovyText.h"
#include "devices/vfwutils.h"

#include <algorithm>
#include <exception>

void SendImageReply(const THostConnectionPtr& Connection, const std::string& jpeg) {
    if (!Connection)
        return;
    Connection->Send(ImageReplyHeader + jpeg);
    Connection->Close();
}

void SendNotFoundReply(const THostConnectionPtr& Connection) {
    if (!Connection)
        return;
    Connection->Send(NotFoundReply);
    Connection->Close();
}

void SendFieldList(const THostConnectionPtr& Connection, const std::vector<std::string>& lines) {
    if (!Connection)
        return;
    std::string text;
    for (const std::string& line : lines)
        text += OneLineValue(line) + "\r\n";
    text += "EOF\r\n";
    Connection->Send(text);
}

TScanShell::TScanShell(bool IsInteractive)
    : Interactive(IsInteractive), TimeCaptured(QDateTime::currentDateTime().addDays(-1)) {}

void TScanShell::SendImage(const THostConnectionPtr& Connection) {
    try {
        SendImageReply(Connection, TheImage.Data());
    } catch (const std::exception&) {
    }
}

void TScanShell::SendFields(const THostConnectionPtr& Connection) {
    try {
        SendFieldList(Connection, Lines);
    } catch (const std::exception&) {
    }
}

void TCrossmatch::SendImage(const THostConnectionPtr& Connection) {
    TheJpg.Assign(TheImage);
    try {
        SendImageReply(Connection, TheJpg.Data());
    } catch (const std::exception&) {
    }
}

void TVFWCamera::SetCameraName(const std::string& Name) {
    cameraName = Name;
    FindCamera();
}

bool TVFWCamera::FindCamera() {
    CamIndex = 0;
    if (cameraName.empty())
        return true;
    std::vector<std::string> drivers = GetCaptureDriverList();
    auto at = std::find(drivers.begin(), drivers.end(), cameraName);
    if (at == drivers.end())
        return false;
    CamIndex = static_cast<int>(at - drivers.begin());
    return true;
}

void TVFWCamera::SendImage(const THostConnectionPtr& Connection) {
    try {
        SendImageReply(Connection, TheImage.Data());
    } catch (const std::exception&) {
    }
}

void TVFWCamera::SendError(const THostConnectionPtr& Connection) {
    try {
        SendNotFoundReply(Connection);
    } catch (const std::exception&) {
    }
}
