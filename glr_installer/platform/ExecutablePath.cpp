#include "platform/ExecutablePath.h"

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"

using Ferry::g_logger;

namespace OsUtils {

std::string _argv0;

namespace {

// Working directory at InitArgs, against which a relative argv[0] was meant.
std::string s_startDir;

// The kernel's record of the running image; empty when /proc is unavailable or the file is gone.
std::string ReadProcSelfExe() {
    char buffer[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length <= 0)
        return "";
    std::string path(buffer, size_t(length));
    struct stat info;
    if (path[0] != '/' || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return "";
    return path;
}

bool IsExecutableFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

void InitArgs(const std::string& argv0) {
    g_logger->debugf("Save command line of current process: \"%s\"", argv0.c_str());
    _argv0 = argv0;
    char buffer[PATH_MAX + 1];
    s_startDir = getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

std::string FindExecutableFromArgv0(const std::string& argv0, const std::string& startDir,
                                    const std::string& searchPath) {
    if (argv0.find('/') != std::string::npos)
        return argv0[0] == '/' || startDir.empty() ? argv0 : (stdext::path(startDir) / argv0).string();
    // Split by hand: an empty PATH element means the working directory and must not be dropped.
    size_t begin = 0;
    while (begin <= searchPath.size()) {
        size_t end = searchPath.find(':', begin);
        if (end == std::string::npos)
            end = searchPath.size();
        std::string dir = searchPath.substr(begin, end - begin);
        if (dir.empty() || dir[0] != '/')
            dir = (stdext::path(startDir.empty() ? "." : startDir) / dir).string();
        std::string candidate = (stdext::path(dir) / argv0).string();
        if (IsExecutableFile(candidate))
            return candidate;
        begin = end + 1;
    }
    return argv0;
}

std::string GetExecutablePath() {
    FERRY_ASSERT(!_argv0.empty());
    std::string path = ReadProcSelfExe();
    if (path.empty()) {
        const char* searchPath = getenv("PATH");
        path = FindExecutableFromArgv0(_argv0, s_startDir, searchPath ? searchPath : "");
    }
    return stdext::canonical(path).string();
}

std::string GetExecutableDir() {
    return stdext::path(GetExecutablePath()).parent_path().string();
}

std::string GetExecutableName() {
    FERRY_ASSERT(!_argv0.empty());
    return stdext::path(_argv0).filename().string();
}

std::string GetCwd() {
    return stdext::current_path().string();
}

bool SetCwd(const std::string& dir) {
    g_logger->debugf("Setting CWD to \"%s\"", dir.c_str());
    if (!stdext::is_directory(dir)) {
        g_logger->warningf("Suggested CWD is not an existing directory");
        return false;
    }
    // Resolved before the change, so a relative or symlinked dir is not taken for a failure.
    std::string expected = stdext::canonical(dir).string();
    stdext::current_path(dir);
    if (GetCwd() != expected) {
        g_logger->warningf("Failed to reset CWD");
        return false;
    }
    return true;
}

}  // namespace OsUtils
