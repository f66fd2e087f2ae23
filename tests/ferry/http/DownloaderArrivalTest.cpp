// What a download's arrival callback sees, whatever way its server answers: exactly the bytes
// handed over afterwards, in order, each once.
#include <gtest/gtest.h>

#include <map>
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

class ArrivalPerServer : public ::testing::TestWithParam<ServerSetup> {
protected:
    // What this case's downloads learn about the server.
    ServerRegistry servers;
};

TEST_P(ArrivalPerServer, SeesWhatIsHandedOverInOrder) {
    ScopedTempDir files;
    // One download split over three requests, one inside it (its bytes come before the ones
    // ahead of them in the split one), and scattered small ones.
    const std::string content = PatternBytes(23u << 20);
    WriteFile(files / "f.bin", content);
    RunningSetup server(GetParam(), files.path());
    const std::string url = server.Url("f.bin");
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
        {0, 22u << 20}, {100, 5000}, {(22u << 20) + 10, (22u << 20) + 9000}, {(22u << 20) + 20000, 23u << 20}};
    std::map<size_t, std::string> arrived, delivered;
    Downloader downloader(servers);
    for (size_t i = 0; i < ranges.size(); i++)
        downloader.EnqueueBufferDownload(
            DownloadSource(url, ranges[i].first, ranges[i].second),
            [&, i](std::vector<uint8_t>&& bytes) {
                delivered[i].assign(bytes.begin(), bytes.end());
                EXPECT_EQ(arrived[i].size(), bytes.size()) << "download " << i << " arrived after its hand-over";
            },
            [&, i](const uint8_t* bytes, size_t length) {
                EXPECT_EQ(delivered.count(i), 0u) << "download " << i << " arrived after its hand-over";
                arrived[i].append(reinterpret_cast<const char*>(bytes), length);
            });
    downloader.DownloadAll();
    ASSERT_EQ(delivered.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); i++) {
        const std::string expected = content.substr(ranges[i].first, ranges[i].second - ranges[i].first);
        EXPECT_TRUE(delivered[i] == expected) << "download " << i;
        EXPECT_TRUE(arrived[i] == expected) << "download " << i;
    }
}

// The hand-over end callback runs after every run of hand-overs, and never without one: a caller
// that gathers what it is handed passes it on from there, and loses nothing that way.
TEST_P(ArrivalPerServer, HandOverEndFollowsTheDownloadsHandedOverTogether) {
    ScopedTempDir files;
    const std::string content = PatternBytes(4u << 20);
    WriteFile(files / "f.bin", content);
    RunningSetup server(GetParam(), files.path());
    const std::string url = server.Url("f.bin");
    int delivered = 0, sinceEnd = 0, ends = 0;
    Downloader downloader(servers);
    constexpr int SMALL = 600;
    for (int i = 0; i < SMALL; i++)
        downloader.EnqueueBufferDownload(DownloadSource(url, uint32_t(i) * 2000, uint32_t(i) * 2000 + 1500),
                                         [&](std::vector<uint8_t>&&) { delivered++, sinceEnd++; });
    downloader.EnqueueBufferDownload(DownloadSource(url, 2u << 20, 4u << 20),
                                     [&](std::vector<uint8_t>&&) { delivered++, sinceEnd++; });
    downloader.SetHandOverEndCallback([&] {
        EXPECT_GT(sinceEnd, 0) << "an end without a hand-over before it";
        sinceEnd = 0;
        ends++;
    });
    downloader.DownloadAll();
    EXPECT_EQ(delivered, SMALL + 1);
    EXPECT_EQ(sinceEnd, 0) << "hand-overs without an end after them";
    EXPECT_GT(ends, 0);
}

// Multi-range answers (nginx), parts merged and started without a line end (lighttpd), and a
// whole-file stream for a server that ignores Range (python).
INSTANTIATE_TEST_SUITE_P(Servers, ArrivalPerServer,
                         ::testing::Values(ServerSetup::Nginx, ServerSetup::Lighttpd, ServerSetup::PythonHttpServer),
                         [](const ::testing::TestParamInfo<ServerSetup>& row) { return SetupTestName(row.param); });

}  // namespace
