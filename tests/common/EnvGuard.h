#pragma once
// Sets (or removes) one environment variable of this process for a scope and puts back what was
// there before: the test's value, whatever the environment the suite runs in.
#include <cstdlib>
#include <optional>
#include <string>

class EnvGuard {
public:
    // Sets name to value; without a value, removes it.
    EnvGuard(const char* name, const std::optional<std::string>& value) : name(name) {
        if (const char* v = std::getenv(name))
            old = v;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    EnvGuard(const char* name, const char* value) : EnvGuard(name, std::optional<std::string>(value)) {}
    EnvGuard(const char* name, const std::string& value)
        : EnvGuard(name, std::optional<std::string>(value)) {}
    ~EnvGuard() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const std::string name; // a copy: the caller's text may be gone when the guard ends
    std::optional<std::string> old;
};
