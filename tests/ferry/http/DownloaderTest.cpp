// The downloader against real servers: nginx for correct answers, lighttpd for its own way of
// answering multi-range requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "ferry/http/DownloadTestHelpers.h"
#include "ferry/http/DownloaderInternal.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;
using download_testing::DeliveryLog;
using download_testing::PatternBytes;

namespace {

// Keeps the order of the server's records. Requests in flight together may be recorded in either
// order, so tests with such requests sort the result before comparing.
std::vector<std::string> RangesOf(const std::vector<HttpRequestRecord>& requests) {
    std::vector<std::string> ranges;
    for (const HttpRequestRecord& r : requests) ranges.push_back(r.range);
    return ranges;
}

class NginxDownload : public ::testing::Test {
protected:
    // What this case's downloads learn about the servers.
    ServerRegistry servers;
    void SetUp() override {
        content = PatternBytes(200000);
        WriteFile(files / "data.bin", content);
        nginx.reset(new NginxServer(files.path()));
        url = nginx->Url("data.bin");
    }

    // The bytes of the half-open range [begin, end), so Slice(100, 200) has 100 bytes. The end
    // must not lie before the begin: the unsigned difference would wrap and substr would return
    // everything up to the end of the file.
    std::string Slice(uint32_t begin, uint32_t end) const { return content.substr(begin, end - begin); }

    // Members are destroyed in reverse order, so the server goes before the directory it serves;
    // keep the directory declared first.
    ScopedTempDir files;
    std::string content;
    std::unique_ptr<NginxServer> nginx;
    std::string url;
    DeliveryLog log;
};

}  // namespace

// One table row: downloads of data.bin (in enqueue order), whether multipart is blocked, and the
// Range headers nginx must see. Every download must arrive byte-exact.
struct RangeCase {
    const char* name;
    // Half-open pairs of begin and end; OPEN_RANGE_END as the end asks for everything up to the
    // end of the file.
    std::vector<std::pair<uint32_t, uint32_t>> downloads;
    bool blockMultipart;
    // Written as in HTTP, where the last byte is included: the download {100, 200} shows up as
    // 100-199. The list is compared in order and must be complete.
    std::vector<std::string> expectedRanges;
};

// Test listings show the row's name, not its bytes.
[[maybe_unused]] static void PrintTo(const RangeCase& row, std::ostream* out) {
    *out << row.name;
}

class NginxRanges : public NginxDownload, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(NginxRanges, DeliversExactBytesWithExpectedRequests) {
    const RangeCase& c = GetParam();
    Downloader downloader(servers);
    downloader.SetMultipartBlocked(c.blockMultipart);
    for (size_t i = 0; i < c.downloads.size(); i++)
        downloader.EnqueueDownload(DownloadSource(url, c.downloads[i].first, c.downloads[i].second),
                                   log.Record(std::to_string(i)));
    downloader.DownloadAll();

    ASSERT_EQ(log.deliveries.size(), c.downloads.size());
    for (size_t i = 0; i < c.downloads.size(); i++) {
        uint32_t end = std::min<uint32_t>(c.downloads[i].second, uint32_t(content.size()));
        EXPECT_EQ(log.Of(std::to_string(i)), Slice(c.downloads[i].first, end)) << "download " << i;
    }
    EXPECT_EQ(RangesOf(nginx->Requests(c.expectedRanges.size())), c.expectedRanges);
}

// Ranges that touch or overlap become one range in the header, even with multipart blocked, and
// each download still gets its own slice of it. Ranges with a gap stay separate and are listed by
// ascending offset, sharing one request unless multipart is blocked.
INSTANTIATE_TEST_SUITE_P(
    Cases, NginxRanges,
    ::testing::Values(
        RangeCase{"Single", {{100, 200}}, false, {"bytes=100-199"}},
        RangeCase{"TouchingMerge", {{100, 200}, {0, 100}}, false, {"bytes=0-199"}},
        RangeCase{"OverlappingMerge", {{0, 150}, {100, 300}}, false, {"bytes=0-299"}},
        RangeCase{"ThreeSeparated", {{5000, 5010}, {10, 20}, {1000, 1100}}, false, {"bytes=10-19,1000-1099,5000-5009"}},
        RangeCase{"ThreeSeparatedBlocked",
                  {{5000, 5010}, {10, 20}, {1000, 1100}},
                  true,
                  {"bytes=10-19", "bytes=1000-1099", "bytes=5000-5009"}},
        RangeCase{"TouchingStaysOneSegmentWhenBlocked", {{0, 100}, {100, 200}}, true, {"bytes=0-199"}},
        RangeCase{"WholeFile", {{0, OPEN_RANGE_END}}, false, {"bytes=0-"}},
        RangeCase{"OpenTail", {{199000, OPEN_RANGE_END}}, false, {"bytes=199000-"}},
        // An open range never shares a request: it waits for one of its own.
        RangeCase{"OpenRangeAfterOthers", {{150000, OPEN_RANGE_END}, {0, 10}}, false, {"bytes=0-9", "bytes=150000-"}}),
    [](const ::testing::TestParamInfo<RangeCase>& row) { return std::string(row.param.name); });

TEST_F(NginxDownload, TwentySegmentsPerRequestAtTheFastestProfile) {
    Downloader downloader(servers);
    for (int i = 0; i < 25; i++)
        downloader.EnqueueDownload(DownloadSource(url, i * 1000, i * 1000 + 10), log.Record("x"));
    downloader.DownloadAll();
    ASSERT_EQ(log.deliveries.size(), 25u);
    for (int i = 0; i < 25; i++) EXPECT_EQ(log.deliveries[i].bytes, Slice(i * 1000, i * 1000 + 10));
    auto requests = nginx->Requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(std::count(requests[0].range.begin(), requests[0].range.end(), ','), 19);
    EXPECT_EQ(requests[1].range, "bytes=20000-20009,21000-21009,22000-22009,23000-23009,24000-24009");
}

TEST_F(NginxDownload, ManyUrlsDeliveredByUrlThenOffset) {
    std::vector<std::string> names = {"c.bin", "a.bin", "b.bin"};
    for (const std::string& name : names) WriteFile(files / name, name + content);
    Downloader downloader(servers);
    // Enqueued out of order on purpose: delivery follows the URL string, then the begin offset.
    downloader.EnqueueDownload(DownloadSource(nginx->Url("c.bin"), 50, 60), log.Record("c50"));
    downloader.EnqueueDownload(DownloadSource(nginx->Url("b.bin"), 0, 5), log.Record("b0"));
    downloader.EnqueueDownload(DownloadSource(nginx->Url("a.bin"), 3000, 3010), log.Record("a3000"));
    downloader.EnqueueDownload(DownloadSource(nginx->Url("c.bin"), 0, 5), log.Record("c0"));
    downloader.EnqueueDownload(DownloadSource(nginx->Url("a.bin"), 0, 5), log.Record("a0"));
    downloader.DownloadAll();
    EXPECT_EQ(log.Keys(), (std::vector<std::string>{"a0", "a3000", "b0", "c0", "c50"}));
    EXPECT_EQ(log.Of("a3000"), ("a.bin" + content).substr(3000, 10));
    EXPECT_EQ(log.Of("c50"), ("c.bin" + content).substr(50, 10));
    EXPECT_EQ(nginx->Requests(3).size(), 3u);
}

TEST_F(NginxDownload, ByteLimitSplitsBatchesAndLargeDownloads) {
    // 25 MiB in one download: requests of 10, 10 and 5 MiB, one delivery after the third.
    std::string big = PatternBytes(26214400 + 3000000);
    WriteFile(files / "big.bin", big);
    Downloader downloader(servers);
    std::string bigUrl = nginx->Url("big.bin");
    downloader.EnqueueDownload(DownloadSource(bigUrl, 0, 26214400), log.Record("big"));
    // Then two 1 MiB downloads that both fit into the next request, and one that does not.
    downloader.EnqueueDownload(DownloadSource(bigUrl, 26300000, 27348576), log.Record("m1"));
    downloader.EnqueueDownload(DownloadSource(bigUrl, 27400000, 28448576), log.Record("m2"));
    downloader.EnqueueDownload(DownloadSource(bigUrl, 26214400, 26214500), log.Record("touching"));
    // Inside the big one: it waits for the big one's last request, whose rest begins after it.
    downloader.EnqueueDownload(DownloadSource(bigUrl, 100, 200), log.Record("inner"));
    downloader.DownloadAll();

    ASSERT_EQ(log.Keys(), (std::vector<std::string>{"big", "inner", "touching", "m1", "m2"}));
    EXPECT_EQ(log.deliveries[0].bytes.size(), 26214400u);
    EXPECT_TRUE(log.Of("big") == big.substr(0, 26214400));
    EXPECT_EQ(log.Of("inner"), big.substr(100, 100));
    EXPECT_TRUE(log.Of("m2") == big.substr(27400000, 1048576));
    // Two requests are in flight at once, so nginx may log them in either order.
    std::vector<std::string> ranges = RangesOf(nginx->Requests(4));
    std::vector<std::string> expected{"bytes=0-10485759", "bytes=10485760-20971519",
                                      "bytes=100-199,20971520-26214499,26300000-27348575,27400000-28448575"};
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranges, expected);
}

TEST_F(NginxDownload, TotalBytesAndProgressReports) {
    std::vector<std::pair<double, std::string>> reports;
    Downloader downloader(servers);
    downloader.SetProgressCallback([&](double value, const char* message) {
        reports.emplace_back(value, message);
        return 0;
    });
    downloader.EnqueueDownload(DownloadSource(url, 0, 1000), log.Record("a"));
    downloader.EnqueueDownload(DownloadSource(url, 0, 1000), log.Record("b"));  // same range twice
    downloader.DownloadAll();
    EXPECT_EQ(log.Of("a"), Slice(0, 1000));
    EXPECT_EQ(log.Of("b"), Slice(0, 1000));
    EXPECT_EQ(downloader.TotalBytesDownloaded(), 1000u);

    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), std::make_pair(0.0, std::string("Downloading started")));
    EXPECT_EQ(reports.back(), std::make_pair(1.0, std::string("Downloading finished")));
    double last = 0;
    for (size_t i = 1; i + 1 < reports.size(); i++) {
        EXPECT_EQ(reports[i].second, "Downloading \"" + url + "\"...");
        EXPECT_GE(reports[i].first, last);
        last = reports[i].first;
    }
    EXPECT_DOUBLE_EQ(reports[reports.size() - 2].first, 1.0);
}

// The progress message holds 255 characters at most; a long URL loses its head, keeping the file name.
TEST_F(NginxDownload, ProgressMessageOfALongUrl) {
    const std::string name = std::string(220, 'n') + ".bin";
    WriteFile(files / name, "0123456789");
    const std::string longUrl = nginx->Url(name);
    std::vector<std::string> messages;
    Downloader downloader(servers);
    downloader.SetProgressCallback([&](double, const char* message) {
        messages.push_back(message);
        return 0;
    });
    downloader.EnqueueDownload(DownloadSource(longUrl, 0, 10), log.Record("a"));
    downloader.DownloadAll();
    EXPECT_EQ(log.Of("a"), "0123456789");
    ASSERT_GE(messages.size(), 3u);
    const std::string& during = messages[1];
    EXPECT_EQ(during.size(), 255u);
    EXPECT_EQ(during.rfind("Downloading \"...", 0), 0u) << during;
    EXPECT_EQ(during.substr(during.size() - name.size() - 4), name + "\"...");
}

// nginx redirects a directory to its name with a slash; the index then answers the range.
TEST_F(NginxDownload, RedirectIsFollowedAndLogged) {
    mkdir((files / "dir").c_str(), 0755);
    WriteFile(files / "dir/index.html", "xyz");
    CapturingLogger capture;
    Downloader downloader(servers);
    downloader.EnqueueDownload(DownloadSource(nginx->Url("dir"), 0, 2), log.Record("a"));
    downloader.DownloadAll();
    EXPECT_EQ(log.Of("a"), "xy");
    EXPECT_TRUE(capture.Contains("URL " + nginx->Url("dir") + " redirected to " + nginx->Url("dir/")));
}

TEST_F(NginxDownload, UserAgentAndCurlCommandLine) {
    CapturingLogger capture;
    Downloader downloader(servers);
    downloader.SetUserAgent("glr_installer/1.10");
    downloader.EnqueueDownload(DownloadSource(url, 100, 200), log.Record("a"));
    downloader.EnqueueDownload(DownloadSource(url, 300, 400), log.Record("b"));
    downloader.SetMultipartBlocked(true);
    downloader.DownloadAll();
    EXPECT_TRUE(capture.Contains("[curl-cmd] curl " + url +
                                 " -r 100-199 -Y 1000 -y 10 --connect-timeout 10 -A glr_installer/1.10 -o out0.bin"));
    EXPECT_TRUE(capture.Contains("-r 300-399 -Y 1000 -y 10 --connect-timeout 10 -A glr_installer/1.10 -o out1.bin"));
    auto requests = nginx->Requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].userAgent, "glr_installer/1.10");
}

// The logged command line, run with the curl tool, must fetch what the downloader received: the
// same bytes for one range, the same parts for several (nginx numbers its boundaries per answer).
struct ReplayCase {
    const char* name;
    // List the ranges in ascending order with wide gaps between them: the test expects part i of
    // the answer to be download i. An open end works only in a row with one range, because parts
    // are compared with their exact offsets.
    std::vector<std::pair<uint32_t, uint32_t>> downloads;
};

// Test listings show the row's name, not its bytes.
[[maybe_unused]] static void PrintTo(const ReplayCase& row, std::ostream* out) {
    *out << row.name;
}

class NginxCurlReplay : public NginxDownload, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(NginxCurlReplay, LoggedCommandFetchesTheSameBytes) {
    const ReplayCase& c = GetParam();
    CapturingLogger capture;
    Downloader downloader(servers);
    downloader.SetUserAgent("glr_installer/1.10");
    for (size_t i = 0; i < c.downloads.size(); i++)
        downloader.EnqueueDownload(DownloadSource(url, c.downloads[i].first, c.downloads[i].second),
                                   log.Record(std::to_string(i)));
    downloader.DownloadAll();
    ASSERT_EQ(log.deliveries.size(), c.downloads.size());

    std::string command;
    for (const CapturingLogger::Line& line : capture.lines)
        if (line.text.rfind("[curl-cmd] ", 0) == 0)
            command = line.text.substr(strlen("[curl-cmd] "));
    ASSERT_FALSE(command.empty());
    ScopedTempDir workDir;
    int exitCode = -1;
    RunCommand("cd " + ShellQuote(workDir.path()) + " && " + command + " 2>/dev/null", &exitCode);
    ASSERT_EQ(exitCode, 0) << command;
    const std::string body = ReadFile(workDir / "out0.bin");
    EXPECT_EQ(body.size(), downloader.TotalBytesDownloaded());

    if (c.downloads.size() == 1) {
        EXPECT_TRUE(body == log.Of("0"));
    } else {
        // The body opens with CR LF and its delimiter line, which names the boundary.
        ASSERT_EQ(body.compare(0, 4, "\r\n--"), 0);
        std::vector<Part> parts;
        BreakMultipartResponse(body.substr(0, body.find("\r\n", 2)), std::vector<uint8_t>(body.begin(), body.end()),
                               parts);
        ASSERT_EQ(parts.size(), c.downloads.size());
        for (size_t i = 0; i < parts.size(); i++) {
            EXPECT_EQ(parts[i].range, c.downloads[i]);
            EXPECT_EQ(std::string(parts[i].data.begin(), parts[i].data.end()), log.Of(std::to_string(i)));
        }
    }
    EXPECT_EQ(nginx->Requests(2).back().userAgent, "glr_installer/1.10");
}

INSTANTIATE_TEST_SUITE_P(Cases, NginxCurlReplay,
                         ::testing::Values(ReplayCase{"SingleRange", {{100, 5000}}},
                                           ReplayCase{"WholeFile", {{0, OPEN_RANGE_END}}},
                                           ReplayCase{"ThreeRanges", {{10, 20}, {1000, 1100}, {150000, 199999}}}),
                         [](const ::testing::TestParamInfo<ReplayCase>& row) { return std::string(row.param.name); });

TEST_F(NginxDownload, NoUserAgentUnlessSet) {
    Downloader downloader(servers);
    downloader.SetUserAgent("temporary");
    downloader.SetUserAgent(nullptr);
    downloader.EnqueueDownload(DownloadSource(url, 0, 10), log.Record("a"));
    downloader.DownloadAll();
    auto requests = nginx->Requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].userAgent, "-");
}

// A stop request ends the transfer in flight; in silent mode it ends only that URL's work.
TEST_F(NginxDownload, ProgressCallbackStopsTheTransfer) {
    WriteFile(files / "a_big.bin", PatternBytes(8 << 20));
    const std::string bigUrl = nginx->Url("a_big.bin");
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "loud");
        DeliveryLog deliveries;
        Downloader downloader(servers);
        downloader.SetErrorMode(silent);
        int bigReports = 0;
        // The first report names the request before it is sent, the second comes from inside
        // the transfer (later ones only every few hundredths of a second).
        downloader.SetProgressCallback([&](double, const char* message) {
            return std::string(message).find(bigUrl) != std::string::npos && ++bigReports > 1 ? 1 : 0;
        });
        downloader.EnqueueDownload(DownloadSource(bigUrl, 0, 8 << 20), deliveries.Record("big"));
        downloader.EnqueueDownload(DownloadSource(url, 0, 10), deliveries.Record("small"));
        if (silent) {
            downloader.DownloadAll();
            EXPECT_EQ(deliveries.Keys(), std::vector<std::string>{"small"});
            continue;
        }
        try {
            downloader.DownloadAll();
            ADD_FAILURE() << "no error";
        } catch (const ErrorException& e) {
            EXPECT_STREQ(e.what(), "Interrupted by user");
            EXPECT_EQ(e.code, lcUserInterrupt);
        }
        EXPECT_TRUE(deliveries.deliveries.empty());
    }
}

TEST_F(NginxDownload, NotFoundStopsEverythingUnlessSilent) {
    std::string missing = nginx->Url("a_missing.bin");
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "loud");
        DeliveryLog deliveries;
        CapturingLogger capture;
        Downloader downloader(servers);
        downloader.SetErrorMode(silent);
        downloader.EnqueueDownload(DownloadSource(missing, 0, 10), deliveries.Record("missing"));
        downloader.EnqueueDownload(DownloadSource(url, 0, 10), deliveries.Record("present"));
        std::string error = ErrorOf([&] { downloader.DownloadAll(); });
        // nginx's error page names no range, so the body callback refused it.
        EXPECT_TRUE(capture.Contains("[curl-res] ret:23 http:404"));
        if (silent) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(deliveries.Keys(), std::vector<std::string>{"present"});
        } else {
            EXPECT_EQ(error, "Not found result for URL " + missing);
            EXPECT_TRUE(deliveries.deliveries.empty());
        }
    }
}

TEST_F(NginxDownload, RangePastTheEndOfTheFile) {
    Downloader downloader(servers);
    downloader.EnqueueDownload(DownloadSource(url, 199990, 200010), log.Record("a"));
    EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }),
              "Missing end chunk 200000..200010 (10 bytes) after downloading URL " + url);
}

TEST(Downloader, ConnectionRefused) {
    // A port that nobody listens on: nginx is stopped before the download starts.
    ScopedTempDir files;
    std::string url;
    {
        NginxServer gone(files.path());
        url = gone.Url("x.bin");
    }
    ServerRegistry servers;
    Downloader downloader(servers);
    downloader.EnqueueDownload(DownloadSource(url, 0, 10), [](const void*, uint32_t) {});
    EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }).rfind("Unexpected CURL error 7 on URL " + url + ": ", 0), 0u);
}

TEST(Downloader, EmptyQueueSendsNothing) {
    std::vector<std::string> messages;
    ServerRegistry servers;
    Downloader downloader(servers);
    downloader.SetProgressCallback([&](double, const char* message) {
        messages.push_back(message);
        return 0;
    });
    downloader.DownloadAll();
    EXPECT_EQ(messages, (std::vector<std::string>{"Downloading started", "Downloading finished"}));
    EXPECT_EQ(downloader.TotalBytesDownloaded(), 0u);
}

TEST(Downloader, EmptyRangeRefused) {
    ServerRegistry servers;
    Downloader downloader(servers);
    EXPECT_EQ(ErrorOf([&] { downloader.EnqueueDownload(DownloadSource("http://127.0.0.1:1/x", 5, 5), nullptr); }),
              "Empty byte range 5..5 for URL http://127.0.0.1:1/x");
    EXPECT_EQ(ErrorOf([&] { downloader.EnqueueDownload(DownloadSource("http://127.0.0.1:1/x", 9, 2), nullptr); }),
              "Empty byte range 9..2 for URL http://127.0.0.1:1/x");
}

TEST(Downloader, DownloadSourceConstructors) {
    DownloadSource none;
    EXPECT_EQ(none.url, "");
    EXPECT_EQ(none.byterange, std::make_pair(0u, 0u));
    DownloadSource whole("http://h/f");
    // A URL alone means the open range from 0 to the largest 32-bit value. An object made without
    // arguments holds 0..0 instead, which is an empty range.
    EXPECT_EQ(whole.byterange, std::make_pair(0u, 0xFFFFFFFFu));
    DownloadSource part("http://h/f", 7, 9);
    EXPECT_EQ(part.byterange, std::make_pair(7u, 9u));
}

TEST(Downloader, CheckHttpPrefix) {
    std::string line = "content-RANGE: bytes 1-2/3\r\n";
    // Upper and lower case count as equal, and the result points into the line itself just past
    // the prefix: "Content-Range: bytes " has 21 characters, so it stands on the '1'. The pointer
    // is good only as long as the line is.
    EXPECT_EQ(CheckHttpPrefix(line, "Content-Range: bytes "), line.c_str() + 21);
    EXPECT_EQ(CheckHttpPrefix(line, "Content-Type: "), nullptr);
    // A line shorter than the prefix must give null even though all of its characters match.
    EXPECT_EQ(CheckHttpPrefix("Content", "Content-Range: "), nullptr);
}

// nginx answers a request with more ranges than max_ranges with the whole file and status 200:
// the server is asked one range at a time from then on.
TEST(DownloaderNginxLimits, MaxRangesExceeded) {
    ScopedTempDir files;
    std::string content = PatternBytes(10000);
    WriteFile(files / "data.bin", content);
    NginxServer nginx(files.path(), {2, 100});
    std::string url = nginx.Url("data.bin");
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked" : "multipart");
        DeliveryLog log;
        ServerRegistry servers;
        Downloader downloader(servers);
        downloader.SetMultipartBlocked(blocked);
        for (uint32_t begin : {0u, 1000u, 2000u})
            downloader.EnqueueDownload(DownloadSource(url, begin, begin + 10), log.Record("r"));
        CapturingLogger capture;
        EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }), "<no error>");
        ASSERT_EQ(log.deliveries.size(), 3u);
        EXPECT_EQ(log.deliveries[2].bytes, content.substr(2000, 10));
        if (!blocked) {
            EXPECT_TRUE(capture.Contains(
                nginx.Url() + " answered 3 ranges with 200 and the whole file: one range per request from now on"));
        }
    }
}

// What one downloader learned about a server holds for the next one given the same registry,
// and for no other. A server moved to one range per request for answering several ranges with
// the whole file is asked for the file's last byte (a cache answers once its copy is whole) and
// then with several ranges again; the whole file once more shows that no cache keeps its files,
// and it stays at one range per request.
TEST(DownloaderNginxLimits, OneRangeModeLastsForTheRegistryThatLearnedIt) {
    ScopedTempDir files;
    const std::string content = PatternBytes(10000);
    WriteFile(files / "data.bin", content);
    NginxServer nginx(files.path(), {2, 100});
    const std::string url = nginx.Url("data.bin"), unseen = nginx.Url("other.bin");
    // Requests sent for three ranges, and what the server was found to do.
    auto fetchThree = [&](ServerRegistry& servers) {
        DeliveryLog log;
        Downloader downloader(servers);
        for (uint32_t begin : {0u, 1000u, 2000u})
            downloader.EnqueueDownload(DownloadSource(url, begin, begin + 10), log.Record(std::to_string(begin)));
        CapturingLogger capture;
        EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }), "<no error>");
        EXPECT_EQ(log.Of("2000"), content.substr(2000, 10));
        return std::make_tuple(downloader.RequestsSent(), capture.Contains("one range per request from now on"),
                               capture.Contains("although it came through it before"));
    };
    ServerRegistry run, other;
    // The whole file for three ranges; the last byte; the whole file again; one range each.
    EXPECT_EQ(fetchThree(run), std::make_tuple(6, true, true));
    EXPECT_EQ(run.ModeOf(url), RangeMode::SingleRange);
    EXPECT_EQ(run.ModeOf(unseen), RangeMode::SingleRange);
    EXPECT_EQ(fetchThree(run), std::make_tuple(3, false, false));
    EXPECT_EQ(other.ModeOf(url), RangeMode::Multipart);
    EXPECT_EQ(fetchThree(other), std::make_tuple(6, true, true));
}

namespace {
// Lets a request carry far more ranges than the shipped profiles allow.
class ManySegmentsDownloader : public Downloader {
public:
    using Downloader::Downloader;

protected:
    // Takes the row's shipped profile and raises only the number of ranges, so time-outs and byte
    // limits stay as they are.
    SpeedProfile GetSpeedProfile(int row) const override {
        SpeedProfile profile = Downloader::GetSpeedProfile(row);
        profile.maxSegments = 1000;
        return profile;
    }
};
}  // namespace

// The 20-range limit keeps the Range header far below nginx's 8 KiB; past that nginx says 400.
TEST(DownloaderNginxLimits, OverlongRangeHeaderRefused) {
    ScopedTempDir files;
    WriteFile(files / "data.bin", PatternBytes(1000000));
    NginxServer nginx(files.path());
    std::string url = nginx.Url("data.bin");
    CapturingLogger quiet;  // the [curl-cmd] line alone is 15 KB
    ServerRegistry servers;
    ManySegmentsDownloader downloader(servers);
    for (uint32_t i = 0; i < 900; i++)
        downloader.EnqueueDownload(DownloadSource(url, 100000 + i * 1000, 100000 + i * 1000 + 1), nullptr);
    EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }),
              "Unexpected HTTP return code 400 for URL " + url +
                  " (Range: bytes=100000-100000,101000-101000,102000-102000,103000-103000,104000-104000,105000-105000,"
                  "106000-106000,10... (900 ranges))");
}

// lighttpd merges ranges closer than 80 bytes, opens its multipart body with the first delimiter
// (no CR LF before it) and answers at most 10 parts.
class LighttpdDownload : public ::testing::Test {
protected:
    // What this case's downloads learn about the servers.
    ServerRegistry servers;
    void SetUp() override {
        content = PatternBytes(100000);
        WriteFile(files / "data.bin", content);
        lighttpd.reset(new LighttpdServer(files.path()));
        url = lighttpd->Url("data.bin");
    }
    // As in the nginx fixture, the directory must be declared before the server so that it
    // outlives it.
    ScopedTempDir files;
    std::string content;
    std::unique_ptr<LighttpdServer> lighttpd;
    std::string url;
    DeliveryLog log;
};

TEST_F(LighttpdDownload, MergedPartsAndFirstPartWithoutLineEnd) {
    Downloader downloader(servers);
    // 0..10 and 50..60 lie 40 bytes apart: one merged part; 5000..5010 is a part of its own.
    downloader.EnqueueDownload(DownloadSource(url, 0, 10), log.Record("first"));
    downloader.EnqueueDownload(DownloadSource(url, 50, 60), log.Record("merged"));
    downloader.EnqueueDownload(DownloadSource(url, 5000, 5010), log.Record("last"));
    downloader.DownloadAll();
    EXPECT_EQ(log.Of("first"), content.substr(0, 10));
    EXPECT_EQ(log.Of("merged"), content.substr(50, 10));
    EXPECT_EQ(log.Of("last"), content.substr(5000, 10));
}

// The ten parts that came are kept; the two dropped ones are asked again, one range each.
TEST_F(LighttpdDownload, PartsPastTenAreAskedAgainOneByOne) {
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked" : "multipart");
        ServerRegistry fresh;
        DeliveryLog deliveries;
        Downloader downloader(fresh);
        downloader.SetMultipartBlocked(blocked);
        for (uint32_t i = 0; i < 12; i++)
            downloader.EnqueueDownload(DownloadSource(url, i * 1000, i * 1000 + 10),
                                       deliveries.Record(std::to_string(i)));
        CapturingLogger capture;
        EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }), "<no error>");
        ASSERT_EQ(deliveries.deliveries.size(), 12u);
        for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(deliveries.Of(std::to_string(i)), content.substr(i * 1000, 10));
        // The log names the ranges that were dropped, as the request wrote them.
        EXPECT_EQ(capture.Contains(lighttpd->Url() +
                                   " answered 12 ranges with 10 parts, without the ranges 10000-10009, 11000-11009: "
                                   "one range per request from now on"),
                  !blocked);
    }
    std::vector<HttpRequestRecord> requests = lighttpd->Requests(3 + 12);
    ASSERT_EQ(requests.size(), 3u + 12u);
    std::vector<std::string> afterFallback = {requests[1].range, requests[2].range};
    std::sort(afterFallback.begin(), afterFallback.end());
    EXPECT_EQ(afterFallback, (std::vector<std::string>{"bytes=10000-10009", "bytes=11000-11009"}));
}
