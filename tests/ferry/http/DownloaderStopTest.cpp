// Downloads are handed over as soon as their last byte arrived, so that a stop in the middle of
// an answer keeps every file that came whole before it.
#include <gtest/gtest.h>

#include "ferry/http/DownloadTestHelpers.h"
#include "ferry/http/Downloader.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;
using download_testing::DeliveryLog;
using download_testing::PatternBytes;

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

class DownloadStop : public ::testing::Test {
protected:
    // What this case's downloads learn about the servers.
    ServerRegistry servers;
    void SetUp() override {
        content = PatternBytes(200000);
        WriteFile(files / "f.bin", content);
        server.reset(new FaultServer(files.path()));
    }

    void Enqueue(Downloader& downloader, const std::string& url, const Ranges& ranges) {
        for (size_t i = 0; i < ranges.size(); i++)
            downloader.EnqueueDownload(DownloadSource(url, ranges[i].first, ranges[i].second),
                                       log.Record(std::to_string(i)));
    }

    // How DownloadAll ended: "<no error>", "UrlFailed: message" or "ErrorException: message".
    static std::string Outcome(Downloader& downloader) {
        try {
            downloader.DownloadAll();
        } catch (const UrlFailed& failed) {
            return std::string("UrlFailed: ") + failed.what();
        } catch (const ErrorException& e) {
            return std::string("ErrorException: ") + e.what();
        }
        return "<no error>";
    }

    void ExpectDelivered(const Ranges& ranges, const std::vector<std::string>& keys) {
        EXPECT_EQ(log.Keys(), keys);
        for (const std::string& key : keys) {
            const auto& range = ranges[std::stoul(key)];
            EXPECT_TRUE(log.Of(key) == content.substr(range.first, range.second - range.first)) << "download " << key;
        }
    }

    ScopedTempDir files;
    std::string content;
    std::unique_ptr<FaultServer> server;
    DeliveryLog log;
};

}  // namespace

// One multi-range request whose answer breaks off after the second part: the first two files
// are kept, in either error mode; the third never reaches its callback.
TEST_F(DownloadStop, AnswerCutShortKeepsTheFilesBeforeTheCut) {
    const Ranges ranges = {{0, 1000}, {3000, 4000}, {8000, 9000}};
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "throwing");
        log = DeliveryLog();
        // The parts' framing is about a hundred bytes each: the cut falls inside the third part.
        const std::string url = server->Url("cutoff-2500", "f.bin");
        CapturingLogger quiet;
        Downloader downloader(servers);
        downloader.SetErrorMode(silent);
        Enqueue(downloader, url, ranges);
        const std::string outcome = Outcome(downloader);
        if (silent)
            EXPECT_EQ(outcome, "<no error>");
        else
            EXPECT_EQ(outcome.rfind("UrlFailed: Unexpected CURL error ", 0), 0u) << outcome;
        ExpectDelivered(ranges, {"0", "1"});
        server.reset(new FaultServer(files.path()));  // a fresh byte budget
    }
}

// Cancel while a slow answer arrives: the file at its start was handed over long before the
// answer would have ended, and is kept; the rest never reaches its callback.
TEST_F(DownloadStop, CancelKeepsTheFilesThatArrivedWhole) {
    const Ranges ranges = {{0, 1000}, {10000, 150000}};
    const std::string url = server->Url("trickle-20000", "f.bin");
    CapturingLogger quiet;
    Downloader downloader(servers);
    Enqueue(downloader, url, ranges);
    downloader.SetProgressCallback([&](double, const char*) { return log.deliveries.empty() ? 0 : 1; });
    EXPECT_EQ(Outcome(downloader), "ErrorException: Interrupted by user");
    ExpectDelivered(ranges, {"0"});
}

// A download whose bytes complete before those of the one ahead of it waits for it, so that the
// callbacks keep their order; after a stop it is handed over all the same.
TEST_F(DownloadStop, CompleteFilesBehindAnUnfinishedOneAreKeptAfterTheStop) {
    // Two requests in flight: the first carries 10 MiB of the big file and is slow, the second
    // the big file's rest and the small one behind it.
    const uint32_t MiB = 1048576;
    const Ranges ranges = {{0, 10 * MiB + 100}, {10 * MiB + 200, 10 * MiB + 300}};
    content = PatternBytes(11 * MiB);
    WriteFile(files / "big.bin", content);
    const std::string url = server->Url("trickle-1000000", "big.bin");
    // Until an answer for a file came back, its requests go one at a time.
    servers.MarkFetched(url);
    CapturingLogger quiet;
    Downloader downloader(servers);
    Enqueue(downloader, url, ranges);
    // About 300 KB into the 10 MiB: the second answer, a few hundred bytes, is long complete.
    downloader.SetProgressCallback([](double fraction, const char*) { return fraction > 0.03 ? 1 : 0; });
    EXPECT_EQ(Outcome(downloader), "ErrorException: Interrupted by user");
    ExpectDelivered(ranges, {"1"});
}

// Cancel while the server holds its answer before the first byte of the body: heard at once,
// not once the request is given up as too slow.
TEST_F(DownloadStop, CancelIsHeardWhileNoByteOfTheBodyHasCome) {
    const Ranges ranges = {{0, 1000}, {3000, 4000}};
    const std::string url = server->Url("holdafter-0", "f.bin");
    CapturingLogger quiet;
    Downloader downloader(servers);
    Enqueue(downloader, url, ranges);
    downloader.SetProgressCallback([&](double, const char*) { return server->Holding() ? 1 : 0; });
    EXPECT_EQ(Outcome(downloader), "ErrorException: Interrupted by user");
    ExpectDelivered(ranges, {});
    server->Release();
}
