/*
 * Starts a program with posix_spawn and returns without waiting for it to end. StartDetached
 * checks the path, gathers session, descriptor and directory settings in a SpawnSetup, and the
 * child applies them before the program runs. The child inherits this process's environment.
 */
#include "platform/GameLauncher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ferry/base/Logging.h"

extern char** environ;

using Ferry::g_logger;

namespace OsUtils {

namespace {

// The spawn's attributes and file actions, released whatever happens.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same attributes and actions a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void StartDetached(const std::string& executable, const std::string& workingDir) {
    g_logger->infof("Starting %s in %s", executable.c_str(), workingDir.c_str());
    // The child changes directory before the program is started, so a relative path would mean one
    // file to the access check here and another to the child.
    if (executable.empty() || executable[0] != '/')
        g_logger->errorf(Ferry::lcFailure, "Cannot start \"%s\": not an absolute path", executable.c_str());
    if (access(executable.c_str(), X_OK) != 0)
        g_logger->errorf(Ferry::lcFailure, "Cannot start \"%s\" (%s)", executable.c_str(),
                         Ferry::SystemErrorText(errno).c_str());
    SpawnSetup setup;
    // A session of its own: closing the installer's terminal or process group leaves the game.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&setup.actions, workingDir.c_str());
    // argv needs writable characters, hence the copy; the program sees its own full path as
    // argv[0].
    std::string program = executable;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so the message below is built
    // from the result.
    const int error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (error != 0)
        g_logger->errorf(Ferry::lcFailure, "Cannot start \"%s\" (%s)", executable.c_str(),
                         Ferry::SystemErrorText(error).c_str());
    g_logger->infof("Started the game, process %d", int(pid));
}

}  // namespace OsUtils
