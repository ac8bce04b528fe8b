/*
 * Tests the process list. Each fixture test copies /bin/sleep into a test root under a name the
 * test chooses, spawns it, takes a TProcessList snapshot and looks the child up by name, PID,
 * start time and root. Children are kept in a vector. Reap drops the ones a test ended, and the
 * destructor kills and waits for whatever is left, so an assertion that stops a test early leaves
 * no sleeping copy behind. Name matching itself is checked on its own, as a table tried in both
 * orders.
 */
#include "EnvGuard.h"
#include "SpawnUnderRoot.h"
#include "TestRoot.h"
#include "support/Processlist.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs copies of /bin/sleep under names chosen by the test, so that they can be found by name.
class ProcesslistTest : public ::testing::Test {
protected:
    // SIGKILL cannot be ignored, so every leftover child ends, and waitpid then collects it so no
    // zombie stays. Children already reaped were erased by Reap and are not touched again.
    ~ProcesslistTest() override {
        for (pid_t p : children) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }

    // A unique program name per test run: tests of other programs may run at the same time.
    std::string Unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

    // A copy of /bin/sleep named `name`, started under this program's own root.
    pid_t Start(const std::string& name, bool ignoreTerm = false) {
        // The variable is read at the moment of the call, so a test that has set its own root
        // through EnvGuard spawns under that root.
        const char* ours = std::getenv("KIOVAHUB_ROOT");
        return Start(name, ignoreTerm, ours ? std::optional<std::string>(ours) : std::nullopt);
    }

    // A copy of /bin/sleep named `name`, started under the kiosk root `Root` (none: unset).
    pid_t Start(const std::string& name, bool ignoreTerm, const std::optional<std::string>& Root) {
        // The copy lives inside the test root and is reused when a test starts the same name
        // twice. owner_all makes it executable by the owner.
        std::string path = root.at("/bin/" + name);
        if (!fs::exists(path)) {
            fs::create_directories(root.at("/bin"));
            fs::copy_file("/bin/sleep", path);
            fs::permissions(path, fs::perms::owner_all);
        }
        // The spawn attribute resets SIGTERM to its default in the child, because this program may
        // have it ignored or handled. With ignoreTerm the set stays empty, so an inherited ignore
        // survives into the child.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t def;
        sigemptyset(&def);
        if (!ignoreTerm)
            sigaddset(&def, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        // An ignored signal stays ignored across exec.
        auto old = ignoreTerm ? std::signal(SIGTERM, SIG_IGN) : SIG_DFL;
        // The name and "60" are passed as the arguments, so sleep runs long enough for any test.
        // When ignoreTerm is set, SIGTERM goes back to its old handler right after the spawn, so
        // only the child keeps ignoring it.
        const pid_t pid = SpawnUnderRoot(path, {name, "60"}, Root, &attr);
        if (ignoreTerm)
            std::signal(SIGTERM, old);
        posix_spawnattr_destroy(&attr);
        // A failed spawn counts as a test failure but is not pushed. The destructor therefore
        // never calls kill with zero or a negative pid, which would signal a whole group or every
        // process.
        EXPECT_GT(pid, 0);
        if (pid > 0)
            children.push_back(pid);
        return pid;
    }

    // Reaps a child; the signal that ended it (0 when it exited).
    int Reap(pid_t pid) {
        int status = 0;
        // The wait blocks until the child ends. Erasing the pid afterwards keeps the destructor
        // from killing or waiting on it a second time.
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        std::erase(children, pid);
        // A child that exited normally gives 0, one ended by Terminate's SIGTERM gives SIGTERM,
        // and one killed gives SIGKILL.
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    TestRoot root;
    std::vector<pid_t> children;
};

// Each pair is checked in both orders because the comparison must be symmetric. The table shows
// that letter case and one trailing .exe are ignored, that a partial or doubled ending is not, and
// that two empty names never match.
TEST(ProcessNames, CaseAndExeEndingIgnored) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"quillet.exe", "QUILLET.EXE", true},
        {"quillet", "QUILLET.EXE", true},
        {"Quillet.Exe", "quillet", true},
        {"kiovaapp", "kiovaapp", true},
        {"quillet", "quillet.ex", false},
        {"quilletexe", "quillet", false},
        {"kiovaapp", "kiovaapp.exe.exe", false},
        {"tessaro", "tessaro2", false},
        {"", "", false},
        {"\xC9t\xE9", "\xE9t\xE9", false}, // only ASCII letters fold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameProgramName(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(SameProgramName(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

// This program's KIOVAHUB_ROOT as it was started (before its tests set their own); null when unset.
std::optional<std::string> StartedRoot() {
    // The kernel keeps the environment from exec time in this file as NUL-separated entries, and
    // later setenv calls do not change it, so it gives the started value. substr(14) skips the 14
    // characters of "KIOVAHUB_ROOT=".
    std::ifstream in("/proc/self/environ", std::ios::binary);
    for (std::string e; std::getline(in, e, '\0');)
        if (e.rfind("KIOVAHUB_ROOT=", 0) == 0)
            return e.substr(14);
    return std::nullopt;
}

TEST_F(ProcesslistTest, ListsThisProgram) {
    // This program counts under the root it was started with.
    const std::optional<std::string> started = StartedRoot();
    // Puts back the started root while the snapshot is taken, so this program lies under the same
    // root as the lister and can be listed.
    const EnvGuard startedRoot("KIOVAHUB_ROOT", started);
    TProcessList list;
    // The kernel's exe link gives the binary's file name, which the entry's Name must equal.
    std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    const TProcessInfo* me = nullptr;
    for (const TProcessInfo& p : list.Items())
        if (p.PID == ::getpid())
            me = &p;
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->Name, self);
    EXPECT_GT(me->StartTime, 0u);
    EXPECT_TRUE(me->IsRunning());
}

TEST_F(ProcesslistTest, FindsByNameIgnoringCaseAndExe) {
    std::string plain = Unique("kvagent");
    std::string withExe = Unique("kvhelper") + ".exe";
    pid_t a = Start(plain);
    pid_t b = Start(withExe);

    // Both children are started before the list is made, since a TProcessList holds only the
    // processes present when it was taken.
    TProcessList list;
    std::string upper = plain;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The plain name is looked up in upper case with .EXE added, and the .exe name below without
    // its ending. Name keeps the spelling the process was started under.
    const TProcessInfo* p = list.FindByName(upper + ".EXE");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->PID, a);
    EXPECT_EQ(p->Name, plain);

    p = list.FindByName(Unique("KVHELPER"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->PID, b);
    EXPECT_EQ(p->Name, withExe);

    EXPECT_EQ(list.FindByName(Unique("kvnobody")), nullptr);
}

TEST_F(ProcesslistTest, NameWithParenthesesAndBlanks) {
    // The name holds a closing parenthesis, blanks and a trailing blank, so a lister that cut the
    // name at the first ')' or at a blank would miss it.
    std::string odd = Unique("kv) x (y ");
    pid_t pid = Start(odd);
    TProcessList list;
    const TProcessInfo* p = list.FindByName(odd);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->PID, pid);
    EXPECT_TRUE(p->IsRunning());
    EXPECT_TRUE(p->Terminate());
    // Reap returning SIGTERM shows that Terminate ended the child with a plain SIGTERM.
    EXPECT_EQ(Reap(pid), SIGTERM);
}

TEST_F(ProcesslistTest, TwoCopiesGiveTwoEntriesAndTheFirstIsFound) {
    std::string name = Unique("kvtwin");
    Start(name);
    Start(name);
    TProcessList list;
    std::vector<const TProcessInfo*> twins;
    for (const TProcessInfo& p : list.Items())
        if (p.Name == name)
            twins.push_back(&p);
    // Both copies appear. FindByName returns the very entry that comes first in Items, which the
    // pointer comparison checks.
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_EQ(list.FindByName(name), twins[0]);
}

TEST_F(ProcesslistTest, TerminateEndsTheProcessOnce) {
    std::string name = Unique("kvend");
    pid_t pid = Start(name);
    TProcessList list;
    const TProcessInfo* p = list.FindByName(name);
    ASSERT_NE(p, nullptr);
    // A copy of the entry, so the checks below work on a value that keeps its PID and start time
    // after the process is gone.
    TProcessInfo info = *p;

    // A 50 ms wait on a running sleep times out and gives false.
    EXPECT_FALSE(info.WaitForExit(50));
    EXPECT_TRUE(info.Terminate());
    EXPECT_TRUE(info.WaitForExit(10000));
    EXPECT_FALSE(info.IsRunning());
    EXPECT_FALSE(info.Terminate()); // ended, not yet reaped
    EXPECT_EQ(Reap(pid), SIGTERM);
    EXPECT_FALSE(info.Terminate()); // gone
    // For a process that no longer exists, WaitForExit(0) returns true at once.
    EXPECT_TRUE(info.WaitForExit(0));

    // Refresh retakes the snapshot, and the reaped child is no longer listed.
    list.Refresh();
    EXPECT_EQ(list.FindByName(name), nullptr);
}

TEST_F(ProcesslistTest, ProcessIgnoringTermIsKilled) {
    std::string name = Unique("kvstubborn");
    // SIGTERM stays ignored in this child, so Terminate must go on to SIGKILL, and the reap shows
    // which signal ended it.
    pid_t pid = Start(name, true);
    TProcessList list;
    const TProcessInfo* p = list.FindByName(name);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->Terminate());
    EXPECT_EQ(Reap(pid), SIGKILL);
}

TEST_F(ProcesslistTest, ReusedPidIsNotSignalled) {
    std::string name = Unique("kvreuse");
    pid_t pid = Start(name);
    TProcessList list;
    const TProcessInfo* p = list.FindByName(name);
    ASSERT_NE(p, nullptr);

    TProcessInfo stale = *p; // as if an earlier process had held this pid
    // A start time one off from the real one makes the entry look like an earlier holder of the
    // same pid. Terminate must refuse it and WaitForExit must treat it as gone, while the real
    // process keeps running untouched.
    stale.StartTime += 1;
    EXPECT_FALSE(stale.Terminate());
    EXPECT_TRUE(stale.WaitForExit(0));
    EXPECT_TRUE(p->IsRunning());
    EXPECT_FALSE(p->WaitForExit(50));

    EXPECT_TRUE(p->Terminate());
    EXPECT_EQ(Reap(pid), SIGTERM);
}

} // namespace

// Each case sets this program's root through EnvGuard and starts the child under its own root. The
// table shows that a trailing slash is ignored, and that with ours unset, a child whose root is
// unset, "/" or empty is still seen.
TEST_F(ProcesslistTest, OnlyProcessesOfTheSameRootAreSeen) {
    const std::string name = Unique("kvrooted");
    const std::string other = root.at("/other");
    const std::optional<std::string> unset;
    struct Case {
        const char* what;
        std::optional<std::string> ours;   // this program's KIOVAHUB_ROOT
        std::optional<std::string> theirs; // the process's
        bool seen;
    } cases[] = {
        {"the same root", root.path(), root.path(), true},
        {"the same root with a trailing slash", root.path(), root.path() + "/", true},
        {"another root", root.path(), other, false},
        {"the machine's root (unset)", root.path(), unset, false},
        {"ours unset, theirs unset", unset, unset, true},
        {"ours unset, theirs \"/\"", unset, "/", true},
        {"ours unset, theirs empty", unset, "", true},
        {"ours unset, theirs a test's", unset, other, false},
    };
    for (const Case& c : cases) {
        const EnvGuard ours("KIOVAHUB_ROOT", c.ours);
        const pid_t pid = Start(name, false, c.theirs);
        TProcessList list;
        const TProcessInfo* found = list.FindByName(name);
        EXPECT_EQ(found != nullptr, c.seen) << c.what;
        if (found) {
            EXPECT_EQ(found->PID, pid) << c.what;
        } else {
            // Not seen, so not ended: it still runs.
            EXPECT_EQ(::kill(pid, 0), 0) << c.what;
        }
        ::kill(pid, SIGKILL);
        // Each pass reaps its child, so the next case starts with no copy of the same name still
        // running.
        Reap(pid);
    }
}
