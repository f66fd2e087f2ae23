// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Wizard.H>

#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gui/GuiPhaseMark.h"
#include "gui/GuiWidgets.h"
#include "gui/ProgressIndicatorGui.h"
#include "installer/GuiTestWindow.h"
#include "support/TestSupport.h"

using testing_support::CapturingLogger;
using testing_support::ErrorOf;

namespace {

// The Install page's download bar and its remaining-time label, on a shown window, with a clock
// the test sets.
class ProgressGui : public ::testing::Test {
protected:
    // The widgets are globals that outlive a test, so the bar and label are put back into a known
    // hidden state here, whatever an earlier test left on them.
    void SetUp() override {
        ShownMainWindow();
        g_Wizard->value(g_PageInstall);
        g_Install_ProgressDownload->hide();
        g_Install_OutputRemainDownload->hide();
        g_Install_OutputRemainDownload->label("Remaining ~ ?:??:??");
        // The clock is a static shared by all indicators, so it is kept here and put back in
        // TearDown.
        _savedClock = ProgressIndicatorGui::Clock;
        // The lambda reads the member at each call, so a test moves time on just by changing now.
        // It captures this, so it must not stay installed once the fixture is gone.
        ProgressIndicatorGui::Clock = [this] { return now; };
    }
    void TearDown() override {
        ProgressIndicatorGui::Clock = _savedClock;
        // The interrupt flag is static as well. A test that cancels would otherwise leave it set
        // for whatever reads it next.
        ProgressIndicatorGui::Interrupt(0);
        g_Wizard->value(g_PageSettings);
    }
    // Copies the label so that EXPECT_EQ compares characters rather than pointers. The label must
    // not be null here; SetUp gives it a text before a test reads it.
    std::string RemainsText() const { return g_Install_OutputRemainDownload->label(); }

    // Seconds. The starting value does not matter, because the expected texts depend on
    // differences between reports.
    double now = 1000;

private:
    std::function<double()> _savedClock;
};

// Leaves a stale value and a set interrupt behind, as a cancelled earlier operation would, and
// expects construction to clear both. The bar stays hidden at this point, since the first report
// is what shows it.
TEST_F(ProgressGui, ConstructorResetsBarAndInterrupt) {
    g_Install_ProgressDownload->value(70);
    ProgressIndicatorGui::Interrupt(1);
    ProgressIndicatorGui progress(g_Install_ProgressDownload);
    EXPECT_EQ(ProgressIndicatorGui::InterruptFlag, 0);
    EXPECT_EQ(g_Install_ProgressDownload->value(), 0.0f);
    EXPECT_STREQ(g_Install_ProgressDownload->label(), "starting...");
    EXPECT_FALSE(g_Install_ProgressDownload->visible());
}

// Update takes a ratio from 0 to 1 and sets the bar in percent, so 0.25 becomes 25. It returns 0
// to go on. A log line is written when the comment differs from the previous one: four reports
// with two different comments give two lines.
TEST_F(ProgressGui, ReportsMoveBarAndLogEachNewStepOnce) {
    CapturingLogger capture;
    {
        ProgressIndicatorGui progress(g_Install_ProgressDownload);
        EXPECT_EQ(progress.Update(0.25, "Downloading", -1.0, ""), 0);
        EXPECT_TRUE(g_Install_ProgressDownload->visible());
        EXPECT_EQ(g_Install_ProgressDownload->value(), 25.0f);
        EXPECT_STREQ(g_Install_ProgressDownload->label(), "Downloading");

        // The last two arguments carry a second ratio and comment. Neither the bar nor the log
        // takes them up: the value comes from 0.5 and "ignored" appears nowhere.
        EXPECT_EQ(progress.Update(0.5, "Downloading", 0.3, "ignored"), 0);
        EXPECT_EQ(g_Install_ProgressDownload->value(), 50.0f);

        EXPECT_EQ(progress.Update(0.755, "Verifying", -1.0, ""), 0);
        EXPECT_STREQ(g_Install_ProgressDownload->label(), "Verifying");

        // The downloader's callback reports through the same path.
        EXPECT_EQ(progress.GetDownloaderCallback()(1.0, "Verifying"), 0);
        EXPECT_EQ(g_Install_ProgressDownload->maximum(), 100.0f);
        EXPECT_EQ(g_Install_ProgressDownload->value(), 100.0f);
    }
    // The label is read after the block, because it is the destructor that writes the final word.
    EXPECT_STREQ(g_Install_ProgressDownload->label(), "done");
    EXPECT_TRUE(g_Install_ProgressDownload->visible());
    // ASSERT rather than EXPECT, since the lines below index into the vector.
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(capture.lines[0].severity, Ferry::sevInfo);
    EXPECT_EQ(capture.lines[0].text, "PROGRESS 25.00% : Downloading");
    EXPECT_EQ(capture.lines[1].text, "PROGRESS 75.50% : Verifying");
}

// Update returns 1 once the user has cancelled and goes on returning 1 for later reports, even
// with a new comment. The flag is static, but constructing the next indicator clears it, so the
// next operation starts uncancelled.
TEST_F(ProgressGui, CancelDuringReportStopsThisIndicatorOnly) {
    {
        ProgressIndicatorGui progress(g_Install_ProgressDownload);
        EXPECT_EQ(progress.Update(0.1, "Downloading", -1.0, ""), 0);
        // Pressing Cancel runs its handler inside the next report's event processing.
        Fl_Callback* placeholder = g_Install_ButtonCancel->callback();
        // A lambda without captures converts to the plain function pointer FLTK expects. The
        // handler just sets the flag; nothing is thrown from inside event processing.
        g_Install_ButtonCancel->callback([](Fl_Widget*, void*) { ProgressIndicatorGui::Interrupt(1); });
        // A timeout of zero does not run here but when FLTK next processes events, which happens
        // inside the Update below. That is why the same call already returns 1.
        Fl::add_timeout(0.0, [](void*) { g_Install_ButtonCancel->do_callback(); });
        EXPECT_EQ(progress.Update(0.2, "Downloading", -1.0, ""), 1);
        // The button is shared with other tests, so its callback is put back before the remaining
        // checks.
        g_Install_ButtonCancel->callback(placeholder);
        EXPECT_EQ(progress.Update(0.3, "Downloading", -1.0, ""), 1);
        EXPECT_EQ(progress.Update(0.4, "Something else", -1.0, ""), 1);
    }
    ProgressIndicatorGui next(g_Install_ProgressDownload);
    EXPECT_EQ(next.Update(0.1, "Repacking", -1.0, ""), 0);
}

struct EstimateCase {
    const char* name;
    std::vector<std::pair<double, double>> reports;  // (seconds after the first report, ratio)
    bool shown;
    const char* text;  // the label's text after the last report
};

// The estimate is elapsed * (1 - ratio) / ratio, with elapsed counted from the first report. At
// ratio 0.25 after 1200 s that is 1200 * 3 = 3600 s, shown as 1:00:00; after 1199 s it is 3597 s,
// shown as 59:57.
TEST_F(ProgressGui, RemainingTimeEstimate) {
    // At 12 s with ratio 0.75 the formula gives 4 s, yet the label still says 10 s, because the
    // last refresh was 2 s ago; at 13 s it is renewed and 4.33 is cut to 4. A ratio of 1.5 would
    // give a negative time, which must become 0 before it reaches an unsigned count of seconds.
    const EstimateCase cases[] = {
        {"first report shows nothing", {{0, 0.5}}, false, "Remaining ~ ?:??:??"},
        {"not before 10 seconds", {{0, 0.5}, {9, 0.5}}, false, "Remaining ~ ?:??:??"},
        {"seconds", {{0, 0.5}, {10, 0.5}}, true, "Remaining ~ 10 s"},
        {"minutes", {{0, 0.5}, {100, 0.5}}, true, "Remaining ~ 1:40"},
        {"one hour", {{0, 0.25}, {1200, 0.25}}, true, "Remaining ~ 1:00:00"},
        {"just under an hour", {{0, 0.25}, {1199, 0.25}}, true, "Remaining ~ 59:57"},
        {"ratio 0.001 too small", {{0, 0.001}, {100, 0.001}}, false, "Remaining ~ ?:??:??"},
        {"kept between refreshes", {{0, 0.5}, {10, 0.5}, {12, 0.75}}, true, "Remaining ~ 10 s"},
        {"refreshed after 3 seconds", {{0, 0.5}, {10, 0.5}, {13, 0.75}}, true, "Remaining ~ 4 s"},
        {"from the first report, not the construction", {{5, 0.5}, {15, 0.5}}, true, "Remaining ~ 10 s"},
        {"hidden at the end", {{0, 0.5}, {10, 0.5}, {11, 1.0}}, false, "Remaining ~ 10 s"},
        {"a ratio past the end never wraps around", {{0, 0.5}, {10, 1.5}}, true, "Remaining ~ 0 s"},
    };
    for (const EstimateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, and the previous indicator's destructor has emptied
        // the label, so it is reset for each case.
        g_Install_OutputRemainDownload->hide();
        g_Install_OutputRemainDownload->label("Remaining ~ ?:??:??");
        // A new indicator per case, so that the first-report time and the last refresh start
        // afresh.
        ProgressIndicatorGui progress(g_Install_ProgressDownload);
        progress.AttachRemainsLabel(g_Install_OutputRemainDownload);
        const double start = 1000;
        for (const auto& [seconds, ratio] : c.reports) {
            now = start + seconds;
            progress.Update(ratio, "Downloading", -1.0, "");
        }
        // visible() returns an int, so it is turned into a bool before the comparison.
        EXPECT_EQ(g_Install_OutputRemainDownload->visible() != 0, c.shown);
        EXPECT_EQ(RemainsText(), c.text);
    }
}

// The two widgets end differently: the remaining time means nothing once the operation is over and
// is emptied, while the bar stays on the page with its final word.
TEST_F(ProgressGui, DestructorClearsRemainsLabelButLeavesBarShown) {
    {
        ProgressIndicatorGui progress(g_Install_ProgressDownload);
        progress.AttachRemainsLabel(g_Install_OutputRemainDownload);
        progress.Update(0.5, "Downloading", -1.0, "");
        // Ten seconds is the earliest moment an estimate appears. At ratio 0.5 as much time
        // remains as has passed, hence 10 s.
        now += 10;
        progress.Update(0.5, "Downloading", -1.0, "");
        EXPECT_EQ(RemainsText(), "Remaining ~ 10 s");
    }
    EXPECT_EQ(RemainsText(), "");
    EXPECT_STREQ(g_Install_ProgressDownload->label(), "done");
    EXPECT_TRUE(g_Install_ProgressDownload->visible());
}

// The bar's last word tells how its operation ended.
TEST_F(ProgressGui, BarSaysDoneStoppedOrFailed) {
    struct Case {
        bool throws;
        bool cancelled;
        const char* label;
    };
    // Both throwing cases use the same message, so it is the interrupt flag, not the exception's
    // text, that separates "stopped" from "failed".
    const Case cases[] = {{false, false, "done"}, {true, false, "failed"}, {true, true, "stopped"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // The indicator lives inside the try block, so on a throw its destructor runs during
            // unwinding, before the handler is entered. This is how it can tell a failure from a
            // normal end.
            ProgressIndicatorGui progress(g_Install_ProgressDownload);
            progress.Update(0.3, "Downloading", -1.0, "");
            if (c.cancelled)
                ProgressIndicatorGui::Interrupt(1);
            if (c.throws)
                throw std::runtime_error("Interrupted by user");
        } catch (const std::runtime_error&) {
        }
        EXPECT_STREQ(g_Install_ProgressDownload->label(), c.label);
    }
}

// The same reports with a label attached would show 1:40. Without AttachRemainsLabel the indicator
// must leave the widget alone, both its text and its visibility.
TEST_F(ProgressGui, WithoutRemainsLabelNoEstimate) {
    ProgressIndicatorGui progress(g_Install_ProgressDownload);
    progress.Update(0.5, "Downloading", -1.0, "");
    now += 100;
    progress.Update(0.5, "Downloading", -1.0, "");
    EXPECT_FALSE(g_Install_OutputRemainDownload->visible());
    EXPECT_EQ(RemainsText(), "Remaining ~ ?:??:??");
}

// Hours appear from 3600 s on and are not wrapped into days: 360000 s is 100:00:00. The leading
// unit has no padding, the ones after it have two digits, so 3661 s is 1:01:01.
TEST(RemainingTime, Formats) {
    const std::pair<unsigned, const char*> cases[] = {
        {0, "Remaining ~ 0 s"},
        {59, "Remaining ~ 59 s"},
        {60, "Remaining ~ 1:00"},
        {3599, "Remaining ~ 59:59"},
        {3600, "Remaining ~ 1:00:00"},
        {3661, "Remaining ~ 1:01:01"},
        {360000, "Remaining ~ 100:00:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatRemainingTime(seconds), text) << seconds;
}

// Reads each direct child's own active flag, in child order, so two snapshots of one group can be
// compared with ==. A parent being off does not show here; active_r() would include it.
std::vector<bool> ActiveFlags(Fl_Group* group) {
    std::vector<bool> flags;
    for (int i = 0; i < group->children(); i++) flags.push_back(group->child(i)->active() != 0);
    return flags;
}

class DeactivateGuard : public ::testing::Test {
protected:
    void SetUp() override { ShownMainWindow(); }
};

TEST_F(DeactivateGuard, DownloadStageLeavesOnlyCancelClickable) {
    // An inactive button tells restoring the earlier state apart from simply activating everything
    // at the end.
    g_Install_ButtonRestoreCfg->deactivate();  // already inactive before the guard
    const std::vector<bool> before = ActiveFlags(g_PageInstall);
    {
        // The second argument lists the widgets the guard must leave as they are.
        GuiDeactivateGuard guard(g_PageInstall, {g_Install_ButtonCancel});
        EXPECT_TRUE(GuiDeactivateGuard::IsAnyActive());
        EXPECT_EQ(GuiDeactivateGuard::DeactivatedCount, 1);
        for (int i = 0; i < g_PageInstall->children(); i++) {
            Fl_Widget* child = g_PageInstall->child(i);
            // The cast separates controls from display-only children, so the expectation holds for
            // whatever the page contains.
            bool control = dynamic_cast<Fl_Button*>(child) != nullptr;
            SCOPED_TRACE(i);
            // Display-only widgets are left alone; every button but Cancel is off.
            EXPECT_EQ(child->active() != 0, !control || child == g_Install_ButtonCancel);
        }
        // A control the operation switches on meanwhile is set back too.
        g_Install_ButtonRestoreCfg->activate();
    }
    EXPECT_FALSE(GuiDeactivateGuard::IsAnyActive());
    // Compared after the guard's scope has closed: the destructor brings back the recorded flags,
    // including the inactive one that was switched on in between.
    EXPECT_EQ(ActiveFlags(g_PageInstall), before);
    EXPECT_FALSE(g_Install_ButtonRestoreCfg->active());
    // The page is shared, so the button is left active for later tests.
    g_Install_ButtonRestoreCfg->activate();
}

TEST_F(DeactivateGuard, OnlyDirectChildrenAndOwnFlags) {
    // A group's constructor makes it the current one, and widgets created next become its
    // children. The group is declared first so that it is destroyed last: its children, being
    // locals, must remove themselves before it deletes what it still holds.
    Fl_Group page(0, 0, 100, 100);
    Fl_Button first(0, 0, 10, 10);
    Fl_Group nested(0, 20, 50, 50);
    Fl_Button inner(0, 20, 10, 10);
    // Makes page current again. Without this call the box would become a child of nested, and the
    // check on direct children would not cover it.
    nested.end();
    Fl_Box box(0, 80, 10, 10);
    page.end();
    {
        GuiDeactivateGuard guard(&page);
        EXPECT_FALSE(first.active());
        // Groups are switched off like buttons, which also blocks what is inside them, as
        // active_r() shows for the inner button.
        EXPECT_FALSE(nested.active());
        EXPECT_TRUE(inner.active());  // its own flag; only its parent is off
        EXPECT_FALSE(inner.active_r());
        EXPECT_TRUE(box.active());
        // Restores the flags early. The destructor must then do nothing: if it restored a second
        // time, it would activate the first button again and the check after the block would fail.
        guard.Rollback();
        EXPECT_TRUE(first.active());
        EXPECT_TRUE(nested.active());
        first.deactivate();  // after a rollback the guard no longer owns the state
    }
    EXPECT_FALSE(first.active());
    EXPECT_EQ(GuiDeactivateGuard::DeactivatedCount, 0);
}

// The guard takes a plain widget and asserts in its constructor that it is a group. As the
// constructor throws, no destructor will run, so the count must still be 0 and the widget
// untouched.
TEST_F(DeactivateGuard, ParentMustBeAGroup) {
    CapturingLogger capture;
    Fl_Button notAGroup(0, 0, 10, 10);
    std::string error = ErrorOf([&] { GuiDeactivateGuard guard(&notAGroup); });
    // The source path and line number in the message vary with the build, so a pattern is matched
    // instead of the full text.
    EXPECT_TRUE(
        std::regex_match(error, std::regex("Assertion group failed in .*ProgressIndicatorGui\\.cpp on line [0-9]+")))
        << error;
    EXPECT_TRUE(notAGroup.active());
    EXPECT_EQ(GuiDeactivateGuard::DeactivatedCount, 0);
}

}  // namespace

namespace {

// Sizes are decimal, with one decimal place below 10 MB and none above. The time left is the
// missing bytes divided by the speed: 1 MB in 10 s is 100 kB/s, and the other 61.4 MB need 614 s,
// shown as 10:14. At 0.5 s there is no speed yet, at 2 s a speed but no time left.
TEST(DownloadStats, BytesThenSpeedThenTimeLeft) {
    struct Case {
        uint64_t done, total;
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, 62400000, 0, "0 kB of 62 MB"},
        {4300000, 62400000, 0.5, "4.3 MB of 62 MB"},
        {4300000, 62400000, 2, "4.3 MB of 62 MB, 2.1 MB/s"},
        {31200000, 62400000, 30, "31 MB of 62 MB, 1.0 MB/s, about 30 s left"},
        {1000000, 62400000, 10, "1.0 MB of 62 MB, 100 kB/s, about 10:14 left"},
        {1000, 62400000, 10, "1 kB of 62 MB, 1 kB/s, about 173:19:50 left"},
        // Nothing has come yet: no speed of zero, no endless time left.
        {0, 62400000, 60, "0 kB of 62 MB"},
        {62400000, 62400000, 60, "62 MB of 62 MB, 1.0 MB/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatDownloadStats(c.done, c.total, c.seconds), c.text) << c.seconds;
    // Only what came since the first report counts for the speed.
    EXPECT_EQ(FormatDownloadStats(6000000, 10000000, 4, 2000000), "6.0 MB of 10 MB, 1.0 MB/s, about 4 s left");
    // Everything present was there at the first report, so nothing has been transferred since and
    // no speed is shown, though 4 s have passed.
    EXPECT_EQ(FormatDownloadStats(2000000, 10000000, 4, 2000000), "2.0 MB of 10 MB");
}

// A quoted URL is cut to what follows its last slash. A quoted relative path, a comment without
// quotes and one whose quote is never closed come back unchanged.
TEST(DownloadStats, ProgressCommentsNameTheFileOnly) {
    EXPECT_EQ(ShortProgressComment("Downloading \"http://127.0.0.1:1/versions/1.1/glr_maps/maps.pk4\"..."),
              "Downloading \"maps.pk4\"...");
    EXPECT_EQ(ShortProgressComment("Verifying \"glr_maps/maps.pk4\"..."), "Verifying \"glr_maps/maps.pk4\"...");
    EXPECT_EQ(ShortProgressComment("Downloading started"), "Downloading started");
    EXPECT_EQ(ShortProgressComment("Downloading \"http://a/b"), "Downloading \"http://a/b");
}

// The stats label follows the bar once a second and keeps the amount when the phase ends; the
// phase runs from the first report and ends ticked, stopped or failed, the earlier one ticked.
TEST_F(ProgressGui, StatsAndPhasesFollowTheDownload) {
    struct Case {
        bool throws, cancelled;
        GuiPhaseMark::State end;
    };
    for (const Case& c : {Case{false, false, GuiPhaseMark::Done}, Case{true, false, GuiPhaseMark::Failed},
                          Case{true, true, GuiPhaseMark::Stopped}}) {
        SCOPED_TRACE(int(c.end));
        // The mark keeps the end state of the previous case, so it is reset before the indicator
        // is attached.
        g_Install_PhaseDownload->SetState(GuiPhaseMark::Pending);
        try {
            ProgressIndicatorGui download(g_Install_ProgressDownload);
            // Amounts come from the ratio and this total: 0.1 of 10000000 bytes is 1.0 MB.
            download.AttachDownloadStats(g_Install_OutputRemainDownload, 10000000);
            download.AttachPhase(g_Install_PhaseDownload);
            // Attaching alone does not start the phase; the first report does.
            EXPECT_EQ(g_Install_PhaseDownload->state(), GuiPhaseMark::Pending);
            download.Update(0.1, "Downloading", -1.0, "");
            EXPECT_EQ(g_Install_PhaseDownload->state(), GuiPhaseMark::Current);
            EXPECT_EQ(RemainsText(), "1.0 MB of 10 MB");
            now += 0.5;  // within the second: unchanged
            download.Update(0.2, "Downloading", -1.0, "");
            EXPECT_EQ(RemainsText(), "1.0 MB of 10 MB");
            // Now 4 s after the first report, which stood at 1 MB. The 4 MB since then give 1.0
            // MB/s, and the missing 5 MB take about 5 s.
            now += 3.5;
            download.Update(0.5, "Downloading", -1.0, "");
            EXPECT_EQ(RemainsText(), "5.0 MB of 10 MB, 1.0 MB/s, about 5 s left");
            if (c.cancelled)
                ProgressIndicatorGui::Interrupt(1);
            if (c.throws)
                throw std::runtime_error("failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(g_Install_PhaseDownload->state(), c.end);
        // The destructor drops speed and time left and keeps the last amount, in all three
        // endings.
        EXPECT_EQ(RemainsText(), "5.0 MB of 10 MB");
        ProgressIndicatorGui::Interrupt(0);
    }
    // The next phase ticks the one before it, should it still run.
    g_Install_PhaseDownload->SetState(GuiPhaseMark::Current);
    {
        ProgressIndicatorGui verify(g_Install_ProgressVerify);
        verify.AttachPhase(g_Install_PhaseVerify);
        verify.Update(0.5, "Verifying", -1.0, "");
        EXPECT_EQ(g_Install_PhaseDownload->state(), GuiPhaseMark::Done);
        EXPECT_EQ(g_Install_PhaseVerify->state(), GuiPhaseMark::Current);
    }
    EXPECT_EQ(g_Install_PhaseVerify->state(), GuiPhaseMark::Done);
}

}  // namespace
