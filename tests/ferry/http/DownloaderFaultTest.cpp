// The downloader against answers that real servers rarely give: the fault-injecting server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "ferry/http/DownloadTestHelpers.h"
#include "ferry/http/Downloader.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;
using download_testing::DeliveryLog;
using download_testing::PatternBytes;
using download_testing::QuickTimeoutDownloader;

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

const Ranges THREE_RANGES = {{0, 10}, {100, 110}, {200, 300}};

std::string ReplaceUrl(std::string text, const std::string& url) {
    size_t at = text.find("{url}");
    if (at != std::string::npos)
        text.replace(at, 5, url);
    return text;
}

// "bytes=BEGIN-LAST" of the half-open range [begin, end).
std::string RangeHeader(uint32_t begin, uint32_t end) {
    return "bytes=" + std::to_string(begin) + "-" + std::to_string(end - 1);
}

std::vector<std::string> RangesOf(const std::vector<HttpRequestRecord>& requests) {
    std::vector<std::string> ranges;
    for (const HttpRequestRecord& r : requests) ranges.push_back(r.range);
    return ranges;
}

class FaultDownload : public ::testing::Test {
protected:
    // What this case's downloads learn about the servers.
    ServerRegistry servers;
    void SetUp() override {
        content = PatternBytes(20000);
        WriteFile(files / "f.bin", content);
        server.reset(new FaultServer(files.path()));
    }

    // Enqueues `ranges` of `url` and runs them; returns the error text or "<no error>".
    std::string Run(Downloader& downloader, const std::string& url, const Ranges& ranges) {
        for (size_t i = 0; i < ranges.size(); i++)
            downloader.EnqueueDownload(DownloadSource(url, ranges[i].first, ranges[i].second),
                                       log.Record(std::to_string(i)));
        return ErrorOf([&] { downloader.DownloadAll(); });
    }

    void ExpectAllDelivered(const Ranges& ranges) {
        ASSERT_EQ(log.deliveries.size(), ranges.size());
        for (size_t i = 0; i < ranges.size(); i++)
            EXPECT_EQ(log.Of(std::to_string(i)), content.substr(ranges[i].first, ranges[i].second - ranges[i].first))
                << "download " << i;
    }

    ScopedTempDir files;
    std::string content;
    std::unique_ptr<FaultServer> server;
    DeliveryLog log;
};

struct FaultCase {
    const char* mode;
    Ranges ranges;
    // "{url}" stands for the URL, a final "*" for any rest; "<no error>": everything delivered.
    const char* expectedError;
    // The Range headers the server saw, in any order; not checked when empty.
    std::vector<std::string> expectedRequests = {};
    // Those it may or may not see: requests already in flight, or not yet sent, when the
    // downloader changed its way of asking, which depends on how fast answers come.
    std::vector<std::string> mayAlsoSee = {};
};

// Test listings show the row's mode, not its bytes.
[[maybe_unused]] static void PrintTo(const FaultCase& row, std::ostream* out) {
    *out << row.mode;
}

class FaultModes : public FaultDownload, public ::testing::WithParamInterface<FaultCase> {};

bool MatchesExpected(const std::string& error, std::string expected, const std::string& url) {
    while (expected.find("{url}") != std::string::npos) expected = ReplaceUrl(expected, url);
    if (!expected.empty() && expected.back() == '*')
        return error.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
    return error == expected;
}

}  // namespace

TEST_P(FaultModes, Outcome) {
    const FaultCase& c = GetParam();
    std::string url = server->Url(c.mode, "f.bin");
    CapturingLogger quiet;
    Downloader downloader(servers);
    std::string error = Run(downloader, url, c.ranges);
    EXPECT_TRUE(MatchesExpected(error, c.expectedError, url)) << error;
    if (error == "<no error>")
        ExpectAllDelivered(c.ranges);
    if (!c.expectedRequests.empty()) {
        std::vector<std::string> seen = RangesOf(server->Requests()), expected = c.expectedRequests;
        for (const std::string& optional : c.mayAlsoSee) {
            auto at = std::find(seen.begin(), seen.end(), optional);
            if (at != seen.end())
                seen.erase(at);
        }
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected);
    }
}

const Ranges FIVE_RANGES = {{0, 10}, {100, 110}, {200, 300}, {400, 410}, {500, 510}};

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultModes,
    ::testing::Values(
        FaultCase{"ok", THREE_RANGES, "<no error>", {"bytes=0-9,100-109,200-299"}},
        FaultCase{"reorder", THREE_RANGES, "<no error>"},
        // Two requested ranges in one part: each download takes its bytes out of it.
        FaultCase{"merge", THREE_RANGES, "<no error>"},
        // The first delimiter opens the body without CR LF; the first part must still count.
        FaultCase{"nocrlf", THREE_RANGES, "<no error>"}, FaultCase{"lower", THREE_RANGES, "<no error>"},
        FaultCase{"lower", {{50, 60}}, "<no error>"},
        FaultCase{"quoted", THREE_RANGES, "<no error>", {"bytes=0-9,100-109,200-299"}},
        // A part missing: what arrived is kept, only the rest is asked again, one range at a time.
        FaultCase{"droppart", THREE_RANGES, "<no error>", {"bytes=0-9,100-109,200-299", "bytes=100-109"}},
        FaultCase{"cap3",
                  FIVE_RANGES,
                  "<no error>",
                  {"bytes=0-9,100-109,200-299,400-409,500-509", "bytes=400-409", "bytes=500-509"}},
        FaultCase{"multi416",
                  THREE_RANGES,
                  "<no error>",
                  {"bytes=0-9,100-109,200-299", "bytes=0-9", "bytes=100-109", "bytes=200-299"}},
        // The whole file for several ranges, as a cache does on a miss: the file's last byte is
        // asked (this server has no suffix ranges), then one range, then several again once one
        // came through; the whole file once more keeps the server at one range per request,
        // while a warm cache answers them.
        FaultCase{"multi200",
                  THREE_RANGES,
                  "<no error>",
                  {"bytes=0-9,100-109,200-299", "bytes=-1", "bytes=0-9", "bytes=100-109,200-299", "bytes=100-109",
                   "bytes=200-299"}},
        FaultCase{"multi200-1",
                  THREE_RANGES,
                  "<no error>",
                  {"bytes=0-9,100-109,200-299", "bytes=-1", "bytes=0-9", "bytes=100-109,200-299"}},
        // 200 with the whole file: a valid answer from byte 0, read only as far as needed.
        FaultCase{"norange", {{0, 10}}, "<no error>", {"bytes=0-9"}},
        FaultCase{"norange", {{50, 60}}, "<no error>", {"bytes=50-59", "bytes=50-"}},
        // Multipart refused (also once the file came through), then single ranges refused: one
        // stream brings every range. The last single range goes out only when the refusal of the
        // one before comes back after it left.
        FaultCase{"norange",
                  THREE_RANGES,
                  "<no error>",
                  {"bytes=0-9,100-109,200-299", "bytes=-1", "bytes=0-9", "bytes=100-109,200-299", "bytes=100-109",
                   "bytes=100-"},
                  {"bytes=200-299"}},
        FaultCase{"shortlast", THREE_RANGES, "Missing end chunk 293..300 (7 bytes) after downloading URL {url}"},
        FaultCase{"latestart", {{40, 60}}, "Missing chunk 40..45 (5 bytes) after downloading URL {url}"},
        FaultCase{"status500", {{0, 10}}, "Unexpected HTTP return code 500 for URL {url} (Range: bytes=0-9)"},
        FaultCase{"status404", {{0, 10}}, "Not found result for URL {url}"},
        FaultCase{"nopartrange", THREE_RANGES,
                  "Failed to find range in part headers (boundary \"F3rryB0undary42\" on URL {url})"},
        FaultCase{"noheaderend", THREE_RANGES,
                  "Failed to find end of part headers (boundary \"F3rryB0undary42\" on URL {url})"},
        FaultCase{"longboundary", THREE_RANGES, "Multipart boundary of 200 characters (more than 127) from URL {url}"},
        // A begin that only a wrapping conversion reads as the true one is no range: the answer
        // is one without byte ranges, multipart or not.
        FaultCase{"wrappedrange",
                  {{50, 60}, {100, 110}, {200, 300}},
                  "Response without byteranges for URL {url} (HTTP 206 to Range: bytes=50-59)"},
        FaultCase{
            "wrappedrange", {{50, 60}}, "Response without byteranges for URL {url} (HTTP 206 to Range: bytes=50-59)"},
        FaultCase{"endless", {{0, 10}}, "Response from URL {url} exceeds 69642 bytes, more than the request can use"},
        FaultCase{"endless", THREE_RANGES,
                  "Response from URL {url} exceeds 77944 bytes, more than the request can use"},
        // This libcurl reports a header line past its 100 KiB limit as out of memory.
        FaultCase{"hugeheader", {{0, 10}}, "Unexpected CURL error 27 on URL {url}: *"},
        FaultCase{"redirect", THREE_RANGES, "<no error>"},
        FaultCase{
            "redirectloop", {{0, 10}}, "Redirect loop (more than 5) for URL {url}: {url} -> /redirectloop/f.bin -> *"},
        FaultCase{"manyredirects",
                  {{0, 10}},
                  "Too many redirects (more than 5) for URL {url}: {url} -> /manyredirects/f.bin?hop=1 -> *"}),
    [](const ::testing::TestParamInfo<FaultCase>& row) {
        std::string name = row.param.mode;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name + std::to_string(row.index);
    });

TEST_F(FaultDownload, ConnectionResetMidBody) {
    std::string url = server->Url("reset", "f.bin");
    CapturingLogger quiet;
    Downloader downloader(servers);
    std::string error = Run(downloader, url, {{0, 20000}});
    // Whether the reset or the missing rest of the body is seen first depends on timing.
    EXPECT_TRUE(error.rfind("Unexpected CURL error 56 on URL " + url + ": ", 0) == 0 ||
                error.rfind("Unexpected CURL error 18 on URL " + url + ": ", 0) == 0)
        << error;
    EXPECT_TRUE(log.deliveries.empty());
}

TEST_F(FaultDownload, EndlessOpenRangeStopsAtTheLimit) {
    std::string url = server->Url("endless", "f.bin");
    CapturingLogger quiet;
    Downloader downloader(servers);
    downloader.SetOpenRangeLimit(1 << 20);
    downloader.EnqueueDownload(DownloadSource(url), log.Record("whole"));
    EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }),
              "Response from URL " + url + " exceeds 1048576 bytes, more than the request can use");
    EXPECT_TRUE(log.deliveries.empty());
}

TEST_F(FaultDownload, WholeFileLearnsItsSizeFromContentRange) {
    std::string url = server->Url("ok", "f.bin");
    Downloader downloader(servers);
    downloader.EnqueueDownload(DownloadSource(url), log.Record("whole"));
    downloader.DownloadAll();
    EXPECT_EQ(log.Of("whole"), content);
    EXPECT_EQ(RangesOf(server->Requests()), std::vector<std::string>{"bytes=0-"});
}

TEST_F(FaultDownload, TimeoutStepsDownToSingleRanges) {
    std::string url = server->Url("slow-1", "f.bin");
    CapturingLogger capture;
    QuickTimeoutDownloader downloader(servers);
    const Ranges ranges = {{0, 300}, {400, 700}, {800, 1100}};
    EXPECT_EQ(Run(downloader, url, ranges), "<no error>");
    ExpectAllDelivered(ranges);
    EXPECT_EQ(RangesOf(server->Requests()), (std::vector<std::string>{"bytes=0-299,400-699,800-1099", "bytes=0-299",
                                                                      "bytes=400-699", "bytes=800-1099"}));
    // Three downloads of weight 300 + 100 each.
    EXPECT_TRUE(capture.Contains("Timeout for request with 3 segments of total size 1200 on URL " + url));
    // The request that timed out counts for nothing.
    EXPECT_EQ(downloader.TotalBytesDownloaded(), 900u);
}

TEST_F(FaultDownload, FiveTimeoutsGiveUp) {
    std::string url = server->Url("slow", "f.bin");
    CapturingLogger capture;
    QuickTimeoutDownloader downloader(servers);
    EXPECT_EQ(Run(downloader, url, {{0, 5000}}), "Repeated timeout on URL " + url);
    EXPECT_TRUE(log.deliveries.empty());
    // Each request goes on from the bytes that trickled in before the one before it timed out;
    // rows 3 and 4 carry 4 KiB at most.
    const std::vector<std::string> asked = RangesOf(server->Requests());
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0], "bytes=0-4999");
    uint32_t previousBegin = 0;
    for (size_t k = 1; k < asked.size(); k++) {
        SCOPED_TRACE(asked[k]);
        unsigned begin = 0, last = 0;
        ASSERT_EQ(sscanf(asked[k].c_str(), "bytes=%u-%u", &begin, &last), 2);
        EXPECT_GT(begin, previousBegin);
        EXPECT_EQ(last, k < 3 ? 4999u : begin + 4095);
        previousBegin = begin;
    }
    int warnings = 0;
    for (const CapturingLogger::Line& line : capture.lines)
        if (line.severity == sevWarning && line.code == lcRequestTimeout)
            warnings++;
    EXPECT_EQ(warnings, 5);
}

// After row 0 timed out, it comes back only once more than its 10 MiB have arrived since. The
// request from byte 0 trickles whichever of the first two reaches the server first, and the
// shipped time-outs (10 s) leave a starved loopback server a margin of far more than 10x for the
// answers that must not time out: which ranges each request carries does not depend on timing.
TEST(DownloaderRecovery, FastestProfileReturnsAfterMoreThanTenMiB) {
    ScopedTempDir files;
    const uint32_t MiB = 1048576;
    std::string content = PatternBytes(13 * MiB);
    WriteFile(files / "big.bin", content);
    FaultServer server(files.path());
    std::string url = server.Url("slowat-0", "big.bin");
    CapturingLogger quiet;
    ServerRegistry servers;
    Downloader downloader(servers);
    DeliveryLog log;
    downloader.EnqueueDownload(DownloadSource(url, 0, 11 * MiB), log.Record("big"));
    downloader.EnqueueDownload(DownloadSource(url, 12 * MiB, 12 * MiB + 10), log.Record("a"));
    downloader.EnqueueDownload(DownloadSource(url, 12 * MiB + 100, 12 * MiB + 110), log.Record("b"));
    downloader.DownloadAll();

    EXPECT_TRUE(log.Of("big") == content.substr(0, 11 * MiB));
    EXPECT_EQ(log.Of("a"), content.substr(12 * MiB, 10));
    EXPECT_EQ(log.Of("b"), content.substr(12 * MiB + 100, 10));
    std::vector<HttpRequestRecord> requests = server.Requests();
    // One time-out at row 0, after its first bytes trickled in (nothing else of the file is asked
    // before an answer for it came back). Then 21 requests of 512 KiB at row 1 (10.5 MiB: the
    // first to exceed 10 MiB) from where the bytes kept end, then row 0 takes the rest of the big
    // download and the two small ones.
    ASSERT_EQ(requests.size(), 23u) << testing::PrintToString(RangesOf(requests));
    EXPECT_EQ(requests[0].range, "bytes=0-10485759");
    unsigned kept = 0, last = 0;
    ASSERT_EQ(sscanf(requests[1].range.c_str(), "bytes=%u-%u", &kept, &last), 2);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 1000u);
    EXPECT_EQ(last, kept + 524287);
    for (size_t k = 2; k < 22; k++)
        EXPECT_EQ(requests[k].range, RangeHeader(kept + uint32_t(k - 1) * 524288, kept + uint32_t(k) * 524288));
    EXPECT_EQ(requests[22].range, RangeHeader(kept + 21 * 524288, 11 * MiB) + ",12582912-12582921,12583012-12583021");
}
