// Streamed downloads: a whole file handed over in pieces as it arrives, never held whole, and
// refused at the downloader's limit whatever its server sends or announces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferry/http/DownloadTestHelpers.h"
#include "ferry/http/Downloader.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;
using download_testing::PatternBytes;

namespace {

// What a streamed download handed over.
struct Received {
    std::string bytes;
    int pieces = 0;
    int done = 0;
};

class StreamedDownload : public ::testing::Test {
protected:
    void SetUp() override {
        content = PatternBytes(3 << 20);
        WriteFile(files / "f.bin", content);
        server.reset(new FaultServer(files.path()));
    }

    std::string Run(Downloader& downloader, const std::string& url, Received& received) {
        downloader.EnqueueStreamedDownload(
            DownloadSource(url),
            [&received](const void* data, uint32_t size) {
                // No piece comes after the download was declared done.
                EXPECT_EQ(received.done, 0);
                received.bytes.append(static_cast<const char*>(data), size);
                received.pieces++;
            },
            [&received] { received.done++; });
        return ErrorOf([&] { downloader.DownloadAll(); });
    }

    ServerRegistry servers;
    ScopedTempDir files;
    std::string content;
    std::unique_ptr<FaultServer> server;
};

}  // namespace

TEST_F(StreamedDownload, WholeFileArrivesInPiecesOrRefusedAtTheLimit) {
    struct Case {
        const char* mode;
        // "{url}" for the URL and a final "*" for any rest; "<no error>": the file arrived whole.
        std::string error;
    };
    const std::string overLimit = "Response from URL {url} exceeds 4194304 bytes, more than the request can use";
    const Case cases[] = {
        {"ok", "<no error>"},
        {"norange", "<no error>"},
        {"lower", "<no error>"},
        {"redirect", "<no error>"},
        // Bytes beyond the file without end, with a range or as a 200 without a length.
        {"endless", overLimit},
        {"endless200", overLimit},
        {"status404", "Not found result for URL {url}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CapturingLogger quiet;
        const std::string url = server->Url(c.mode, "f.bin");
        Downloader downloader(servers);
        downloader.SetOpenRangeLimit(4 << 20);
        Received received;
        std::string expected = c.error;
        for (size_t at; (at = expected.find("{url}")) != std::string::npos;) expected.replace(at, 5, url);
        EXPECT_EQ(Run(downloader, url, received), expected);
        if (c.error == "<no error>") {
            EXPECT_TRUE(received.bytes == content) << received.bytes.size();
            EXPECT_GT(received.pieces, 1);
            EXPECT_EQ(received.done, 1);
        } else {
            EXPECT_EQ(received.done, 0);
        }
    }
}

// A server that announces a billion bytes and trickles is given the time of the limit at the
// least speed, not of what it announces.
TEST_F(StreamedDownload, TimeBudgetComesFromTheLimitNotTheAnnouncedSize) {
    WriteFile(files / "small.bin", content.substr(0, 20000));
    const std::string url = server->Url("huge200", "small.bin");
    CapturingLogger quiet;
    Downloader downloader(servers);
    downloader.SetOpenRangeLimit(65536);
    SlowRequestPolicy policy;
    policy.allowanceSeconds = 1;
    policy.leastBytesPerSecond = 100000;
    downloader.SetSlowRequestPolicy(policy);
    Received received;
    const std::string error = Run(downloader, url, received);
    EXPECT_EQ(error.rfind("Gave up a request for URL " + url + " as too slow: ", 0), 0u) << error;
    // The limit at the least speed: 1.7 s, where 10^9 bytes would give hours.
    EXPECT_NE(error.find(" of 65536 bytes in "), std::string::npos) << error;
    EXPECT_EQ(received.done, 0);
}

// A piece the caller cannot take (a full disk, say) is the caller's failure, not the URL's.
TEST_F(StreamedDownload, AFailingPieceStopsTheDownloadAsTheCallersError) {
    Downloader downloader(servers);
    int pieces = 0, done = 0;
    downloader.EnqueueStreamedDownload(
        DownloadSource(server->Url("ok", "f.bin")),
        [&pieces](const void*, uint32_t) {
            if (++pieces == 2)
                throw ErrorException("No space left on device", lcFailure);
        },
        [&done] { done++; });
    bool urlFailed = false;
    std::string error;
    try {
        downloader.DownloadAll();
    } catch (const UrlFailed& e) {
        urlFailed = true;
        error = e.what();
    } catch (const ErrorException& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "No space left on device");
    EXPECT_FALSE(urlFailed);
    EXPECT_EQ(pieces, 2);
    EXPECT_EQ(done, 0);
}
