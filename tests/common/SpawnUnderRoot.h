#pragma once
// Starts a program as a process of a given kiosk root: this process's environment with
// KIOVAHUB_ROOT replaced (or removed), as a trial, a test or a second kiosk on the machine would run.
#include <chrono>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <thread>
#include <unistd.h> // environ
#include <vector>

// args[0] is the process's name. Root: the KIOVAHUB_ROOT to give, none for unset. The pid, -1 on failure.
inline pid_t SpawnUnderRoot(const std::string& path, std::vector<std::string> args,
                            const std::optional<std::string>& Root, const posix_spawnattr_t* attr = nullptr) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("KIOVAHUB_ROOT=", 0) != 0)
            envText.emplace_back(*e);
    if (Root)
        envText.push_back("KIOVAHUB_ROOT=" + *Root);
    std::vector<char*> envp, argv;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, attr, argv.data(), envp.data()) != 0)
        return -1;
    // posix_spawn returns while the kernel is still setting up the new image: until it has, the
    // process shows an empty environment and would look like a process of the machine's root.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream environFile("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        if (environFile && environFile.peek() != std::ifstream::traits_type::eof())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid;
}
