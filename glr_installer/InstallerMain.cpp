#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ferry/base/HeapTuning.h"
#include "ferry/base/Logging.h"
#include "ferry/base/StopSignals.h"
#include "ferry/update/RetryPolicy.h"
#include "gui/CommandLine.h"
#include "gui/GuiGlobal.h"
#include "gui/GuiHelp.h"
#include "gui/GuiStopSignals.h"
#include "gui/GuiUtils.h"
#include "gui/GuiWidgets.h"
#include "gui/UnattendedHeadless.h"
#include "platform/ExecutablePath.h"

int main(int argc, char** argv) {
    Ferry::TuneHeapForSmallFootprint();
    CommandLine options;
    std::string error;
    if (!ParseCommandLine(argc, argv, &options, &error)) {
        // Before anything starts: nothing is installed on a mistyped option.
        fprintf(stderr, "%s\n\n%s", error.c_str(), HELP_TEXT);
        return EXIT_CODE_UNATTENDED_ERROR;
    }

    if (options.installerVersion) {
        printf("%s\n", InstallerVersionText().c_str());
        return 0;
    }
    if (options.help) {
        // Help needs nothing else: no working-directory change, no log file, no main window.
        // Without a display (a terminal over ssh, a CI machine) the text goes to standard output.
        const char* display = getenv("DISPLAY");
        if (!display || !*display) {
            fputs(HELP_TEXT, stdout);
            return 0;
        }
        BuildHelpWindow();
        GuiInitHelp();
        g_HelpWindow->show();
        return Fl::run();
    }

    try {
        Ferry::ApplyRetryEnvironment();
    } catch (const Ferry::ErrorException&) {
        return EXIT_CODE_UNATTENDED_ERROR;  // the logger has printed why
    }
    // From here a stop signal stops the download and keeps what was verified, in every mode.
    Ferry::StopSignals signals;

    // Without a display (a server, an ssh session) the same steps run with no window at all;
    // the toolkit is never started, as it would end the process on the missing display.
    Display* display = options.unattended ? OpenDisplayIfAny() : nullptr;
    const bool headless = options.unattended && !display;
    if (display)
        fl_open_display(display);
    if (headless)
        QuietConsoleLog(options.verbose);
    OsUtils::InitArgs(argv[0]);
    // The install directory is always the working directory; a refused change is only a warning.
    OsUtils::SetCwd(OsUtils::GetExecutableDir());
    if (headless)
        RunUnattendedHeadless(options);
    BuildMainWindow();
    GuiInitAll();
    g_Window->show();
    WatchStopSignalsInWindow();
    if (options.unattended)
        GuiUnattended(options);
    const int code = Fl::run();
    return Ferry::StopSignals::Received() != 0 ? ReportStopSignal() : code;
}
