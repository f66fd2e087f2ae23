// The shared server fixtures, checked with the curl command-line tool so that a fault in
// them is not mistaken for a fault of the downloader.
#include <gtest/gtest.h>

#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// The arguments go into a shell command line as they are, so a caller must quote what the shell
// would expand. With 2>&1 curl's own error text lands in the result and explains a failed check.
// -s drops the progress meter, which would otherwise mix with the body that callers compare. The
// exit code check does not stop the test, so the output is returned either way.
std::string Curl(const std::string& args) {
    int code = -1;
    std::string out = RunCommand("curl -s -S " + args + " 2>&1", &code);
    EXPECT_EQ(code, 0) << out;
    return out;
}

}  // namespace

TEST(HttpServers, NginxServesRangesAndLogsTheRangeHeader) {
    ScopedTempDir files;
    WriteFile(files / "f.txt", "0123456789");
    NginxServer nginx(files.path());
    EXPECT_EQ(Curl("-r 2-4 " + nginx.Url("f.txt")), "234");
    EXPECT_EQ(Curl(nginx.Url("f.txt")), "0123456789");
    // The log is read in the order the requests were made: the ranged one first, then the plain
    // one.
    auto requests = nginx.Requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/f.txt");
    EXPECT_EQ(requests[0].range, "bytes=2-4");
    EXPECT_EQ(requests[1].range, "-");
}

TEST(HttpServers, NginxMaxRangesAnswersWholeFile) {
    ScopedTempDir files;
    WriteFile(files / "f.txt", "0123456789");
    // With these settings a request for two ranges gets all ten bytes back, not a multipart body.
    NginxServer nginx(files.path(), {1, 100});
    EXPECT_EQ(Curl("-r 0-1,5-6 " + nginx.Url("f.txt")), "0123456789");
}

TEST(HttpServers, TwoServersRunSideBySideAndStop) {
    ScopedTempDir files;
    WriteFile(files / "f.txt", "abc");
    // Kept outside the block because the port is still needed once the server is gone.
    int firstPort = 0;
    {
        // The block ends the lifetime of both servers, so their destructors have run before the
        // port is tried again.
        NginxServer a(files.path());
        NginxServer b(files.path());
        EXPECT_NE(a.Port(), b.Port());
        EXPECT_EQ(Curl(b.Url("f.txt")), "abc");
        firstPort = a.Port();
    }
    // Starts at 0, so the check for a failure cannot pass on a value curl never gave. Curl()
    // cannot be used here, since it expects exit code 0.
    int code = 0;
    RunCommand("curl -s -m 2 http://127.0.0.1:" + std::to_string(firstPort) + "/f.txt", &code);
    EXPECT_NE(code, 0);
}

TEST(HttpServers, LighttpdServesRanges) {
    ScopedTempDir files;
    WriteFile(files / "f.txt", "0123456789");
    LighttpdServer lighttpd(files.path());
    EXPECT_EQ(Curl("-r 2-4 " + lighttpd.Url("f.txt")), "234");
    auto requests = lighttpd.Requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=2-4");
}

TEST(HttpServers, FaultServerModesAndRequestLog) {
    ScopedTempDir files;
    WriteFile(files / "f.txt", "0123456789");
    FaultServer faults(files.path());
    EXPECT_EQ(Curl("-r 2-4 " + faults.Url("ok", "f.txt")), "234");
    EXPECT_EQ(Curl("-r 2-4 " + faults.Url("norange", "f.txt")), "0123456789");
    // The body is discarded, so the status is the whole output. Without -f curl exits with 0 on a
    // 500, which Curl() relies on.
    EXPECT_EQ(Curl("-o /dev/null -w %{http_code} " + faults.Url("status500", "f.txt")), "500");
    // "-1" misbehaves once, then answers correctly.
    EXPECT_EQ(Curl("-r 2-4 " + faults.Url("norange-1", "f.txt")), "0123456789");
    EXPECT_EQ(Curl("-r 2-4 " + faults.Url("norange-1", "f.txt")), "234");
    auto requests = faults.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, "/ok/f.txt");
    EXPECT_EQ(requests[0].range, "bytes=2-4");
    // Index 2 is the status500 request, the only one of the five sent without -r.
    EXPECT_EQ(requests[2].range, "-");
}
