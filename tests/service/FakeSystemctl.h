#pragma once
// A stand-in systemctl: a shell script that records its arguments, one call a line, and answers each
// verb (or, for "show", each property) from files the test writes.
#include "service/control/ServiceManager.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class FakeSystemctl {
public:
    FakeSystemctl() {
        script = dir.path().toStdString() + "/systemctl";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$*\" >> \"$dir/calls.log\"\n"
               "case \"$1\" in --root=*) shift ;; esac\n"
               "key=$1\n"
               "[ \"$1\" = show ] && key=${2#--property=}\n"
               "[ -f \"$dir/$key.out\" ] && cat \"$dir/$key.out\"\n"
               "[ -f \"$dir/$key.rc\" ] && exit \"$(cat \"$dir/$key.rc\")\"\n"
               "exit 0\n";
        out.close();
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        TServiceManager::SetSystemctlPath(script);
    }
    ~FakeSystemctl() { TServiceManager::SetSystemctlPath(""); }

    // What "show --property=<key>" or the verb <key> prints, and its exit code.
    void answer(const std::string& key, const std::string& text, int rc = 0) const {
        write(key + ".out", text);
        write(key + ".rc", std::to_string(rc));
    }
    void fail(const std::string& key, int rc = 1) const { write(key + ".rc", std::to_string(rc)); }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(dir.path().toStdString() + "/calls.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The calls made under the private root KIOVAHUB_ROOT names, without their "--root=<root> ";
    // a call that would have reached the machine's own units shows as "MACHINE: " and its arguments.
    std::vector<std::string> rootCalls() const {
        const char* env = std::getenv("KIOVAHUB_ROOT");
        const std::string prefix = std::string("--root=") + (env ? env : "") + " ";
        std::vector<std::string> lines;
        for (const std::string& call : calls())
            lines.push_back(call.rfind(prefix, 0) == 0 ? call.substr(prefix.size()) : "MACHINE: " + call);
        return lines;
    }
    void clearCalls() const { std::filesystem::remove(dir.path().toStdString() + "/calls.log"); }
    const std::string& path() const { return script; }

private:
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir.path().toStdString() + "/" + name, std::ios::trunc) << text;
    }

    QTemporaryDir dir;
    std::string script;
};
