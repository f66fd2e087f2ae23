#pragma once

// Where the running program is: its executable, and its working directory, which is the install
// directory.

#include <string>

namespace OsUtils {

// argv[0] of the process as given; empty until InitArgs.
extern std::string _argv0;

void InitArgs(const std::string& argv0);
// Absolute canonical path of the running executable, whatever argv[0] was and wherever the
// working directory has moved since start-up.
std::string GetExecutablePath();
std::string GetExecutableDir();
// File-name part of argv[0] as given.
std::string GetExecutableName();
// Where argv[0] points when the kernel cannot tell: a path with a slash is taken relative to
// `startDir`, a bare name is looked up in `searchPath` (a PATH value). Not made canonical.
std::string FindExecutableFromArgv0(const std::string& argv0, const std::string& startDir,
                                    const std::string& searchPath);

std::string GetCwd();
// False (with a warning) when `dir` is not a directory or the change did not take.
bool SetCwd(const std::string& dir);

}  // namespace OsUtils
