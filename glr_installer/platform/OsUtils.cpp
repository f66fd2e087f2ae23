/*
 * Gives the installer its Linux side: locating the running program, moving the working directory,
 * checking files, restarting through a bash script and writing desktop shortcuts. InitArgs has to
 * run before the executable look-ups and before the working directory moves, because they depend
 * on the argv[0] and start directory it stores. A restart composes a script, writes it beside the
 * target, marks it executable, hands it to a background shell and exits, so that this process can
 * be gone when the target is replaced. Failed system calls are mostly reported through errorf, and
 * the code after such calls counts on it not returning.
 */
#include "platform/OsUtils.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"

using Ferry::g_logger;

namespace OsUtils {

std::string _argv0;

namespace {

// Working directory at InitArgs, against which a relative argv[0] was meant.
std::string s_startDir;

// The kernel's record of the running image; empty when /proc is unavailable or the file is gone.
std::string ReadProcSelfExe() {
    char buffer[PATH_MAX + 1];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length <= 0)
        return "";
    std::string path(buffer, size_t(length));
    struct stat info;
    // Once the running file has been deleted or replaced, Linux appends " (deleted)" to the link
    // text; stat then fails and the caller falls back to argv[0].
    if (path[0] != '/' || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return "";
    return path;
}

// Directories can pass the X_OK test too, hence the check for a regular file. stat follows
// symbolic links, so a link to a program qualifies.
bool IsExecutableFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// One bash word that bash takes literally, whatever the text holds.
std::string ShellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
        // added and the word reopened: it's becomes 'it'\''s'. Empty text gives '', which bash
        // still counts as an argument.
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

// The escapes every desktop-entry value of string type needs (\\, \n, \t, \r, leading \s).
std::string EscapeDesktopValue(const std::string& value) {
    std::string escaped;
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\t')
            escaped += "\\t";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == ' ' && i == 0)
            escaped += "\\s";
        else
            escaped += c;
    }
    return escaped;
}

// One argument of an Exec key, before the string escapes: '%' doubled so it is no field code,
// and double quotes around anything holding a reserved character.
std::string QuoteExecArgument(const std::string& argument) {
    static const char RESERVED[] = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs quotes as well, or it would vanish from the command line. '%' is not
    // in the list because it is doubled with or without quotes: /opt/50% off/run becomes
    // "/opt/50%% off/run", quoted for its space.
    bool needsQuotes = argument.empty() || argument.find_first_of(RESERVED) != std::string::npos;
    std::string quoted = needsQuotes ? "\"" : "";
    for (char c : argument) {
        if (c == '%')
            quoted += "%%";
        else if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += std::string("\\") + c;
        else
            quoted += c;
    }
    if (needsQuotes)
        quoted += "\"";
    return quoted;
}

std::string GetHomeDir() {
    const char* home = getenv("HOME");
    if (!home || !*home)
        g_logger->errorf(Ferry::lcFailure, "Environment variable HOME not defined");
    return home;
}

// XDG_DESKTOP_DIR of a user-dirs.dirs text, or "" when no line sets it in the accepted form
// ("$HOME/..." or an absolute path, in double quotes). The last such line wins.
std::string ParseUserDirsDesktop(const std::string& text, const std::string& home) {
    static const std::string KEY = "XDG_DESKTOP_DIR";
    static const std::string HOME_VAR = "$HOME";
    std::vector<std::string> lines;
    stdext::split(lines, text, "\n");
    std::string result;
    // With home /home/u, the line XDG_DESKTOP_DIR="$HOME/Desk" starts the value as /home/u and
    // then copies /Desk up to the closing quote. Lines in another form are skipped, not reported.
    for (std::string line : lines) {
        stdext::trim(line, " \t\r");
        if (line.compare(0, KEY.size(), KEY) != 0)
            continue;
        // Requiring '=' as the next non-blank character rejects longer names that merely begin
        // with the key.
        size_t pos = line.find_first_not_of(" \t", KEY.size());
        if (pos == std::string::npos || line[pos] != '=')
            continue;
        pos = line.find_first_not_of(" \t", pos + 1);
        if (pos == std::string::npos || line[pos] != '"')
            continue;
        pos++;
        std::string value;
        // A slash or the closing quote must follow, so $HOMEX is not taken for $HOME. The index
        // may equal the length of the line, where std::string yields a zero character.
        if (line.compare(pos, HOME_VAR.size(), HOME_VAR) == 0 &&
            (line[pos + HOME_VAR.size()] == '/' || line[pos + HOME_VAR.size()] == '"')) {
            value = home;
            pos += HOME_VAR.size();
        } else if (line[pos] != '/') {
            continue;
        }
        bool closed = false;
        for (; pos < line.size(); pos++) {
            if (line[pos] == '"') {
                closed = true;
                break;
            }
            // A backslash makes the next character literal, so an escaped quote does not end the
            // value.
            if (line[pos] == '\\' && pos + 1 < line.size())
                pos++;
            value += line[pos];
        }
        if (closed)
            result = value;
    }
    return result;
}

// IfShortcutExists and CreateShortcut both get their path here, so the check looks at the very
// file that would be written.
std::string ComposeShortcutPath(const std::string& name) {
    g_logger->infof("Composing path to shortcut file");
    return (stdext::path(GetDesktopDir()) / (name + ".desktop")).string();
}

std::string ResolveAgainst(const std::string& baseDir, const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    return (stdext::path(baseDir) / path).string();
}

void WriteTextFile(const std::string& path, const std::string& text) {
    Ferry::StdioFileHolder file(path.c_str(), "w");
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // Close stands first so that it runs even after a short write. Buffered text may reach the
    // disk only at this point, so a full disk can show up here and not in fwrite.
    if (file.Close() != 0 || !written)
        g_logger->errorf(Ferry::lcFailure, "Failed to write file \"%s\"", path.c_str());
}

}  // namespace

// Must run before the first SetCwd, or a relative argv[0] would later be resolved against the
// wrong directory. If getcwd fails, the start directory stays empty, which FindExecutableFromArgv0
// accepts.
void InitArgs(const std::string& argv0) {
    g_logger->debugf("Save command line of current process: \"%s\"", argv0.c_str());
    _argv0 = argv0;
    char buffer[PATH_MAX + 1];
    s_startDir = getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

std::string FindExecutableFromArgv0(const std::string& argv0, const std::string& startDir,
                                    const std::string& searchPath) {
    // The condition covers both tests: an absolute path, or an unknown start directory, returns
    // argv0 as it is. With startDir /opt/app, bin/run becomes /opt/app/bin/run, without checking
    // that it exists.
    if (argv0.find('/') != std::string::npos)
        return argv0[0] == '/' || startDir.empty() ? argv0 : (stdext::path(startDir) / argv0).string();
    // Split by hand: an empty PATH element means the working directory and must not be dropped.
    size_t begin = 0;
    // The <= lets a trailing colon count as an empty element. For "/usr/bin:" the second round
    // begins at 9, the length of the text, gets an empty dir and so tries the start directory.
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

// The kernel's link is preferred because argv[0] is whatever the starting program chose to pass.
// Symbolic links are resolved at the end, so the result can differ in name from GetExecutableName,
// which keeps the name used to start the program.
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
    // Checked first so that a bad path ends in a warning and false, with the working directory
    // unchanged.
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

void MarkAsExecutable(const std::string& filePath) {
    g_logger->debugf("Marking \"%s\" as executable", filePath.c_str());
    struct stat info;
    // Masking with 07777 drops the file-type bits that st_mode also carries and keeps the
    // permissions; 0111 then adds execution for owner, group and others, so 0644 becomes 0755.
    if (stat(filePath.c_str(), &info) != 0 || chmod(filePath.c_str(), (info.st_mode & 07777) | 0111) != 0)
        g_logger->errorf(Ferry::lcFailure, "Could not mark file as executable: %s", filePath.c_str());
}

uint64_t GetAvailableDiskSpace(const std::string& path) {
    stdext::space_info info = stdext::space(path);
    // The largest value stands for an unknown amount. Passing it on would look like endless room,
    // so it becomes 0.
    if (info.available == UINT64_MAX)
        return 0;
    return info.available;
}

std::string CanModifyFiles(const std::vector<std::string>& filePaths, bool missingAllowed) {
    for (const std::string& path : filePaths) {
        // Opening for reading comes first because the append mode below would create a missing
        // file.
        FILE* reading = fopen(path.c_str(), "rb");
        if (!reading) {
            if (missingAllowed)
                continue;
            return Ferry::formatMessage("File %s does not exist", path.c_str());
        }
        fclose(reading);
        // Append mode leaves the contents alone. Linux also refuses it for a program file that is
        // being executed.
        FILE* appending = fopen(path.c_str(), "ab");
        if (!appending)
            return Ferry::formatMessage("File %s cannot be modified", path.c_str());
        fclose(appending);
    }
    return "";
}

std::string GetBatchForReplaceAndRestartExecutable(const std::string& targetPath) {
    return targetPath + "__temp__.cmd";
}

std::string ComposeReplaceAndRestartScript(const std::string& targetPath, const std::string& temporaryPath,
                                           const std::vector<std::string>& arguments) {
    std::string script = "#!/bin/bash\n";
    script += "sleep 5s\n";
    // An empty temporaryPath means a plain restart: the move and chmod are left out and the
    // existing target is started again.
    if (!temporaryPath.empty()) {
        script += "mv -f " + ShellWord(temporaryPath) + " " + ShellWord(targetPath) + "\n";
        script += "chmod +x " + ShellWord(targetPath) + "\n";
        script += "echo \"Executable has been updated.\"\n";
    }
    script += "echo \"Re-launching executable.\"\n";
    // Bash looks up a command without a slash in PATH, so targetPath has to contain one.
    script += ShellWord(targetPath);
    for (const std::string& argument : arguments) script += " " + ShellWord(argument);
    return script;
}

std::string WriteReplaceAndRestartScript(const std::string& targetPath, const std::string& temporaryPath,
                                         const std::vector<std::string>& arguments) {
    // Joined for the log message alone; the script quotes the arguments one by one, so spaces
    // inside them survive.
    std::string args = stdext::join(arguments, " ");
    std::string scriptPath = GetBatchForReplaceAndRestartExecutable(targetPath);
    g_logger->infof("Restarting executable \"%s\" from \"%s\" (arguments: %s)", targetPath.c_str(),
                    temporaryPath.c_str(), args.c_str());
    g_logger->infof("Creating updating batch/shell file \"%s\"", scriptPath.c_str());
    WriteTextFile(scriptPath, ComposeReplaceAndRestartScript(targetPath, temporaryPath, arguments));
    MarkAsExecutable(scriptPath);
    return scriptPath;
}

void ReplaceAndRestartExecutable(const std::string& targetPath, const std::string& temporaryPath,
                                 const std::vector<std::string>& arguments) {
    std::string scriptPath = WriteReplaceAndRestartScript(targetPath, temporaryPath, arguments);
    // The ampersand lets the shell return at once while the script sleeps, so the wait below is
    // short.
    std::string command = ShellWord(scriptPath) + " &";
    g_logger->infof("Running updating script");
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        g_logger->errorf(Ferry::lcFailure, "Failed to fork process");
    if (child == 0) {
        // The script outlives us: it must not hold our log file or other descriptors open.
        close_range(3, ~0U, 0);
        // The result tells whether the shell could launch the background job, not how the script
        // ends. _exit then skips the exit handlers and static destructors, which belong to the
        // parent.
        int result = system(command.c_str());
        _exit(result == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        g_logger->errorf(Ferry::lcFailure, "Failed to start updating script \"%s\"", scriptPath.c_str());
    g_logger->infof("Updating script started successfully");
    // The script's five-second sleep is the time this process has to finish before the target is
    // moved over.
    exit(0);
}

// Looks in XDG_CONFIG_HOME, or in HOME/.config when that is unset or relative, for user-dirs.dirs.
// A missing file or one without a usable entry leads to HOME/Desktop; the folder itself is not
// checked or created.
std::string GetDesktopDir() {
    std::string home = GetHomeDir();
    const char* configHome = getenv("XDG_CONFIG_HOME");
    // Relative values are invalid and must be ignored.
    std::string configDir = configHome && configHome[0] == '/' ? configHome : home + "/.config";
    std::string userDirsPath = configDir + "/user-dirs.dirs";
    if (stdext::exists(userDirsPath)) {
        std::vector<uint8_t> data = Ferry::ReadWholeFile(userDirsPath);
        std::string desktop = ParseUserDirsDesktop(std::string(data.begin(), data.end()), home);
        if (!desktop.empty())
            return desktop;
    }
    return (stdext::path(home) / "Desktop").string();
}

bool IfShortcutExists(const std::string& name) {
    return stdext::is_regular_file(ComposeShortcutPath(name));
}

void CreateShortcut(ShortcutInfo info) {
    g_logger->infof("Shortcut to %s is going to be created", info.executablePath.c_str());
    // The working directory is resolved first because the other two paths build on it: from
    // /home/u, "games" and "run" give /home/u/games/run.
    info.workingDirPath = ResolveAgainst(GetCwd(), info.workingDirPath);
    info.executablePath = ResolveAgainst(info.workingDirPath, info.executablePath);
    info.iconPath = ResolveAgainst(info.workingDirPath, info.iconPath);
    std::string filePath = ComposeShortcutPath(info.name);
    g_logger->infof("Saving shortcut to %s", filePath.c_str());
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Version=1.1\n";
    text += "Type=Application\n";
    text += "Name=" + EscapeDesktopValue(info.name) + "\n";
    text += "Comment=" + EscapeDesktopValue(info.comment) + "\n";
    text += "TryExec=" + EscapeDesktopValue(info.executablePath) + "\n";
    // Quoting comes before escaping because a reader undoes them in reverse. /opt/a$b is quoted to
    // "/opt/a\$b", and its backslash is then doubled in the file. TryExec above holds a bare path,
    // not a command line, so it takes the string escapes alone.
    text += "Exec=" + EscapeDesktopValue(QuoteExecArgument(info.executablePath)) + "\n";
    text += "Path=" + EscapeDesktopValue(info.workingDirPath) + "\n";
    text += "Icon=" + EscapeDesktopValue(info.iconPath) + "\n";
    text += "Categories=Game;ActionGame\n";
    text += "Terminal=false\n";
    text += "PrefersNonDefaultGPU=true\n";
    WriteTextFile(filePath, text);
    MarkAsExecutable(filePath);
}

bool HasElevatedPrivilegesWindows() {
    return false;
}

void ShowSystemProgress(Fl_Window*, double) {}

}  // namespace OsUtils
