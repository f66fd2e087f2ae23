// Small helpers the platform tests share: file modes, executables and waiting for a file.
#pragma once

#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace testing_support {

inline int ModeOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    // The mask keeps the permission bits plus set-user-ID, set-group-ID and sticky and drops the
    // file type, so a 0755 file gives 0755.
    return int(info.st_mode & 07777);
}

inline void WriteExecutable(const std::string& path, const std::string& contents) {
    WriteFile(path, contents);
    // Sets the mode outright after the writing, so the umask does not narrow it.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// Looks ten times a second, and true means the path exists, not that its writer has finished.
inline bool WaitForFile(const std::string& path, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace testing_support
