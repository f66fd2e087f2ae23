// What a request asks for, worked out before it is sent.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ferry/http/RequestPlan.h"

using namespace Ferry;

namespace {

std::vector<Download> Downloads(const std::vector<ByteRange>& ranges) {
    std::vector<Download> downloads;
    for (const ByteRange& range : ranges) {
        Download download;
        download.src = DownloadSource("http://127.0.0.1/f", range.first, range.second);
        download.progressWeight =
            (range.second == OPEN_RANGE_END ? 1048576u : range.second - range.first) + ESTIMATED_DOWNLOAD_OVERHEAD;
        downloads.push_back(download);
    }
    return downloads;
}

}  // namespace

struct RangeTextCase {
    const char* name;
    std::vector<SubTask> subtasks;
    std::string expected;
};

// Ranges are sorted and joined before they are written, and the text names the last byte instead
// of the end: {500, 600} becomes "500-599". An open end leaves nothing after the dash.
TEST(RequestPlan, RangeTextMergesTouchingAndOverlappingRanges) {
    const std::vector<RangeTextCase> cases = {
        {"touching", {{0, {0, 100}}, {1, {100, 200}}, {2, {500, 600}}}, "0-199,500-599"},
        {"overlapping", {{0, {0, 150}}, {1, {100, 200}}}, "0-199"},
        {"contained", {{0, {0, 300}}, {1, {100, 200}}}, "0-299"},
        {"open from zero", {{0, {0, OPEN_RANGE_END}}}, "0-"},
        // The rest of a split download leads the list but lies after the downloads behind it.
        {"split rest first", {{0, {1000, 2000}}, {1, {10, 20}}, {2, {20, 30}}}, "10-29,1000-1999"},
        {"single byte", {{0, {7, 8}}}, "7-7"},
    };
    for (const RangeTextCase& c : cases) EXPECT_EQ(RangeText(MergeRanges(c.subtasks)), c.expected) << c.name;
}

TEST(RequestPlan, WeightIsTheSubTasksShareOfTheirDownloads) {
    const std::vector<Download> downloads = Downloads({{0, 300}, {400, 700}, {1000, 2000}});
    // Whole downloads count their full weight, size + 100 each.
    EXPECT_EQ(PlanRequest({{0, {0, 300}}, {1, {400, 700}}}, downloads, 0).weightedSize, 800);
    // Half of the third download: half of its weight of 1100.
    EXPECT_EQ(PlanRequest({{2, {1000, 1500}}}, downloads, 0).weightedSize, 550);
    EXPECT_EQ(PlanRequest({{2, {1500, 2000}}}, downloads, 0).weightedSize, 550);
}

TEST(RequestPlan, BodyLimitAllowsFramingAndTheOpenRangeCap) {
    const std::vector<Download> downloads = Downloads({{0, 10}, {20, 30}, {0, OPEN_RANGE_END}});
    const RequestPlan two = PlanRequest({{0, {0, 10}}, {1, {20, 30}}}, downloads, 1000);
    EXPECT_FALSE(two.openRange);
    EXPECT_EQ(two.maxBodySize, 65536u + 2 * 4096u + 20u);
    // A single open range is answered without framing: the cap is the whole of its limit.
    const RequestPlan open = PlanRequest({{2, {0, OPEN_RANGE_END}}}, downloads, 1000);
    EXPECT_TRUE(open.openRange);
    EXPECT_EQ(open.maxBodySize, 1000u);
    EXPECT_EQ(PlanRequest({{2, {0, OPEN_RANGE_END}}}, downloads, 1000, true).maxBodySize, 1000u);
    const RequestPlan withOpen = PlanRequest({{0, {0, 10}}, {2, {20, OPEN_RANGE_END}}}, downloads, 1000);
    EXPECT_EQ(withOpen.maxBodySize, 65536u + 2 * 4096u + 10u + 1000u);
}

TEST(RequestPlan, CurlCommandLineRepeatsTheRequest) {
    const std::string follow = " -L --max-redirs 5 --proto =http,https";
    EXPECT_EQ(CurlCommandLine("http://127.0.0.1:8/f", "0-9,20-29", 10, 30, std::string("ua/1"), 3),
              "curl http://127.0.0.1:8/f -r 0-9,20-29 -Y 1000 -y 10 --connect-timeout 30 -A ua/1 -o out3.bin" + follow);
    EXPECT_EQ(CurlCommandLine("http://127.0.0.1:8/f", "0-", 60, 60, std::nullopt, 0),
              "curl http://127.0.0.1:8/f -r 0- -Y 1000 -y 60 --connect-timeout 60 -o out0.bin" + follow);
    // What the shell would split or expand is quoted; the CA file and the proxy are written out.
    struct ProxyEnvironment {
        ProxyEnvironment() {
            setenv("https_proxy", "http://127.0.0.1:3128", 1);
            setenv("no_proxy", "localhost", 1);
        }
        ~ProxyEnvironment() {
            unsetenv("https_proxy");
            unsetenv("no_proxy");
        }
    } proxy;
    EXPECT_EQ(CurlCommandLine("https://h/a b?x=1&y='2'", "0-9", 10, 10, std::string("glr installer/1"), 1,
                              std::string("/tmp/my ca.pem")),
              "curl 'https://h/a b?x=1&y='\\''2'\\''' -r 0-9 -Y 1000 -y 10 --connect-timeout 10 -A 'glr installer/1' "
              "-o out1.bin" +
                  follow +
                  " --proto-redir =https --cacert '/tmp/my ca.pem' --proxy http://127.0.0.1:3128 --noproxy localhost");
}
