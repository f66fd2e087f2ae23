/*
 * Replaces and restarts an executable through a bash script written beside it, which sleeps first
 * and so gives this process time to exit. ReplaceAndRestartExecutable drives the whole path: it
 * has the script composed and saved, forks a child that drops inherited descriptors and launches
 * the script in the background, and exits once the child reports success. Paths and arguments
 * enter shell text only through ShellWord, so spaces, quotes and dollar signs in them stay
 * literal.
 */
#include "platform/SelfRestart.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/StdString.h"
#include "platform/FileAccess.h"

using Ferry::g_logger;

namespace OsUtils {

namespace {

const char* const RESTART_SCRIPT_SUFFIX = ".__restart__.sh";
// Needed only to find and remove an old script; new ones get the suffix above.
const char* const LEGACY_RESTART_SCRIPT_SUFFIX = "__temp__.cmd";

// One bash word that bash takes literally, whatever the text holds.
std::string ShellWord(const std::string& text) {
    // Inside single quotes bash expands nothing, so only a quote needs care: close, escaped quote,
    // reopen. The text it's becomes 'it'\''s', and empty text becomes '', which still counts as
    // one argument.
    std::string word = "'";
    for (char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

// Only a regular file goes: whatever else holds the name is not a script this program wrote.
void RemoveLegacyRestartScript(const std::string& targetPath) {
    std::string legacy = GetLegacyRestartScriptPath(targetPath);
    struct stat info;
    // lstat does not follow links, so a symbolic link under this name is left alone, as is a
    // missing file.
    if (lstat(legacy.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    g_logger->infof("Removing leftover restart script \"%s\"", legacy.c_str());
    if (unlink(legacy.c_str()) != 0)
        g_logger->warningf("Failed to remove \"%s\" (%s)", legacy.c_str(), Ferry::SystemErrorText(errno).c_str());
}

}  // namespace

std::string GetRestartScriptPath(const std::string& targetPath) {
    return targetPath + RESTART_SCRIPT_SUFFIX;
}

std::string GetLegacyRestartScriptPath(const std::string& targetPath) {
    return targetPath + LEGACY_RESTART_SCRIPT_SUFFIX;
}

std::string ComposeReplaceAndRestartScript(const std::string& targetPath, const std::string& temporaryPath,
                                           const std::vector<std::string>& arguments) {
    std::string script = "#!/bin/bash\n";
    script += "sleep 5s\n";
    // With no temporary file this is a plain restart: the target is neither moved nor has its mode
    // changed.
    if (!temporaryPath.empty()) {
        script += "mv -f " + ShellWord(temporaryPath) + " " + ShellWord(targetPath) + "\n";
        // mv carries over the temporary file's mode, which may lack the execute bit that the
        // launch below needs.
        script += "chmod +x " + ShellWord(targetPath) + "\n";
        script += "echo \"Executable has been updated.\"\n";
    }
    script += "echo \"Re-launching executable.\"\n";
    script += ShellWord(targetPath);
    for (const std::string& argument : arguments) script += " " + ShellWord(argument);
    return script;
}

std::string WriteReplaceAndRestartScript(const std::string& targetPath, const std::string& temporaryPath,
                                         const std::vector<std::string>& arguments) {
    // For the log only; joining loses the argument boundaries, so the script is composed from the
    // vector.
    std::string args = stdext::join(arguments, " ");
    std::string scriptPath = GetRestartScriptPath(targetPath);
    g_logger->infof("Restarting executable \"%s\" from \"%s\" (arguments: %s)", targetPath.c_str(),
                    temporaryPath.c_str(), args.c_str());
    g_logger->infof("Creating updating script \"%s\"", scriptPath.c_str());
    WriteTextFile(scriptPath, ComposeReplaceAndRestartScript(targetPath, temporaryPath, arguments));
    MarkAsExecutable(scriptPath);
    RemoveLegacyRestartScript(targetPath);
    return scriptPath;
}

void CloseDescriptorsFrom(int first, bool kernelRange) {
    // No wrapper before glibc 2.34, and the call fails with ENOSYS before Linux 5.9 (Ubuntu 20.04).
#ifdef SYS_close_range
    if (kernelRange && syscall(SYS_close_range, unsigned(first), ~0U, 0U) == 0)
        return;
#else
    (void)kernelRange;
#endif
    if (DIR* dir = opendir("/proc/self/fd")) {
        // The listing includes the descriptor that opendir itself opened; closing it would break
        // the loop, so closedir releases it afterwards.
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            int fd = -1;  // "." and ".." are no descriptors
            if (Ferry::ParseDecimal(entry->d_name, fd) == Ferry::NumberFault::None && fd >= first && fd != own)
                close(fd);
        }
        closedir(dir);
        return;
    }
    // Without /proc: every descriptor the limit allows.
    rlimit limit{};
    // A limit of 1024 with `first` 3 closes 3 to 1023; an unknown, unlimited or huge limit is
    // capped at 2^20.
    int end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1u << 20 ? int(limit.rlim_cur) : 1 << 20;
    for (int fd = first; fd < end; fd++) close(fd);
}

void ReplaceAndRestartExecutable(const std::string& targetPath, const std::string& temporaryPath,
                                 const std::vector<std::string>& arguments) {
    std::string scriptPath = WriteReplaceAndRestartScript(targetPath, temporaryPath, arguments);
    // Because of the ampersand the shell returns at once, so its exit code tells nothing of how
    // the script ends.
    std::string command = ShellWord(scriptPath) + " &";
    g_logger->infof("Running updating script");
    // Leaves the child no copy of unwritten output.
    fflush(nullptr);
    // Descriptors are closed in a child because this process still needs its own for logging.
    pid_t child = fork();
    if (child < 0)
        g_logger->errorf(Ferry::lcFailure, "Failed to fork process");
    if (child == 0) {
        // The script outlives us: it must not hold our log file or other descriptors open.
        CloseDescriptorsFrom(3);
        int result = system(command.c_str());
        // _exit skips exit handlers and static destructors, which are the parent's to run.
        _exit(result == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        g_logger->errorf(Ferry::lcFailure, "Failed to start updating script \"%s\"", scriptPath.c_str());
    g_logger->infof("Updating script started successfully");
    exit(0);
}

}  // namespace OsUtils
