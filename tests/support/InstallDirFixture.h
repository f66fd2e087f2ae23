// The installer works on its working directory and one global state; tests that drive its
// actions own both for their lifetime.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "state/State.h"

namespace testing_support {

// Sets (or with nullptr unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : _name(name) {
        const char* old = getenv(name);
        _hadValue = old != nullptr;
        if (old)
            _oldValue = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (_hadValue)
            setenv(_name.c_str(), _oldValue.c_str(), 1);
        else
            unsetenv(_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::string _oldValue;
    bool _hadValue;
};

// Restores the working directory on destruction; switches to `dir` first when one is given.
class ScopedCwd {
public:
    ScopedCwd() : _old(std::filesystem::current_path()) {}
    explicit ScopedCwd(const std::string& dir) : ScopedCwd() { std::filesystem::current_path(dir); }
    ~ScopedCwd() { std::filesystem::current_path(_old); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path _old;
};

inline void ResetInstallerState() {
    g_state->Reset();
    g_state->lastInstall = InstallState();
}

// `dir` (created if missing) as the install directory, with a clean installer state before and
// after. Declare it after the member that owns the directory, so it is undone first.
class ScopedInstallDir {
public:
    explicit ScopedInstallDir(const std::string& dir) : _cwd((std::filesystem::create_directories(dir), dir)) {
        ResetInstallerState();
    }
    ~ScopedInstallDir() { ResetInstallerState(); }

private:
    ScopedCwd _cwd;
};

}  // namespace testing_support
