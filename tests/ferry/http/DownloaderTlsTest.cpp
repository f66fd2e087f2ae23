// The downloader over https against nginx with a certificate of a test authority, and against
// servers that ignore Range altogether or take several single-range requests at once.
#include <gtest/gtest.h>

#include <map>

#include "ferry/http/DownloadTestHelpers.h"
#include "ferry/http/Downloader.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;
using download_testing::DeliveryLog;
using download_testing::PatternBytes;

namespace {

// Runs Downloader objects against live local servers and checks the delivered bytes, the error
// text, the captured log lines and the servers' own request records. The fixture starts a plain
// and a TLS nginx over one directory, and Fetch sends two ranges through a fresh Downloader into
// the shared log. The tests outside the fixture build their own servers, since they need other
// redirects or no TLS. What is learned about a server lives in a ServerRegistry, which is created
// before the downloaders that use it and can serve several in turn. The last test puts redirects
// into a registry directly and sends no request.
class TlsDownload : public ::testing::Test {
protected:
    // What this case's downloads learn about the servers.
    ServerRegistry servers;
    // The plain server has to start before the TLS one, because the /away.bin redirect is built
    // from its URL. Both serve the same directory, so f.bin holds the same bytes over http and
    // https.
    void SetUp() override {
        content = PatternBytes(50000);
        WriteFile(files / "f.bin", content);
        NginxServer::Options plainOptions;
        plainOptions.redirects = {{"/file.bin", "302 file:///etc/passwd"}, {"/gopher.bin", "302 gopher://127.0.0.1/f"}};
        plain.reset(new NginxServer(files.path(), plainOptions));
        NginxServer::Options options;
        options.tlsCertificate = certificates.certificateFile;
        options.tlsKey = certificates.keyFile;
        options.redirects = {{"/away.bin", "302 " + plain->Url("f.bin")},
                             {"/moved.bin", "301 /f.bin"},
                             {"/file.bin", "302 file:///etc/passwd"},
                             {"/gopher.bin", "302 gopher://127.0.0.1/f"}};
        tls.reset(new NginxServer(files.path(), options));
    }
    // Ends are exclusive, so a successful call adds 100 bytes under "a" and 100 under "b". The
    // Downloader is new on each call, but the registry and the log belong to the fixture and carry
    // over from one call to the next.
    std::string Fetch(const std::string& url, const std::string& caFile) {
        Downloader downloader(servers);
        downloader.SetCaFile(caFile);
        downloader.EnqueueDownload(DownloadSource(url, 100, 200), log.Record("a"));
        downloader.EnqueueDownload(DownloadSource(url, 300, 400), log.Record("b"));
        return ErrorOf([&] { downloader.DownloadAll(); });
    }

    // Members are destroyed in reverse order, so both servers go before the certificates and the
    // directory they were started with. Keep these two declared above the server pointers.
    ScopedTempDir files;
    std::string content;
    TestCertificates certificates;
    std::unique_ptr<NginxServer> plain, tls;
    DeliveryLog log;
};

}  // namespace

TEST_F(TlsDownload, VerifiedByTheGivenAuthority) {
    // Guards the test itself: over plain http the downloads could succeed without a certificate
    // being checked.
    ASSERT_EQ(tls->Url().rfind("https://", 0), 0u);
    EXPECT_EQ(Fetch(tls->Url("f.bin"), certificates.caFile), "<no error>");
    EXPECT_EQ(log.Of("a"), content.substr(100, 100));
    EXPECT_EQ(log.Of("b"), content.substr(300, 100));
}

TEST_F(TlsDownload, UnknownAuthorityIsAClearErrorWithoutFallback) {
    CapturingLogger quiet;
    const std::string url = tls->Url("f.bin");
    // The system's store does not know the test authority.
    std::string error = Fetch(url, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The detail after the last colon is left out of the comparison.
    EXPECT_EQ(error.rfind("Certificate of the server of URL " + url + " not trusted: ", 0), 0u) << error;
    EXPECT_TRUE(log.deliveries.empty());
}

// After a redirect from http to https the error names the https server whose certificate failed.
TEST(TlsRedirect, UntrustedTargetOfARedirectIsNamed) {
    ScopedTempDir files;
    WriteFile(files / "f.bin", PatternBytes(1000));
    TestCertificates certificates;
    NginxServer::Options tlsOptions;
    tlsOptions.tlsCertificate = certificates.certificateFile;
    tlsOptions.tlsKey = certificates.keyFile;
    // Started first because the plain server's redirect needs its URL. The download begins at the
    // plain server, so the only certificate involved is that of the redirect's target.
    NginxServer tls(files.path(), tlsOptions);
    NginxServer::Options plainOptions;
    plainOptions.redirects = {{"/f.bin", "302 " + tls.Url("f.bin")}};
    NginxServer plain(files.path(), plainOptions);
    CapturingLogger quiet;
    ServerRegistry servers;
    // Neither the registry nor this downloader is given the test authority, which is what makes
    // the second hop fail.
    Downloader downloader(servers);
    DeliveryLog log;
    downloader.EnqueueDownload(DownloadSource(plain.Url("f.bin"), 0, 10), log.Record("a"));
    const std::string error = ErrorOf([&] { downloader.DownloadAll(); });
    EXPECT_EQ(error.rfind("Certificate of the server " + tls.Url() + " not trusted (URL " + plain.Url("f.bin") +
                              " redirected to " + tls.Url("f.bin") + "): ",
                          0),
              0u)
        << error;
}

TEST_F(TlsDownload, DefaultAuthorityServesEveryDownloader) {
    // The authority is set on the registry and not on the downloader, so the download succeeds
    // only if the downloader takes it from there.
    servers.SetCaFile(certificates.caFile);
    Downloader downloader(servers);
    // A source without offsets covers the range from 0 to the open end, so the delivery must equal
    // all 50000 bytes.
    downloader.EnqueueDownload(DownloadSource(tls->Url("f.bin")), log.Record("whole"));
    std::string error = ErrorOf([&] { downloader.DownloadAll(); });
    EXPECT_EQ(error, "<no error>");
    EXPECT_EQ(log.Of("whole"), content);
}

TEST_F(TlsDownload, RedirectsStayOnHttps) {
    // This redirect names only a path, so it stays on the TLS server and is followed.
    EXPECT_EQ(Fetch(tls->Url("moved.bin"), certificates.caFile), "<no error>");
    EXPECT_EQ(log.Of("b"), content.substr(300, 100));

    // Each refusal names the scheme and the target it was asked to follow.
    CapturingLogger quiet;
    // The error may hold {url} where the case's own URL belongs; it is filled in before the
    // comparison.
    struct Case {
        std::string url, error;
    };
    const std::string away = tls->Url("away.bin");
    // A plain http target is refused when coming from https, while file and gopher targets are
    // refused from both servers.
    const std::vector<Case> cases = {
        {away,
         "Refused redirect from https to plain http for URL " + away + ": " + away + " -> " + plain->Url("f.bin")},
        {tls->Url("file.bin"),
         "Refused redirect to a file URL file:///etc/passwd for URL {url}: {url} -> "
         "file:///etc/passwd"},
        {tls->Url("gopher.bin"),
         "Refused redirect to a gopher URL gopher://127.0.0.1/f for URL {url}: {url} -> "
         "gopher://127.0.0.1/f"},
        {plain->Url("file.bin"),
         "Refused redirect to a file URL file:///etc/passwd for URL {url}: {url} -> "
         "file:///etc/passwd"},
        {plain->Url("gopher.bin"),
         "Refused redirect to a gopher URL gopher://127.0.0.1/f for URL {url}: {url} -> "
         "gopher://127.0.0.1/f"},
    };
    for (const Case& c : cases) {
        // The log is shared by the whole test, and the successful fetch above left "a" and "b" in
        // it. Without clearing, the check for no deliveries would fail on the first case.
        log.deliveries.clear();
        std::string expected = c.error;
        // Each pass replaces the first {url} left, 5 being the length of that marker. Texts with
        // two markers take two passes and the /away.bin text takes none. The loop ends because the
        // URLs put in do not contain the marker.
        for (size_t at; (at = expected.find("{url}")) != std::string::npos;) expected.replace(at, 5, c.url);
        EXPECT_EQ(Fetch(c.url, certificates.caFile), expected);
        EXPECT_TRUE(log.deliveries.empty()) << c.url;
    }
    // The refused plain target was never asked.
    for (const auto& request : plain->Requests()) EXPECT_NE(request.path, "/f.bin");
}

// python3's http.server answers every request with 200 and the whole file: after one try each
// of several ranges and of one range, the file is read once as a stream, as far as needed.
TEST(StreamDownload, ServerIgnoringRangeIsReadOnceAsAStream) {
    ScopedTempDir files;
    const std::string content = PatternBytes(300000);
    WriteFile(files / "f.bin", content);
    RunningSetup python(ServerSetup::PythonHttpServer, files.path());
    const std::string url = python.Url("f.bin");
    // Gaps lie between the ranges, so they stay five separate ones. The last ends at 200500, well
    // before the file's 300000 bytes.
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
        {1000, 1100}, {5000, 9000}, {120000, 120001}, {150000, 160000}, {200000, 200500}};
    DeliveryLog log;
    CapturingLogger capture;
    ServerRegistry servers;
    Downloader downloader(servers);
    for (size_t i = 0; i < ranges.size(); i++)
        downloader.EnqueueDownload(DownloadSource(url, ranges[i].first, ranges[i].second),
                                   log.Record(std::to_string(i)));
    EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }), "<no error>");
    ASSERT_EQ(log.deliveries.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); i++) {
        EXPECT_EQ(log.deliveries[i].key, std::to_string(i));  // in ascending order
        EXPECT_EQ(log.deliveries[i].bytes, content.substr(ranges[i].first, ranges[i].second - ranges[i].first));
    }
    const std::string origin = python.Url();
    // Correct bytes alone would not show how they were fetched. These lines prove the steps: five
    // ranges in one request, then a single range, then the stream.
    EXPECT_TRUE(capture.Contains(origin + " answered 5 ranges with 200 and the whole file"));
    EXPECT_TRUE(capture.Contains(origin + " answered the range"));
    EXPECT_TRUE(capture.Contains("each file read once as a stream from now on"));
    EXPECT_TRUE(capture.Contains("URL " + url + " ignores Range: "));
    // The stream stopped at the last byte needed, short of the file's end.
    EXPECT_LT(downloader.TotalBytesDownloaded(), 2 * 200500u);
}

// One range per request, several at once over kept-alive connections; delivery keeps its order.
TEST(SingleRangeDownload, RequestsInFlightDeliverInAscendingOrder) {
    ScopedTempDir files;
    const std::string content = PatternBytes(1000000);
    WriteFile(files / "f.bin", content);
    NginxServer nginx(files.path());
    const std::string url = nginx.Url("f.bin");
    DeliveryLog log;
    ServerRegistry servers;
    Downloader downloader(servers);
    // Forces one range per request, so the number of requests can be compared with the number of
    // downloads.
    downloader.SetMultipartBlocked(true);
    const int count = 40;
    // Enqueued from last to first, so ascending delivery cannot simply be the queue's order.
    // Starts lie 20000 apart and lengths are 1000 to 1039, so no two ranges touch; touching ones
    // would merge and lower the request count. The last range ends at 781046, inside the file.
    for (int i = count - 1; i >= 0; i--)
        downloader.EnqueueDownload(DownloadSource(url, i * 20000 + 7, i * 20000 + 7 + 1000 + i),
                                   log.Record(std::to_string(i)));
    downloader.DownloadAll();
    ASSERT_EQ(log.deliveries.size(), size_t(count));
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(log.deliveries[i].key, std::to_string(i));
        EXPECT_EQ(log.deliveries[i].bytes, content.substr(i * 20000 + 7, 1000 + i));
    }
    std::vector<HttpRequestRecord> requests = nginx.Requests(count);
    ASSERT_EQ(requests.size(), size_t(count));
    // A comma in the Range header would mean several ranges in one request. The order of the
    // records is not checked, as requests in flight together may be logged in either order.
    for (const HttpRequestRecord& request : requests) EXPECT_EQ(request.range.find(','), std::string::npos);
    EXPECT_EQ(downloader.RequestsSent(), count);
}

// A file behind three redirects: the first request of the run walks them, every later one, from
// any downloader of the run, goes straight to where they ended.
TEST(RedirectMemory, LaterRequestsGoStraightToTheFinalUrl) {
    ScopedTempDir files;
    const std::string content = PatternBytes(400000);
    WriteFile(files / "f.bin", content);
    NginxServer::Options options;
    // The chain runs from /a to /b to /c and then to /f.bin, so one walk costs four requests.
    options.redirects = {{"/a/f.bin", "302 /b/f.bin"}, {"/b/f.bin", "302 /c/f.bin"}, {"/c/f.bin", "302 /f.bin"}};
    NginxServer nginx(files.path(), options);
    const std::string url = nginx.Url("a/f.bin");
    // Declared outside the block below because it must outlive the first downloader: it is the
    // only thing through which the second one can know where the redirects ended.
    ServerRegistry servers;
    DeliveryLog log;
    {
        Downloader first(servers);
        first.EnqueueDownload(DownloadSource(url, 100, 200), log.Record("first"));
        EXPECT_EQ(ErrorOf([&] { first.DownloadAll(); }), "<no error>");
    }
    Downloader later(servers);
    // With one range per request, the eight separate ranges become eight requests, each of which
    // would walk the chain again if its end were not remembered.
    later.SetMultipartBlocked(true);
    const int count = 8;
    for (int i = 0; i < count; i++)
        later.EnqueueDownload(DownloadSource(url, i * 40000, i * 40000 + 500), log.Record(std::to_string(i)));
    EXPECT_EQ(ErrorOf([&] { later.DownloadAll(); }), "<no error>");
    EXPECT_EQ(log.Of("first"), content.substr(100, 100));
    for (int i = 0; i < count; i++) EXPECT_EQ(log.Of(std::to_string(i)), content.substr(i * 40000, 500)) << i;

    std::map<std::string, int> asked;
    for (const HttpRequestRecord& request : nginx.Requests(4 + count)) asked[request.path]++;
    // Each redirecting path is asked once, by the first downloader. The file itself is asked 1 + 8
    // = 9 times. Comparing whole maps also catches a request for any other path.
    EXPECT_EQ(asked,
              (std::map<std::string, int>{{"/a/f.bin", 1}, {"/b/f.bin", 1}, {"/c/f.bin", 1}, {"/f.bin", 1 + count}}));
}

TEST(RedirectMemory, KeepsOnlyHttpTargetsAndNeverLeavesHttps) {
    struct Case {
        std::string url, finalUrl;
        bool kept;
    };
    // Moving from http to https is kept, the way back is not. The target with its scheme in
    // capitals shows that the comparison must ignore case.
    const std::vector<Case> cases = {
        {"http://a.example/f", "http://b.example/f", true},   {"http://a.example/f", "https://b.example/f", true},
        {"https://a.example/f", "https://b.example/f", true}, {"https://a.example/f", "http://b.example/f", false},
        {"https://a.example/f", "HTTP://b.example/f", false}, {"http://a.example/f", "file:///etc/passwd", false},
        {"http://a.example/f", "ftp://b.example/f", false},
    };
    for (const Case& c : cases) {
        // A fresh registry for each case, because the cases reuse the same source URLs: a target
        // kept by an earlier case could otherwise be read back where a refusal is expected.
        ServerRegistry servers;
        servers.RememberRedirect(c.url, {c.finalUrl, {c.finalUrl}});
        EXPECT_EQ(servers.RedirectOf(c.url).finalUrl, c.kept ? c.finalUrl : "") << c.url << " -> " << c.finalUrl;
    }
}
