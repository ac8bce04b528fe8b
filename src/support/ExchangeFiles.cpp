/*
 * Decides whether a name from a command line may name a file in the exchange folder, and builds
 * the refusal text when it may not. ExchangeFilePath screens the raw argument and joins a bare
 * name to the folder. It hands an absolute path to IsFileInFolder, which resolves the path's
 * parent folder and compares it, by string prefix, with the resolved exchange folder.
 */
#include "support/ExchangeFiles.h"

#include "support/Locations.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string ExchangeFilePath(const std::string& Arg, const std::string& ExchangeDir) {
    if (Arg.empty() || Arg.back() == '/' || ExchangeDir.empty())
        return "";
    for (unsigned char c : Arg)
        if (c < 32 || c == 127)
            return "";
    if (Arg.find('/') == std::string::npos) {
        if (Arg == "." || Arg == "..")
            return "";
        // No separator is added, so the result has one only when ExchangeDir ends in '/'; for
        // example, "in.txt" with "/x/ex/" gives "/x/ex/in.txt".
        return ExchangeDir + Arg;
    }
    return IsFileInFolder(Arg, ExchangeDir) ? Arg : "";
}

bool IsFileInFolder(const std::string& Path, const std::string& Folder) {
    if (Path.empty() || Folder.empty() || Path[0] != '/')
        return false;
    const fs::path p(Path);
    for (const fs::path& part : p.relative_path())
        if (part == "." || part == ".." || part.empty())
            return false;
    const std::string file = p.filename().string();
    if (file.empty() || file == "." || file == "..")
        return false;
    std::error_code ec;
    // Only the parent is resolved, so the file itself need not exist, but every folder on the way
    // to it must.
    const fs::path parent = fs::canonical(p.parent_path(), ec);
    if (ec)
        return false;
    const fs::path folder = fs::canonical(fs::path(Folder), ec);
    if (ec)
        return false;
    const std::string a = parent.string(), b = folder.string();
    // The appended '/' keeps a sibling folder such as /x/ex2 from passing as a folder inside
    // /x/ex.
    if (a != b && a.rfind(b + "/", 0) != 0)
        return false;
    // An existing folder of that name cannot take a file.
    return !fs::is_directory(fs::symlink_status(p, ec));
}

std::string ExchangeFileRefusal(const std::string& What, const std::string& ExchangeDir) {
    if (ExchangeDir.empty())
        return What + " must lie in the private exchange folder " + Locations::ExchangeDirName() +
               ", which cannot be used: it must be a folder of this user's own, closed to others (mode "
               "0700)";
    return What + " must lie in the private exchange folder " + ExchangeDir +
           ": give a plain file name, or an absolute path of a file inside that folder";
}
