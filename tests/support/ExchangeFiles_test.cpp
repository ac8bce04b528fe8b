// The one rule for the file names that agents take on their command line.
#include "support/ExchangeFiles.h"

#include "TestRoot.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

// Only a new file directly in an existing folder under the exchange folder is taken. Names
// containing "." or ".." steps, links leading out, missing parents, folders and the exchange
// folder itself are all refused.
TEST(ExchangeFiles, OnlyFilesInsideTheExchangeFolderAreTaken) {
    TestRoot root;
    const std::string dir = root.at("/run/kiovahub");
    fs::create_directories(dir + "/sub");
    fs::create_directories(root.at("/outside"));
    // By its text this path lies inside the folder, but it leads outside, so a check on the text
    // alone would accept "link/sig.jpg".
    fs::create_directory_symlink(root.at("/outside"), dir + "/link");
    fs::create_directories(dir + "/taken.txt"); // a folder where a file should go
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {dir + "/sigresult.txt", true},
        {dir + "/sub/sig.jpg", true},
        {dir + "/sub/../sig.jpg", false},
        {dir + "/./sig.jpg", false},
        {dir + "/link/sig.jpg", false},
        {root.at("/outside/sig.jpg"), false},
        {dir + "/missing/sig.jpg", false},
        {dir + "/taken.txt", false},
        {dir, false},
        {dir + "/", false},
        {"sigresult.txt", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsFileInFolder(c.path, dir + "/"), c.ok) << c.path;
}

// A bare name is joined to the folder, an absolute path is kept only if it lies in the folder, and
// anything else gives an empty string.
TEST(ExchangeFiles, PlainNamesGoIntoTheFolderAndPathsMustLieInIt) {
    TestRoot root;
    const std::string dir = root.at("/run/kiovahub/");
    fs::create_directories(dir);
    fs::create_directories(root.at("/outside"));
    struct Case {
        std::string arg;
        std::string path;
    } cases[] = {
        {"sigresult.txt", dir + "sigresult.txt"},
        {dir + "sig.jpg", dir + "sig.jpg"},
        {root.at("/outside/sig.jpg"), ""},
        {"/etc/passwd", ""},
        {"sub/sig.jpg", ""},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"x\ny.txt", ""},
        {dir, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExchangeFilePath(c.arg, dir), c.path) << c.arg;
    // With no exchange folder, even a plain name gives no path.
    EXPECT_EQ(ExchangeFilePath("sigresult.txt", ""), "") << "no exchange folder";
}
