// gtest first: X11 headers define None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Tree.H>

#include <string>
#include <vector>

#include "installer/GuiPagesFixture.h"

namespace {

TEST(GuiVersionSizes, DecimalMegabytesRoundedUp) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // One MB is 1,000,000 bytes and any remainder counts as a whole one: 1,000,000 gives 1,
    // 1,000,001 gives 2, and 0 stays 0. The largest value rules out adding 999,999 before
    // dividing: that sum would wrap round to 999,998 and come out as "0 MB", whereas
    // 18446744073709.55 has to round up to 18446744073710.
    const Case cases[] = {
        {0, "0 MB"},
        {1, "1 MB"},
        {999999, "1 MB"},
        {1000000, "1 MB"},
        {1000001, "2 MB"},
        {2500000000ull, "2500 MB"},
        {UINT64_MAX, "18446744073710 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatSizeMB(c.bytes), c.text) << c.bytes;
}

// Puts three known versions in two folders into the tree, so each test can select by path. The
// tests set `refreshedVersion` by hand to stand for a finished evaluation and then fire a widget's
// callback to have the page recomputed.
class GuiVersionPage : public GuiPagesTest {
protected:
    void SetUp() override {
        // The base class has to run first: it builds a new window, and the tree pointer read below
        // belongs to that window.
        GuiPagesTest::SetUp();
        Fl_Tree* tree = g_Version_TreeVersions;
        tree->clear();
        // FLTK applies the sort order as items are inserted, so it has to be set before the first
        // add(). The paths are added in ascending order to make the sorting visible, and add()
        // creates the missing folder items.
        tree->sortorder(FL_TREE_SORT_DESCENDING);
        for (const char* path : {"release/2.09", "release/2.10", "beta/2.11a"}) tree->add(path);
        g_Wizard->value(g_PageVersion);
    }
    void Select(const std::vector<const char*>& paths) {
        // Null means starting from the root, and the 1 lets the tree fire its callback for items
        // that change. The handler therefore also runs on the states in between; only the one
        // after the last select() counts.
        g_Version_TreeVersions->deselect_all(nullptr, 1);
        for (const char* path : paths) g_Version_TreeVersions->select(path, 1);
    }
    // These five outputs are greyed and restored together, so tests treat them as one.
    static std::vector<Fl_Output*> Sizes() {
        return {g_Version_OutputCurrentSize, g_Version_OutputFinalSize, g_Version_OutputAddedSize,
                g_Version_OutputRemovedSize, g_Version_OutputDownloadSize};
    }
};

TEST_F(GuiVersionPage, TreeKeepsDescendingOrder) {
    std::vector<std::string> labels;
    // first() and next() walk the tree depth first, each folder followed by its own versions. The
    // order is by text: "2.10" comes before "2.09" because '1' is greater than '0'.
    for (Fl_Tree_Item* item = g_Version_TreeVersions->first(); item; item = g_Version_TreeVersions->next(item))
        labels.push_back(item->label());
    EXPECT_EQ(labels, (std::vector<std::string>{"ROOT", "release", "2.10", "2.09", "beta", "2.11a"}));
}

TEST_F(GuiVersionPage, StatesOfSelectionUrlAndEvaluation) {
    struct Case {
        const char* name;
        std::vector<const char*> selected;
        const char* url;
        const char* refreshed;  // description of the last evaluation
        bool next, refreshShown, refreshActive, sizesActive, urlRed, urlMessage;
    };
    const Case cases[] = {
        {"nothing selected", {}, "", "", false, true, false, false, false, false},
        {"folder", {"release"}, "", "", false, true, false, false, false, false},
        {"root", {"ROOT"}, "", "", false, true, false, false, false, false},
        {"two versions", {"release/2.10", "release/2.09"}, "", "", false, true, false, false, false, false},
        {"one version", {"release/2.10"}, "", "", true, true, true, false, false, false},
        {"evaluated", {"release/2.10"}, "", "2.10", true, false, true, true, false, false},
        {"other one evaluated", {"release/2.09"}, "", "2.10", true, true, true, false, false, false},
        {"custom URL", {"release/2.10"}, "http://x/m.iniz", "", true, true, true, false, false, true},
        {"custom URL evaluated",
         {"release/2.10"},
         "http://x/m.iniz",
         "2.10 & http://x/m.iniz",
         true,
         false,
         true,
         true,
         false,
         true},
        {"URL changed after evaluation",
         {"release/2.10"},
         "http://x/m.inizz",
         "2.10 & http://x/m.iniz",
         true,
         true,
         true,
         false,
         false,
         true},
        {"ftp URL", {"release/2.10"}, "ftp://x/m.iniz", "", false, true, false, false, true, true},
        {"malformed URL", {"release/2.10"}, "x", "", false, true, false, false, true, true},
        {"evaluated without the URL", {"release/2.10"}, "x", "2.10", false, true, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_state->refreshedVersion = c.refreshed;
        g_Version_InputCustomManifestUrl->value(c.url);
        Select(c.selected);
        // Assigning the state or a value fires nothing, and Select() fires only when an item
        // changes, which in the first row is not the case. This call makes the page recompute with
        // all three inputs in place.
        g_Version_InputCustomManifestUrl->do_callback();
        EXPECT_EQ(g_Version_ButtonNext->active() != 0, c.next);
        EXPECT_EQ(g_Version_ButtonRefreshInfo->visible() != 0, c.refreshShown);
        // Checked apart from visibility: after a matching evaluation the button is hidden but its
        // active flag stays set, and with an unusable selection it is shown but inactive.
        EXPECT_EQ(g_Version_ButtonRefreshInfo->active() != 0, c.refreshActive);
        for (Fl_Output* size : Sizes()) EXPECT_EQ(size->active() != 0, c.sizesActive);
        EXPECT_EQ(g_Version_InputCustomManifestUrl->color() == FL_RED, c.urlRed);
        // The message depends only on there being a URL at all, so it shows for good and bad ones
        // alike.
        EXPECT_EQ(g_Version_TextCustomManifestMessage->visible() != 0, c.urlMessage);
    }
}

// One character more greys the sizes; taking it back restores them without a new evaluation.
TEST_F(GuiVersionPage, TypingIntoTheUrlAfterAnEvaluation) {
    Select({"release/2.10"});
    g_state->refreshedVersion = "2.10";
    // The selection was made before the evaluation was recorded, so the handler has to run again
    // to notice it.
    g_Version_TreeVersions->do_callback();
    EXPECT_FALSE(g_Version_ButtonRefreshInfo->visible());
    // A lone "h" is no usable URL, so the input turns red as well as the evaluation ceasing to
    // match.
    Type(g_Version_InputCustomManifestUrl, "h");
    EXPECT_TRUE(g_Version_ButtonRefreshInfo->visible());
    EXPECT_FALSE(g_Version_OutputFinalSize->active());
    EXPECT_EQ(g_Version_InputCustomManifestUrl->color(), FL_RED);
    // The recorded "2.10" was kept while typing. With the URL empty again the description is once
    // more just the version, and the two match.
    Enter(g_Version_InputCustomManifestUrl, "");
    EXPECT_FALSE(g_Version_ButtonRefreshInfo->visible());
    EXPECT_TRUE(g_Version_OutputFinalSize->active());
    EXPECT_NE(g_Version_InputCustomManifestUrl->color(), FL_RED);
}

TEST_F(GuiVersionPage, PreferredMirrorFromTheChoice) {
    Fl_Choice* choice = g_Version_ChoiceMirror;
    // The list is replaced so that the indices are known: 0 is "[auto]", 1 is "alpha", 2 is
    // "beta".
    choice->clear();
    for (const char* name : {"[auto]", "alpha", "beta"}) choice->add(name);
    Select({"release/2.10"});
    g_state->refreshedVersion = "2.10";
    g_Version_TreeVersions->do_callback();

    choice->value(2);
    choice->do_callback();
    EXPECT_EQ(g_state->preferredMirror, "beta");
    EXPECT_TRUE(g_Version_OutputFinalSize->active());  // the evaluation stays valid
    // The first entry is stored as an empty string and not as its label, the same value that Reset
    // leaves behind for no preference.
    choice->value(0);
    choice->do_callback();
    EXPECT_EQ(g_state->preferredMirror, "");
}

// Fired without a selection (as a driver may, whatever the button's state): an error box, no crash.
TEST_F(GuiVersionPage, RefreshInfoWithoutASelection) {
    Select({});
    // Queued first, because the error box opens inside the callback and would otherwise wait for
    // an answer.
    AnswerNextDialog(DialogAnswer::Return);
    g_Version_ButtonRefreshInfo->do_callback();
    ASSERT_EQ(ShownDialogs().size(), 1u);
    EXPECT_NE(ShownDialogs()[0].text.find("Assertion"), std::string::npos) << ShownDialogs()[0].text;
    // The failed attempt must not count as an evaluation, which would hide the button.
    EXPECT_TRUE(g_Version_ButtonRefreshInfo->visible());
}

}  // namespace
