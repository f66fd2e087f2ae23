#pragma once

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ferry/base/ProgressIndicator.h"

class Fl_Progress;
class Fl_Widget;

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

    // Returns the interrupt flag: nonzero once Cancel was pressed.
    int Update(double globalRatio, std::string globalComment, double localRatio, std::string localComment) override;

    static void Interrupt(int value);
    static int InterruptFlag;

    // Whole seconds since some fixed point; replaceable so the estimate can be checked without waiting.
    static std::function<double()> Clock;

private:
    Fl_Progress* progressBar;
    std::string lastComment;
    Fl_Widget* remainsLabel = nullptr;
    std::string remainsText;
    double startTime;
    double lastEstimateTime;
    int uncaughtAtStart = std::uncaught_exceptions();
};

// "Remaining ~ 42 s", "Remaining ~ 1:40" or "Remaining ~ 1:00:00".
std::string FormatRemainingTime(unsigned seconds);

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
