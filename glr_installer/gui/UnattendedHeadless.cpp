/*
 * Installs the game from the command line without a window and ends the process with an exit code
 * that tells the outcome. The steps run in a fixed order: checks and lock, configuration, scan,
 * choice of mirror and version, plan, space check, then download, repack and finalize. Preparing
 * steps go through Run, which turns an exception into a message and an exit; the installation has
 * its own handler because it must be abandoned first. TerminalProgress prints the progress and
 * hands a stop signal to the running step as the return value of Update.
 */
#include "gui/UnattendedHeadless.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "actions/Actions.h"
#include "actions/FailureKind.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ProgressIndicator.h"
#include "ferry/base/StdString.h"
#include "ferry/base/StopSignals.h"
#include "gui/CommandLine.h"
#include "gui/GuiGlobal.h"
#include "gui/GuiStopSignals.h"
#include "gui/GuiUtils.h"
#include "platform/ExecutablePath.h"
#include "platform/LogUtils.h"
#include "state/State.h"

namespace {

// The same log lines and exit codes as the wizard's message box in unattended mode.
[[noreturn]] void Fail(const std::string& message) {
    Ferry::g_logger->warningf("Showing error message: %s", message.c_str());
    fprintf(stderr, "Error: %s\n", message.c_str());
    // exit() does not unwind the stack: destructors of the callers' local objects do not run.
    exit(EXIT_CODE_UNATTENDED_ERROR);
}

// After a stop signal: the steps before ended where they could, nothing is left half done.
void ExitIfStopped() {
    if (Ferry::StopSignals::Received() != 0)
        exit(ReportStopSignal());
}

// A failure of a known kind in the player's words, the library's text after them.
[[noreturn]] void Fail(const std::exception& error, uint64_t keptBytes) {
    const Actions::FailureKind kind = Actions::ClassifyFailure(Actions::FactsOf(error), error.what());
    const Actions::PlayerMessage message = Actions::MessageFor(kind, keptBytes, "run the installer again");
    // An empty headline means there are no words for this kind of failure, so the other overload
    // reports the library's text alone.
    if (message.headline.empty())
        Fail(error.what());
    Ferry::g_logger->warningf("Showing error message: %s", error.what());
    fprintf(stderr, "Error: %s\n%s\n%s\nDetails: %s\n", message.headline.c_str(), message.kept.c_str(),
            message.advice.c_str(), error.what());
    exit(EXIT_CODE_UNATTENDED_ERROR);
}

// Has an exit code of its own, so a calling script can tell a warning from an error.
[[noreturn]] void StopOnWarning(const std::string& message) {
    Ferry::g_logger->warningf("Showing warning message: %s", message.c_str());
    fprintf(stderr, "Stopped: %s\n", message.c_str());
    exit(EXIT_CODE_UNATTENDED_WARNING);
}

// Counts 1,048,576 bytes to the megabyte: 157,286,400 bytes read "150.0 MB".
std::string Megabytes(double bytes) {
    return Ferry::formatMessage("%.1f MB", bytes / (1 << 20));
}

// One line per second at most, whatever the phase: the phase, bytes done of the total when
// known, the speed.
class TerminalProgress : public Ferry::ProgressIndicator {
public:
    TerminalProgress(const char* phase, uint64_t totalBytes)
        : _phase(phase), _total(totalBytes), _start(Clock::now()) {}

    // The stop question is answered on each call, also on those that print nothing; otherwise a
    // signal would wait for the next printed line.
    int Update(double globalRatio, std::string globalComment, double, std::string) override {
        // The log gets the lines the window's bars would write.
        if (globalComment != _lastComment) {
            Ferry::g_logger->infof("PROGRESS %0.2lf%% : %s", 100.0 * globalRatio, globalComment.c_str());
            _lastComment = globalComment;
        }
        Clock::time_point now = Clock::now();
        // A stop signal is heard through the progress, as the wizard's Cancel is.
        if (s_printed && now - s_last < std::chrono::seconds(1))
            return Ferry::StopAskedBySignal();
        std::string line = _phase;
        if (_total > 0) {
            double done = globalRatio * double(_total);
            line += ": " + Megabytes(done) + " of " + Megabytes(double(_total));
            // The speed is the average since this indicator was built, left out during the first
            // second. A quarter of 400 MB after 10 s prints "100.0 MB of 400.0 MB (10.0 MB/s)"
            // after the phase.
            double seconds = std::chrono::duration<double>(now - _start).count();
            if (seconds >= 1)
                line += " (" + Megabytes(done / seconds) + "/s)";
        } else {
            line += Ferry::formatMessage(": %.0f%%", globalRatio * 100);
        }
        fprintf(stdout, "%s\n", line.c_str());
        // Standard output into a pipe or file is buffered in blocks; without the flush the lines
        // would arrive late and in bunches.
        fflush(stdout);
        s_printed = true;
        s_last = now;
        return Ferry::StopAskedBySignal();
    }

private:
    using Clock = std::chrono::steady_clock;
    // Shared by the indicators of all phases, so the limit of one line a second also holds across
    // a change of phase and for two indicators used by one step.
    static inline bool s_printed = false;
    static inline Clock::time_point s_last;
    const char* _phase;
    uint64_t _total;
    Clock::time_point _start;
    std::string _lastComment;
};

// What the version tree would select for `requested`: versions and folders alike carry labels.
int CountTreeLabels(const std::string& requested, bool* isVersion) {
    // A folder counts once per full path, however many versions it holds. With versions 1.0 and
    // 1.1 both in "old", asking for "old" gives 1 and isVersion false; a second "old" under
    // another parent would make it 2.
    const InstallerConfig& config = g_state->config;
    int count = 0;
    std::set<std::string> folders;
    *isVersion = false;
    for (const std::string& version : config.GetAllVersions()) {
        std::vector<std::string> path = config.GetFolderPath(version);
        for (size_t depth = 0; depth < path.size(); depth++) {
            std::vector<std::string> prefix(path.begin(), path.begin() + long(depth) + 1);
            if (path[depth] == requested && folders.insert(stdext::join(prefix, "/")).second)
                count++;
        }
        if (version == requested) {
            *isVersion = true;
            count++;
        }
    }
    return count;
}

template <class Step>
void Run(const Step& step) {
    try {
        step();
    } catch (const std::exception& e) {
        // Asked first, because a step stopped by a signal may end with an exception, and that
        // should be reported as the stop and not as a failure.
        ExitIfStopped();
        Fail(e, 0);
    }
    // A signal can also arrive while a step ends normally; the next step must not start then.
    ExitIfStopped();
}

}  // namespace

Display* OpenDisplayIfAny() {
    // An empty DISPLAY counts as none. XOpenDisplay(nullptr) reads the same variable.
    const char* name = getenv("DISPLAY");
    if (!name || !*name)
        return nullptr;
    return XOpenDisplay(nullptr);
}

void QuietConsoleLog(bool verbose) {
    LoggerGlr::SetConsoleEcho(verbose);
    // The new logger is in place before the old one is deleted, so g_logger does not point at a
    // dead object in between.
    Ferry::Logger* previous = Ferry::g_logger;
    Ferry::g_logger = new LoggerGlr();
    delete previous;
}

void RunUnattendedHeadless(const CommandLine& options) {
    UnattendedMode = true;
    const std::string dir = OsUtils::GetCwd();

    Run([&] { Actions::CheckSpaceAndPermissions(dir); });
    // The log file comes first, so that what the locking step reports can reach it.
    Run([] {
        Actions::StartLogFile();
        Actions::LockInstallDirectory();
    });
    // No self-update: nobody is there to see the restart.
    {
        TerminalProgress progress("Downloading the configuration", 0);
        Run([&] { Actions::ReadConfigFile(!options.skipConfigDownload, &progress); });
    }
    {
        TerminalProgress progress("Checking the installed game", 0);
        Run([&] { Actions::ScanInstallDirectoryIfNecessary(options.forceScan, &progress); });
    }
    Ferry::g_logger->infof("Running in unattended mode");

    if (!options.mirror.empty()) {
        std::vector<std::string> mirrors = g_state->config.GetAllMirrors();
        bool known = false;
        // The name has to equal one from the configuration exactly, which is why this waits until
        // the configuration is read.
        for (const std::string& mirror : mirrors) known = known || mirror == options.mirror;
        if (!known)
            Fail("Specified mirror " + options.mirror + " not found");
        Actions::SetPreferredMirror(options.mirror);
    }
    std::string version = g_state->config.GetDefaultVersion();
    if (!options.version.empty()) {
        bool isVersion = false;
        // 0 means an unknown name and 2 or more an ambiguous one; both are refused with the same
        // words. A single match that is a folder is refused just below.
        if (CountTreeLabels(options.version, &isVersion) != 1)
            Fail("Specified version " + options.version + " not found");
        if (!isVersion)
            Fail("Select one version of the game to install.");
        version = options.version;
    }
    // Reached with an empty version when none was asked for and the configuration has no default.
    if (version.empty())
        Fail("Select one version of the game to install.");

    // Declared outside the block because its sizes are needed after the indicator is gone.
    Actions::VersionInfo info;
    {
        TerminalProgress progress("Evaluating the version", 0);
        Run([&] { info = Actions::RefreshVersionInfo(version, "", options.bitwise, &progress); });
    }
    // The plan is expected in g_state after the refresh; without one there is nothing to install
    // from.
    if (!g_state->updater)
        Fail("No update plan for version " + version);
    if (info.missingSize != 0)
        Fail("Some files of version " + version + " are available nowhere");
    // Once the plan says what the version needs.
    std::vector<std::string> warnings;
    Run([&] { warnings = Actions::CheckSpaceForPlan(); });
    for (const std::string& warning : warnings) {
        if (!options.ignoreSpaceWarning)
            StopOnWarning(warning);
        Ferry::g_logger->warningf("Going on past the warning as asked: %s", warning.c_str());
        fprintf(stderr, "Warning: %s\n", warning.c_str());
    }
    printf("Installing %s into %s: %s to download\n", version.c_str(), dir.c_str(),
           Megabytes(double(info.downloadSize)).c_str());
    std::string resuming = Actions::ResumingText();
    if (!resuming.empty())
        printf("%s\n", resuming.c_str());
    fflush(stdout);

    // Last exit before the installation begins; from here on a stop has to go through
    // AbandonInstall or the check after the download.
    ExitIfStopped();
    try {
        // The download knows its size and prints bytes and speed; the phases with a total of 0
        // print a percentage.
        TerminalProgress download("Downloading", info.downloadSize);
        TerminalProgress verify("Verifying", 0);
        Actions::PerformInstallDownload(&download, &verify, options.noMultipart);
        // Once the archives are being rebuilt the run goes on to its end.
        ExitIfStopped();
        TerminalProgress repack("Rebuilding archives", 0);
        Actions::PerformInstallRepack(&repack);
        TerminalProgress finalize("Finishing", 0);
        Actions::PerformInstallFinalize(&finalize);
    } catch (const std::exception& e) {
        // Cleaned before the run ends: no run leaves temporaries.
        const Ferry::ErrorException error(e.what(), Actions::FactsOf(e).code);
        // A failing cleanup is reported by itself and must not escape, or the error that ended the
        // installation would be lost.
        try {
            Actions::AbandonInstall();
        } catch (const std::exception& failure) {
            Ferry::g_logger->warningf("Showing error message: %s", failure.what());
            fprintf(stderr, "Error: %s\n", failure.what());
        }
        // A stop signal takes precedence over the failure it may have caused, and decides the exit
        // code.
        ExitIfStopped();
        // The kept bytes are asked for after the cleanup, so the figure describes what it left on
        // disk.
        Fail(error, Actions::KeptDownloadBytes());
    }
    Ferry::g_logger->infof("Closing installer after successful install");
    printf("Installed Gloamreach %s into %s\n", version.c_str(), dir.c_str());
    fflush(stdout);
    exit(0);
}
