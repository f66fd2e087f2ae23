// Requests that still bring bytes, but too slowly, are given up; a URL whose answers fail is
// reported as the URL's failure, apart from failures of the caller's own callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferry/http/DownloadTestHelpers.h"
#include "ferry/http/Downloader.h"
#include "ferry/http/SlowRequestPolicy.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;
using download_testing::DeliveryLog;
using download_testing::PatternBytes;

namespace {

// A snapshot of one request and the text that must come back when it is judged.
struct VerdictCase {
    const char* label;
    // In order: bytes expected (0 when unknown), bytes received, seconds elapsed, and the speed
    // another request reached in bytes per second (0 when there is none).
    RequestPace pace;
    // Empty when the request may go on, otherwise the reason for giving it up.
    std::string verdict;
};

// The budget is 30 s plus the size at 8192 bytes/s: 81920 bytes add 10 s, so 39 s passes and 41 s
// does not. The comparison with another request is a second, separate rule. For 10485760 bytes the
// budget is 1310 s, so in those rows only that rule can strike. At 10000 bytes/s a request is
// given up against 1000000 but not against 150000, and 200000 bytes/s is fast enough to be kept
// even against 100000000.
TEST(SlowRequestVerdict, DefaultPolicy) {
    const std::vector<VerdictCase> cases = {
        {"within the budget of 30 s and 10 s for 80 KiB", {81920, 40000, 39.0, 0.0}, ""},
        {"past the budget",
         {81920, 40000, 41.0, 0.0},
         "40000 of 81920 bytes in 41.0 s (976 bytes/s), over the time budget of 40.0 s (30 s and 8192 bytes/s)"},
        // An open range is held to what arrived, so a trickle of unknown size is given up too.
        {"unknown size",
         {0, 8192, 31.5, 0.0},
         "8192 of 8192 bytes in 31.5 s (260 bytes/s), over the time budget of 31.0 s (30 s and 8192 bytes/s)"},
        {"a twentieth of another request",
         {10485760, 160000, 16.0, 1e6},
         "160000 of 10485760 bytes in 16.0 s (10000 bytes/s), far below the 1000000 bytes/s another request "
         "achieved"},
        {"far below, but not judged before 15 s", {10485760, 140000, 14.0, 1e6}, ""},
        {"far below, but above the ceiling", {10485760, 3200000, 16.0, 1e8}, ""},
        {"no other request to compare with", {10485760, 160000, 16.0, 0.0}, ""},
        {"slower, but not far below", {10485760, 160000, 16.0, 150000.0}, ""},
        {"nothing arrived yet", {4096, 0, 10.0, 1e6}, ""},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SlowRequestVerdict(SlowRequestPolicy(), c.pace), c.verdict);
    }
}

TEST(SlowRequestPolicy, NumbersFromTheEnvironment) {
    struct Case {
        const char* value;
        std::string error;
    };
    const SlowRequestPolicy saved = DefaultSlowRequestPolicy();
    for (const Case& c :
         std::vector<Case>{{"2.5", "<no error>"},
                           {"0", "FERRY_REQUEST_ALLOWANCE must be a positive number, not \"0\""},
                           {"-1", "FERRY_REQUEST_ALLOWANCE must be a positive number, not \"-1\""},
                           {"3s", "FERRY_REQUEST_ALLOWANCE must be a positive number, not \"3s\""},
                           {"", "FERRY_REQUEST_ALLOWANCE must be a positive number, not \"\""},
                           {"inf", "FERRY_REQUEST_ALLOWANCE must be a positive number, not \"inf\""},
                           // Out of a double's range either way: not read as infinity or 0.
                           {"1e999", "FERRY_REQUEST_ALLOWANCE must be a positive number, not \"1e999\""},
                           {"1e-999", "FERRY_REQUEST_ALLOWANCE must be a positive number, not \"1e-999\""},
                           {"nan", "FERRY_REQUEST_ALLOWANCE must be a positive number, not \"nan\""}}) {
        SCOPED_TRACE(c.value);
        setenv("FERRY_REQUEST_ALLOWANCE", c.value, 1);
        CapturingLogger quiet;
        EXPECT_EQ(ErrorOf([] { ApplySlowRequestEnvironment(); }), c.error);
        unsetenv("FERRY_REQUEST_ALLOWANCE");
        if (c.error == "<no error>") {
            EXPECT_EQ(DefaultSlowRequestPolicy().allowanceSeconds, 2.5);
            EXPECT_EQ(DefaultSlowRequestPolicy().leastBytesPerSecond, saved.leastBytesPerSecond);
        }
        SetDefaultSlowRequestPolicy(saved);
    }
}

class SlowSource : public ::testing::Test {
protected:
    // What this case's downloads learn about the servers.
    ServerRegistry servers;
    void SetUp() override {
        content = PatternBytes(20000);
        WriteFile(files / "f.bin", content);
        server.reset(new FaultServer(files.path()));
    }

    // How DownloadAll ended: "<no error>", "UrlFailed URL: message" or "ErrorException: message".
    std::string Outcome(Downloader& downloader) {
        // Handlers are tried in order, so with UrlFailed first an error that fits both is still
        // reported with its URL. An exception of another type passes through and fails the test.
        try {
            downloader.DownloadAll();
        } catch (const UrlFailed& failed) {
            return "UrlFailed " + failed.url + ": " + failed.what();
        } catch (const ErrorException& e) {
            return std::string("ErrorException: ") + e.what();
        }
        return "<no error>";
    }

    // Declared ahead of the server, so it is destroyed after it and the directory outlives the
    // server that reads from it.
    ScopedTempDir files;
    std::string content;
    std::unique_ptr<FaultServer> server;
    DeliveryLog log;
};

// 4,000 bytes at 2,000 bytes per second, above the low-speed limit: given up once past a budget
// of 1 s plus the bytes at 100 kB/s, taken when the budget allows 1 kB/s.
TEST_F(SlowSource, TrickleIsGivenUpPastItsTimeBudget) {
    const std::string url = server->Url("trickle-2000", "f.bin");
    SlowRequestPolicy policy;
    policy.allowanceSeconds = 1.0;
    for (double least : {100000.0, 1000.0}) {
        SCOPED_TRACE(least);
        policy.leastBytesPerSecond = least;
        CapturingLogger quiet;
        DeliveryLog delivered;
        Downloader downloader(servers);
        downloader.SetSlowRequestPolicy(policy);
        downloader.EnqueueDownload(DownloadSource(url, 0, 4000), delivered.Record("f"));
        const std::string outcome = Outcome(downloader);
        if (least > 1000.0) {
            const std::string expected = "UrlFailed " + url + ": Gave up a request for URL " + url + " as too slow: ";
            EXPECT_EQ(outcome.compare(0, expected.size(), expected), 0) << outcome;
            EXPECT_NE(outcome.find(" of 4000 bytes in 1."), std::string::npos) << outcome;
            EXPECT_NE(outcome.find("over the time budget of 1.0 s (1 s and 100000 bytes/s)"), std::string::npos)
                << outcome;
            EXPECT_TRUE(delivered.deliveries.empty());
        } else {
            EXPECT_EQ(outcome, "<no error>");
            EXPECT_EQ(delivered.Of("f"), content.substr(0, 4000));
        }
    }
}

// After a fast request, one that brings a small fraction of its speed is given up once judged,
// long before its time budget.
TEST_F(SlowSource, RequestFarBelowAnotherIsGivenUp) {
    const std::string fast = server->Url("ok", "f.bin"), slow = server->Url("trickle-4000", "f.bin");
    SlowRequestPolicy policy;
    policy.allowanceSeconds = 100.0;
    policy.judgeAfterSeconds = 1.0;
    CapturingLogger quiet;
    Downloader downloader(servers);
    downloader.SetSlowRequestPolicy(policy);
    downloader.EnqueueDownload(DownloadSource(fast, 0, 20000), log.Record("fast"));
    downloader.EnqueueDownload(DownloadSource(slow, 0, 20000), log.Record("slow"));
    const std::string outcome = Outcome(downloader);
    const std::string expected = "UrlFailed " + slow + ": Gave up a request for URL " + slow + " as too slow: ";
    EXPECT_EQ(outcome.compare(0, expected.size(), expected), 0) << outcome;
    EXPECT_NE(outcome.find("bytes/s another request achieved"), std::string::npos) << outcome;
    EXPECT_EQ(log.Keys(), std::vector<std::string>{"fast"});
}

// Only the URL's own failures are UrlFailed: an error of the data callback is the caller's.
TEST_F(SlowSource, FailuresOfTheCallerAreNotTheUrls) {
    struct Case {
        const char* label;
        const char* mode;
        bool callbackFails;
        std::string outcome;  // "{url}" stands for the URL
    };
    const std::vector<Case> cases = {
        {"not found", "status404", false, "UrlFailed {url}: Not found result for URL {url}"},
        {"cut short", "truncate", false,
         "UrlFailed {url}: Missing end chunk 50..100 (50 bytes) after downloading URL {url}"},
        {"data callback fails", "ok", true, "ErrorException: Failed to write file out.bin (disk full)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string url = server->Url(c.mode, "f.bin");
        CapturingLogger quiet;
        Downloader downloader(servers);
        downloader.EnqueueDownload(DownloadSource(url, 0, 100), [&](const void*, uint32_t) {
            if (c.callbackFails)
                g_logger->errorf("Failed to write file out.bin (disk full)");
        });
        std::string expected = c.outcome;
        for (size_t at; (at = expected.find("{url}")) != std::string::npos;) expected.replace(at, 5, url);
        EXPECT_EQ(Outcome(downloader), expected);
    }
}

}  // namespace
