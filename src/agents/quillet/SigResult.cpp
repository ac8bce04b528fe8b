/*
 * Resolves the request's RESULTFILE and SIG_FILE names through ExchangeFilePath against the
 * temporary folder. Files are written under a process-unique temporary name that is then renamed
 * over the target. WriteResultWord wraps that write for the one-word answer and turns failures
 * into trace lines and a false return.
 */
#include "agents/quillet/SigResult.h"

#include "agents/quillet/SigRequests.h"
#include "support/ExchangeFiles.h"
#include "support/TovySeed.h"
#include "support/TraceStuff.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// A file name with something before its ".jpg".
bool EndsWithJpg(const std::string& Name) {
    const std::size_t slash = Name.rfind('/');
    // base is the length of the last path component; five characters leave at least one before
    // ".jpg". For example, "/tmp/a.JPG" gives 5 and is accepted, while "/tmp/.jpg" gives 4 and is
    // refused.
    const std::size_t base = slash == std::string::npos ? Name.size() : Name.size() - slash - 1;
    if (base < 5)
        return false;
    std::string tail = Name.substr(Name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".jpg";
}

} // namespace

std::string RequestResultFile(const std::vector<std::string>& Args) {
    const TTagList request = ParseRequest(JoinArguments(Args));
    if (!request.Has("RESULTFILE"))
        return "";
    const std::string name = ExchangeFilePath(request.Value("RESULTFILE"), GetTempDir());
    if (name.empty())
        TraceWrite("***Error: RESULTFILE refused: not a file in the private exchange folder.");
    return name;
}

std::string SignatureFilePath(const std::string& Value) {
    const std::string name = ExchangeFilePath(Value, GetTempDir());
    return EndsWithJpg(name) ? name : "";
}

void WriteFileAtomically(const std::string& Name, const std::string& Bytes) {
    // The pid keeps two processes writing the same target from sharing one temporary file.
    // O_NOFOLLOW refuses a symbolic link at that name, and mode 0600 limits access to the owner.
    const std::string tmp = Name + "." + std::to_string(::getpid()) + ".part";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error("Could not create " + tmp + ": " + std::strerror(errno));
    std::size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked. The loop resumes from done, retries after EINTR, and
    // stops on an error or a zero return.
    while (ok && done < Bytes.size()) {
        const ssize_t n = ::write(fd, Bytes.data() + done, Bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("Could not write " + tmp);
    }
    // The rename replaces the target in one step within the same folder. On any failure the
    // temporary file is unlinked so none is left behind.
    if (std::rename(tmp.c_str(), Name.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("Could not rename " + tmp + " to " + Name);
    }
}

bool WriteResultWord(const std::string& File, const std::string& Word) {
    if (File.empty()) {
        TraceWrite("Could not find RESULTFILE");
        return false;
    }
    try {
        WriteFileAtomically(File, Word + "\r\n");
        return true;
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Error: ") + e.what());
        return false;
    }
}
