#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ferry/base/ProgressIndicator.h"

class Fl_Progress;
class Fl_Widget;
class GuiPhaseMark;

// Drives a progress bar from an operation that runs inside a button handler, and lets the toolkit
// handle pending events at every report so the window redraws and Cancel can be clicked.
class ProgressIndicatorGui : public Ferry::ProgressIndicator {
public:
    // Clears any earlier interrupt; does not show the bar. Destroyed, it labels the bar "done", or
    // "stopped" or "failed" when an exception ends the operation.
    explicit ProgressIndicatorGui(Fl_Progress* bar);
    ~ProgressIndicatorGui() override;
    ProgressIndicatorGui(const ProgressIndicatorGui&) = delete;
    ProgressIndicatorGui& operator=(const ProgressIndicatorGui&) = delete;

    // Keeps a remaining-time estimate on `label`.
    void AttachRemainsLabel(Fl_Widget* label);
    // Keeps the bytes done of `totalBytes`, the speed and the time left on `label`, refreshed
    // once a second.
    void AttachDownloadStats(Fl_Widget* label, uint64_t totalBytes);
    // Marks `phase` running at the first report, and done, failed or stopped at the end.
    void AttachPhase(GuiPhaseMark* phase);

    // Returns the interrupt flag: nonzero once Cancel was pressed.
    int Update(double globalRatio, std::string globalComment, double localRatio, std::string localComment) override;

    static void Interrupt(int value);
    static int InterruptFlag;

    // Whole seconds since some fixed point; replaceable so the estimate can be checked without waiting.
    static std::function<double()> Clock;

private:
    Fl_Progress* progressBar;
    std::string lastComment;
    std::string shownComment;
    uint64_t lastDone = 0;
    uint64_t statsFirstDone = 0;
    Fl_Widget* remainsLabel = nullptr;
    std::string remainsText;
    Fl_Widget* statsLabel = nullptr;
    uint64_t statsTotal = 0;
    double statsStart = 0;
    double lastStatsTime = 0;
    GuiPhaseMark* phase = nullptr;
    double startTime;
    double lastEstimateTime;
    int uncaughtAtStart = std::uncaught_exceptions();
};

// "Remaining ~ 42 s", "Remaining ~ 1:40" or "Remaining ~ 1:00:00".
std::string FormatRemainingTime(unsigned seconds);

// "12 MB of 62 MB", then ", 850 kB/s" after a second, then ", about 1:10 left" after three; the
// speed counts the bytes since `doneAtStart`, the amount of the first report.
std::string FormatDownloadStats(uint64_t doneBytes, uint64_t totalBytes, double elapsedSeconds,
                                uint64_t doneAtStart = 0);

// A progress comment for a narrow bar: a quoted URL shortened to its file name.
std::string ShortProgressComment(const std::string& comment);

// Deactivates the direct controls of a page for the length of an operation and restores each one's
// own previous state afterwards. While any guard lives the main window refuses to close.
class GuiDeactivateGuard {
public:
    // `parent` must be a group; display-only children and the `exceptions` stay as they are.
    GuiDeactivateGuard(Fl_Widget* parent, const std::vector<Fl_Widget*>& exceptions = {});
    ~GuiDeactivateGuard();
    GuiDeactivateGuard(const GuiDeactivateGuard&) = delete;
    GuiDeactivateGuard& operator=(const GuiDeactivateGuard&) = delete;

    void Rollback();

    static bool IsAnyActive();
    static int DeactivatedCount;

private:
    std::map<Fl_Widget*, bool> wasActive;
};
