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

#include "ferry/base/Logging.h"
#include "gui/GuiWidgets.h"

namespace {
constexpr double NOT_STARTED = std::numeric_limits<double>::max();
constexpr double ESTIMATE_PERIOD = 3.0;
constexpr double ESTIMATE_DELAY = 10.0;
constexpr double MIN_RATIO_FOR_ESTIMATE = 0.001;
}  // namespace

int ProgressIndicatorGui::InterruptFlag = 0;
std::function<double()> ProgressIndicatorGui::Clock = [] { return (double)time(nullptr); };

ProgressIndicatorGui::ProgressIndicatorGui(Fl_Progress* bar)
    : progressBar(bar), startTime(NOT_STARTED), lastEstimateTime(NOT_STARTED) {
    progressBar->value(0);
    progressBar->label("starting...");
    InterruptFlag = 0;
}

ProgressIndicatorGui::~ProgressIndicatorGui() {
    // Destroyed by an exception, the operation did not finish: Cancel stopped it, or it failed.
    if (std::uncaught_exceptions() > uncaughtAtStart)
        progressBar->label(InterruptFlag ? "stopped" : "failed");
    else
        progressBar->label("done");
    progressBar->redraw();
    if (remainsLabel) {
        remainsLabel->label("");
        remainsLabel->redraw();
    }
}

void ProgressIndicatorGui::AttachRemainsLabel(Fl_Widget* label) {
    remainsLabel = label;
}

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
    if (globalComment != lastComment) {
        Ferry::g_logger->infof("PROGRESS %0.2lf%% : %s", 100.0 * globalRatio, globalComment.c_str());
        lastComment = globalComment;
        progressBar->label(lastComment.c_str());
        progressBar->redraw();
    }

    if (remainsLabel) {
        double now = Clock();
        if (startTime == NOT_STARTED)
            startTime = lastEstimateTime = now;
        if (now - lastEstimateTime >= ESTIMATE_PERIOD) {
            lastEstimateTime = now;
            double elapsed = now - startTime;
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

    Fl::check();
    return InterruptFlag;
}

int GuiDeactivateGuard::DeactivatedCount = 0;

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
        wasActive[control] = control->active() != 0;
        control->deactivate();
    }
    DeactivatedCount++;
}

GuiDeactivateGuard::~GuiDeactivateGuard() {
    Rollback();
    DeactivatedCount--;
}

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
