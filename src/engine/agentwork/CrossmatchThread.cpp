// GET on a fingerprint scanner: the fingerprint through its agent.
#include "engine/agentwork/LicThreads.h"

#include "engine/agentwork/LicWork.h"

using namespace LicWork;

template <> TFingerprintScanner* TCrossmatchThread::RoleOf(TEncoder& Device) {
    return Device.AsFingerprintScanner();
}

template <> const char* TCrossmatchThread::What() {
    return "the fingerprint request";
}

template <> void TCrossmatchThread::Get() {
    const std::string dir = GetTempDir();
    if (dir.empty())
        throw std::runtime_error("no private exchange folder");
    const std::string image = dir + FingerprintImageFile;
    const std::string result = dir + FingerprintResultFile;
    // Neither an earlier result word nor an earlier fingerprint may answer this request.
    if (!removeFile(result) || !removeFile(image))
        throw std::runtime_error("could not delete the fingerprint agent's files");
    ThreadTrace("Entering TCrossmatchThread.Execute");

    TAgentRun run;
    if (!StartAgent("dactyra", {image, result}, run)) {
        FailUnlessReplied();
        return;
    }
    if (!run.WaitForFile(result, Waits.FingerprintFile, FingerprintPoll))
        EndAgent(run);

    std::string word;
    const bool answered = readWhole(result, word);
    word = Trim(GetField(word, 1, '\n'));
    if (!answered)
        ThreadTrace("***Timeout while waiting for the fingerprint.");
    else
        ThreadTrace("Fingerprint agent result: " + word);

    if (answered && (word == "SKIP" || word == "CANCEL")) {
        // The person went on without a fingerprint: nothing to send.
        removeFile(image);
    } else if (answered && word == "SUCCESS" && fileExists(image)) {
        QImage picture;
        const bool loaded = picture.load(QString::fromStdString(image), "BMP");
        removeFile(image);
        if (loaded)
            Scanner.Fingerprint() = picture;
        SendLoaded(loaded, "***Error: the fingerprint image cannot be loaded.");
    } else {
        // FAILED, TIMEOUT, no answer in time, or a success without its image.
        removeFile(image);
        FailUnlessReplied();
    }
}
