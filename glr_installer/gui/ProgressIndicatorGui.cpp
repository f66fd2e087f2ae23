/*
 * Shows a long operation, run inside a button handler, on toolkit widgets and locks a page's
 * controls meanwhile. Each Update moves the bar, refreshes whichever labels and phase mark were
 * attached, lets the toolkit handle its events and returns the interrupt flag, so a click handled
 * inside Update reaches the operation as a return value. The flag is static: every indicator
 * shares it, and constructing one clears it. The destructor writes the outcome, so the indicator
 * has to live exactly as long as the operation.
 */
#include "gui/ProgressIndicatorGui.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Display.H>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "actions/FailureKind.h"
#include "ferry/base/Logging.h"
#include "gui/GuiPhaseMark.h"
#include "gui/GuiWidgets.h"

namespace {
// Marks a time not taken yet. Zero would not do, because a replaced Clock may well start at 0.
constexpr double NOT_STARTED = std::numeric_limits<double>::max();
constexpr double ESTIMATE_PERIOD = 3.0;
constexpr double ESTIMATE_DELAY = 10.0;
// The estimate divides by the ratio, so tiny ratios give wild figures: 0.001 after 10 s would
// already mean 9990 s to go.
constexpr double MIN_RATIO_FOR_ESTIMATE = 0.001;
}  // namespace

int ProgressIndicatorGui::InterruptFlag = 0;
std::function<double()> ProgressIndicatorGui::Clock = [] { return (double)time(nullptr); };

ProgressIndicatorGui::ProgressIndicatorGui(Fl_Progress* bar)
    : progressBar(bar), startTime(NOT_STARTED), lastEstimateTime(NOT_STARTED) {
    statsStart = lastStatsTime = NOT_STARTED;
    progressBar->value(0);
    progressBar->label("starting...");
    InterruptFlag = 0;
}

// Compared with the count taken at construction, not with zero, so an indicator created while
// another exception is unwinding still reports its own outcome.
ProgressIndicatorGui::~ProgressIndicatorGui() {
    // Destroyed by an exception, the operation did not finish: Cancel stopped it, or it failed.
    const bool ended = std::uncaught_exceptions() > uncaughtAtStart;
    // The literals also replace the label's pointer to shownComment, which is freed together with
    // this object.
    if (ended)
        progressBar->label(InterruptFlag ? "stopped" : "failed");
    else
        progressBar->label("done");
    progressBar->redraw();
    if (phase)
        phase->SetState(!ended ? GuiPhaseMark::Done : InterruptFlag ? GuiPhaseMark::Stopped : GuiPhaseMark::Failed);
    // What was done stays for the player to read; the speed and the time left are over.
    if (statsLabel && statsTotal > 0) {
        // Copied: the text outlives this indicator.
        statsLabel->copy_label(
            (Actions::FormatKeptBytes(lastDone) + " of " + Actions::FormatKeptBytes(statsTotal)).c_str());
        statsLabel->redraw();
    }
    if (remainsLabel) {
        remainsLabel->label("");
        remainsLabel->redraw();
    }
}

void ProgressIndicatorGui::AttachRemainsLabel(Fl_Widget* label) {
    remainsLabel = label;
}

// With a total of 0 the label stays empty: Update and the destructor both skip the figures then.
void ProgressIndicatorGui::AttachDownloadStats(Fl_Widget* label, uint64_t totalBytes) {
    statsLabel = label;
    statsTotal = totalBytes;
    statsLabel->copy_label("");
}

void ProgressIndicatorGui::AttachPhase(GuiPhaseMark* mark) {
    phase = mark;
    phase->SetState(GuiPhaseMark::Pending);
}

// Example: 12,000,000 of 62,000,000 bytes after 10 s, with 2,000,000 there at the start, is
// 1,000,000 bytes a second, and the remaining 50,000,000 give "about 50 s left".
std::string FormatDownloadStats(uint64_t doneBytes, uint64_t totalBytes, double elapsedSeconds, uint64_t doneAtStart) {
    std::string text = Actions::FormatKeptBytes(doneBytes) + " of " + Actions::FormatKeptBytes(totalBytes);
    // Past this test the speed is above zero and the unsigned subtraction cannot wrap, which both
    // divisions below rely on.
    if (elapsedSeconds < 1.0 || doneBytes <= doneAtStart)
        return text;
    const double speed = double(doneBytes - doneAtStart) / elapsedSeconds;
    text += ", " + Actions::FormatKeptBytes(uint64_t(speed)) + "/s";
    if (elapsedSeconds < 3.0 || doneBytes >= totalBytes)
        return text;
    double left = double(totalBytes - doneBytes) / speed;
    left = std::clamp(left, 0.0, (double)std::numeric_limits<uint32_t>::max());
    const unsigned seconds = unsigned(left);
    char time[64];
    // 3725 seconds come out as 1:02:05.
    if (seconds <= 59)
        snprintf(time, sizeof(time), "%u s", seconds);
    else if (seconds <= 3599)
        snprintf(time, sizeof(time), "%u:%02u", seconds / 60, seconds % 60);
    else
        snprintf(time, sizeof(time), "%u:%02u:%02u", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    return text + ", about " + time + " left";
}

// Both quotes stay and just the text between them shrinks: a URL ending in "/files/base.zip" is
// shown as "base.zip". A comment without a quoted URL, or without the closing quote, comes back
// unchanged.
std::string ShortProgressComment(const std::string& comment) {
    const size_t open = comment.find("\"http");
    if (open == std::string::npos)
        return comment;
    const size_t close = comment.find('"', open + 1);
    if (close == std::string::npos)
        return comment;
    const std::string url = comment.substr(open + 1, close - open - 1);
    const size_t slash = url.find_last_of('/');
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    return comment.substr(0, open + 1) + name + comment.substr(close);
}

// Stores the value and no more; the operation learns of it from the next Update.
void ProgressIndicatorGui::Interrupt(int value) {
    InterruptFlag = value;
}

std::string FormatRemainingTime(unsigned seconds) {
    char text[64];
    if (seconds <= 59)
        snprintf(text, sizeof(text), "Remaining ~ %u s", seconds);
    else if (seconds <= 3599)
        snprintf(text, sizeof(text), "Remaining ~ %u:%02u", seconds / 60, seconds % 60);
    else
        snprintf(text, sizeof(text), "Remaining ~ %u:%02u:%02u", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    return text;
}

int ProgressIndicatorGui::Update(double globalRatio, std::string globalComment, double, std::string) {
    progressBar->show();
    progressBar->value(float(100.0 * globalRatio));
    if (phase && phase->state() != GuiPhaseMark::Current)
        phase->Begin();
    // Logged on a change of comment, not on every report. The log gets the full text, the bar the
    // short one.
    if (globalComment != lastComment) {
        Ferry::g_logger->infof("PROGRESS %0.2lf%% : %s", 100.0 * globalRatio, globalComment.c_str());
        lastComment = globalComment;
        shownComment = ShortProgressComment(lastComment);
        // label() keeps the pointer without copying, hence the member string behind it.
        progressBar->label(shownComment.c_str());
        progressBar->redraw();
    }

    if (statsLabel && statsTotal > 0) {
        const double now = Clock();
        lastDone = uint64_t(std::clamp(globalRatio, 0.0, 1.0) * double(statsTotal));
        // The bytes of the first report are the baseline, so those kept from an earlier run do not
        // inflate the speed.
        if (statsStart == NOT_STARTED) {
            statsStart = now;
            statsFirstDone = lastDone;
        }
        if (lastStatsTime == NOT_STARTED || now - lastStatsTime >= 1.0) {
            lastStatsTime = now;
            statsLabel->show();
            statsLabel->copy_label(FormatDownloadStats(lastDone, statsTotal, now - statsStart, statsFirstDone).c_str());
            statsLabel->redraw();
        }
    }

    if (remainsLabel) {
        double now = Clock();
        if (startTime == NOT_STARTED)
            startTime = lastEstimateTime = now;
        if (now - lastEstimateTime >= ESTIMATE_PERIOD) {
            lastEstimateTime = now;
            double elapsed = now - startTime;
            // Example: a quarter done after 20 s gives 0.75 / 0.25 * 20 = 60, shown as "Remaining
            // ~ 1:00".
            if (globalRatio > MIN_RATIO_FOR_ESTIMATE && elapsed >= ESTIMATE_DELAY) {
                remainsLabel->show();
                // Clamped so that a ratio past 1 or an absurd estimate cannot overflow the count.
                double estimate = (1.0 - globalRatio) / globalRatio * elapsed;
                estimate = std::clamp(estimate, 0.0, (double)std::numeric_limits<uint32_t>::max());
                remainsText = FormatRemainingTime((uint32_t)estimate);
                remainsLabel->label(remainsText.c_str());
                remainsLabel->redraw();
            }
        }
        if (globalRatio == 1.0)
            remainsLabel->hide();
    }

    // Button callbacks run in here, so the flag has to be read after this call for a click to
    // count at once.
    Fl::check();
    return InterruptFlag;
}

int GuiDeactivateGuard::DeactivatedCount = 0;

// Guards on the same page must end in reverse order: an inner one records the controls as already
// inactive and leaves them so.
GuiDeactivateGuard::GuiDeactivateGuard(Fl_Widget* parent, const std::vector<Fl_Widget*>& exceptions) {
    Fl_Group* group = dynamic_cast<Fl_Group*>(parent);
    FERRY_ASSERT(group);
    std::vector<Fl_Widget*> controls;
    for (int i = 0; i < group->children(); i++) {
        Fl_Widget* child = group->child(i);
        if (std::find(exceptions.begin(), exceptions.end(), child) != exceptions.end())
            continue;
        if (dynamic_cast<Fl_Text_Display*>(child) || dynamic_cast<Fl_Box*>(child) || dynamic_cast<Fl_Progress*>(child))
            continue;
        controls.push_back(child);
    }
    for (Fl_Widget* control : controls) {
        // active() tells the widget's own flag, whatever the state of its parents, so this is the
        // value to put back.
        wasActive[control] = control->active() != 0;
        control->deactivate();
    }
    DeactivatedCount++;
}

GuiDeactivateGuard::~GuiDeactivateGuard() {
    Rollback();
    DeactivatedCount--;
}

// Clearing the map makes the destructor's second call do nothing. The guard still counts in
// IsAnyActive until it is destroyed.
void GuiDeactivateGuard::Rollback() {
    for (const auto& [widget, active] : wasActive) {
        if (active)
            widget->activate();
        else
            widget->deactivate();
    }
    wasActive.clear();
}

bool GuiDeactivateGuard::IsAnyActive() {
    return DeactivatedCount > 0;
}
