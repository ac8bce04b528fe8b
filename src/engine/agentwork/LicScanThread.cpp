// GET on an ID scanner: the scanned image through the ID-scanner agent.
#include "engine/agentwork/LicThreads.h"

#include "engine/agentwork/LicWork.h"

using namespace LicWork;

template <> TIdScanner* TLicScanThread::RoleOf(TEncoder& Device) {
    return Device.AsIdScanner();
}

template <> const char* TLicScanThread::What() {
    return "the ID scan";
}

template <> void TLicScanThread::Get() {
    ThreadTrace("Entering TLicScanThread.Execute");
    ThreadTrace("Last Scan at " + hhmmss(ScanTimeCaptured(Scanner)));
    if (fresh(ScanTimeCaptured(Scanner))) {
        ThreadTrace("Sending old image.");
        Scanner.SendImage(MySocket);
        Replied();
        return;
    }
    ThreadTrace("Performing new scan.");
    Scanner.ScanLines().clear();
    forgetCapture(Scanner);
    const std::string dir = GetTempDir();
    if (dir.empty())
        throw std::runtime_error("no private exchange folder");
    const std::string image = dir + ScanImageFile;
    // A file left from an earlier scan must never be sent as this one.
    if (!removeFile(image))
        throw std::runtime_error("could not delete " + image);

    TAgentRun run;
    if (!StartAgent("tessaro", {image, "NOOCR"}, run)) {
        FailUnlessReplied();
        return;
    }
    if (!run.WaitForEnd(Waits.ScanProcess, ProcessPoll))
        EndAgent(run);
    if (!fileExists(image)) {
        // No document in the agent's time, or the person cancelled: the host is told that no image
        // comes rather than left waiting for one.
        ThreadTrace("No image scanned; sending EOF!.");
        Send(ImageEndReply());
        return;
    }
    std::string error;
    const bool loaded = loadScan(image, Scanner.ScanImage(), error);
    removeFile(image);
    if (loaded)
        setTimeCaptured(Scanner, QDateTime::currentDateTime());
    SendLoaded(loaded, "***Error: the scanned image cannot be used: " + error);
}
