/*
 * Checks that the callback an indicator hands to a downloader passes reports on to Update and
 * returns its answer. RecordingIndicator stores the arguments of each call and replies from a
 * prepared list, so both directions can be compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferry/base/ProgressIndicator.h"

using namespace Ferry;

namespace {

class RecordingIndicator : public ProgressIndicator {
public:
    struct Call {
        double globalRatio;
        std::string globalComment;
        double localRatio;
        std::string localComment;
    };
    std::vector<Call> calls;
    std::vector<int> answers;  // one per call, 0 once exhausted

    int Update(double globalRatio, std::string globalComment, double localRatio, std::string localComment) override {
        calls.push_back({globalRatio, globalComment, localRatio, localComment});
        // The current call has already been added, so its answer sits at size - 1: the first call
        // reads answers[0].
        return calls.size() <= answers.size() ? answers[calls.size() - 1] : 0;
    }
};

}  // namespace

TEST(ProgressIndicator, DownloaderCallbackForwardsEachReportOnce) {
    RecordingIndicator indicator;
    indicator.answers = {0, 7, -1};
    ProgressCallback callback = indicator.GetDownloaderCallback();
    // A copied callback must reach the same indicator, so the calls below alternate between the
    // two.
    ProgressCallback copy = callback;
    EXPECT_EQ(callback(0.25, "x"), 0);
    EXPECT_EQ(copy(0.5, "Downloading base/pak000.pk4"), 7);
    EXPECT_EQ(callback(1.0, ""), -1);
    ASSERT_EQ(indicator.calls.size(), 3u);
    EXPECT_EQ(indicator.calls[0].globalRatio, 0.25);
    EXPECT_EQ(indicator.calls[0].globalComment, "x");
    // The callback carries one ratio and one comment, so the local pair is filled with -1.0 and an
    // empty text.
    EXPECT_EQ(indicator.calls[0].localRatio, -1.0);
    EXPECT_EQ(indicator.calls[0].localComment, "");
    EXPECT_EQ(indicator.calls[1].globalComment, "Downloading base/pak000.pk4");
    EXPECT_EQ(indicator.calls[2].globalRatio, 1.0);
}
