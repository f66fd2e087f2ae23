/*
 * Runs a Python FUSE daemon as a background process over a private temporary directory and
 * controls when its mount comes and goes. The constructor only records whether the tools are
 * present; Mount() starts the daemon and polls until the mount point appears, and Cut() unmounts
 * and waits for the process to end. _pid ties them together: nonzero means a daemon was started
 * and still has to be cut, which the destructor does if the test has not.
 */
#include "support/PowerCutDisk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#ifndef TESTS_SOURCE_DIR
#error "TESTS_SOURCE_DIR must name the tests directory"
#endif

namespace testing_support {

namespace {

const char* const PYTHON = "/usr/bin/python3";

std::string Daemon() {
    return std::string(TESTS_SOURCE_DIR) + "/../scripts/power_cut_fs.py";
}

// A mounted file system has a device number of its own, so a directory whose device differs from
// its parent's is a mount point. A failed stat counts as not mounted.
bool IsMountPoint(const std::string& path) {
    struct stat inside, parent;
    return stat(path.c_str(), &inside) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
           inside.st_dev != parent.st_dev;
}

bool WaitFor(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

PowerCutDisk::PowerCutDisk() : _mountPoint(_dir / "disk"), _image(_dir / "durable.image"), _log(_dir / "daemon.log") {
    std::filesystem::create_directories(_mountPoint);
    int status = -1;
    std::string out =
        RunCommand(std::string(PYTHON) + " -c 'import fusepy' 2>&1 && command -v fusermount 2>&1", &status);
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        _error = "/dev/fuse cannot be opened";
    else if (status != 0)
        _error = "python3-fusepy or fusermount is missing: " + out;
}

PowerCutDisk::~PowerCutDisk() {
    if (_pid)
        Cut();
}

void PowerCutDisk::Mount(const std::string& importDir) {
    ASSERT_EQ(_pid, 0) << "mounted already";
    std::string command = std::string(PYTHON) + " " + ShellQuote(Daemon()) + " " + ShellQuote(_mountPoint) + " " +
                          ShellQuote(_image) + (importDir.empty() ? "" : " --import " + ShellQuote(importDir)) + " >>" +
                          ShellQuote(_log) + " 2>&1 & echo $!";
    // The shell prints the background daemon's pid and exits. The daemon's own output must go to
    // the log, since holding the pipe open would keep RunCommand reading until the daemon ends.
    _pid = std::stoi(RunCommand(command));
    ASSERT_TRUE(WaitFor([&] { return IsMountPoint(_mountPoint); }, 20)) << ReadFile(_log);
}

void PowerCutDisk::Cut() {
    if (!_pid)
        return;
    // A process that died a moment ago may still hold the mount for a while.
    bool unmounted = WaitFor(
        [&] {
            int status = -1;
            RunCommand("fusermount -u " + ShellQuote(_mountPoint) + " 2>&1", &status);
            return status == 0 || !IsMountPoint(_mountPoint);
        },
        20);
    const int pid = _pid;
    // Cleared before the assertions, which return early on failure, so that the destructor does
    // not cut a second time.
    _pid = 0;
    ASSERT_TRUE(unmounted) << ReadFile(_log);
    // The daemon writes the durable image as it goes.
    ASSERT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }, 60)) << ReadFile(_log);
}

}  // namespace testing_support
