// The downloader through a forward proxy named the way users name one (http_proxy, https_proxy,
// no_proxy): multi-range requests keep reaching the server, over http and through a CONNECT
// tunnel for https, whose "200 Connection established" is the proxy's and not the server's.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ferry/http/DownloadTestHelpers.h"
#include "ferry/http/Downloader.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;
using download_testing::DeliveryLog;
using download_testing::PatternBytes;

namespace {

// Sets (or, with nullptr, unsets) an environment variable for its lifetime.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : _name(name) {
        // The old value is copied before the variable changes, because setenv and unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* old = getenv(name))
            _old = old, _hadValue = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (_hadValue)
            setenv(_name.c_str(), _old.c_str(), 1);
        else
            unsetenv(_name.c_str());
    }
    // A copy would restore the variable a second time, possibly over a value set in between.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string _name, _old;
    // Tells a variable that was unset from one set to the empty string, so that the destructor
    // unsets the first and restores the second.
    bool _hadValue = false;
};

struct ProxyCase {
    const char* name;
    bool tls;
    bool bypassed;  // no_proxy names the server
};

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const ProxyCase& c, std::ostream* out) {
    *out << c.name;
}

class ProxyDownload : public ::testing::TestWithParam<ProxyCase> {};

}  // namespace

TEST_P(ProxyDownload, MultipartKeptAndOnlyNeededBytesReceived) {
    const ProxyCase& c = GetParam();
    ScopedTempDir files;
    const std::string content = PatternBytes(4000000);
    WriteFile(files / "f.bin", content);
    TestCertificates certificates;
    NginxServer::Options options;
    if (c.tls) {
        options.tlsCertificate = certificates.certificateFile;
        options.tlsKey = certificates.keyFile;
    }
    NginxServer nginx(files.path(), options);
    TinyproxyServer proxy;

    const std::string proxyUrl = proxy.Url();
    ScopedVariable httpProxy("http_proxy", proxyUrl.c_str()), httpsProxy("https_proxy", proxyUrl.c_str());
    // The other spellings are cleared so that the environment the tests run in cannot choose the
    // route: libcurl falls back to them when the lower-case, scheme-specific variable is missing.
    ScopedVariable upperHttps("HTTPS_PROXY", nullptr), allProxy("ALL_PROXY", nullptr), lowerAll("all_proxy", nullptr);
    // An inherited NO_PROXY could bypass the proxy in the cases that expect to see it used, so it
    // is cleared in each case.
    ScopedVariable noProxy("no_proxy", c.bypassed ? "127.0.0.1" : nullptr), upperNo("NO_PROXY", nullptr);

    const std::string url = nginx.Url("f.bin");
    DeliveryLog log;
    CapturingLogger capture;
    ServerRegistry servers;
    Downloader downloader(servers);
    if (c.tls)
        downloader.SetCaFile(certificates.caFile);
    uint64_t needed = 0;
    const int count = 20;
    for (int i = 0; i < count; i++) {
        // Range i is 10000 + i bytes long and starts 190000 after the one before: the first is
        // [11, 10011), the last [3610011, 3620030), inside the 4000000 bytes of the file. Together
        // they need 200190 bytes, so the 5% margin checked below (10009 bytes) is far less than a
        // single gap between two ranges, and fetching one gap would fail the test.
        const uint32_t begin = i * 190000 + 11, end = begin + 10000 + i;
        needed += end - begin;
        downloader.EnqueueDownload(DownloadSource(url, begin, end), log.Record(std::to_string(i)));
    }
    EXPECT_EQ(ErrorOf([&] { downloader.DownloadAll(); }), "<no error>");
    ASSERT_EQ(log.deliveries.size(), size_t(count));
    // Indexing by i also checks that the callbacks came in the order of enqueueing.
    for (int i = 0; i < count; i++) EXPECT_EQ(log.deliveries[i].bytes, content.substr(i * 190000 + 11, 10000 + i)) << i;

    EXPECT_FALSE(capture.Contains("with 200 and the whole file"));
    EXPECT_FALSE(capture.Contains("ignores Range"));
    // One Range header with a comma is enough: it shows that several ranges reached nginx in one
    // request.
    bool multipart = false;
    for (const HttpRequestRecord& request : nginx.Requests(1))
        multipart = multipart || request.range.find(',') != std::string::npos;
    EXPECT_TRUE(multipart);
    // Part headers and boundaries aside, nothing but the asked bytes.
    EXPECT_LE(downloader.TotalBytesDownloaded(), needed + needed / 20);

    // A proxy sees an https request only as CONNECT with host and port, but a plain http one as
    // GET with the absolute URL.
    const std::string expected =
        (c.tls ? "CONNECT 127.0.0.1:" : "GET http://127.0.0.1:") + std::to_string(nginx.Port());
    bool proxied = false;
    for (const std::string& line : proxy.RequestLines()) proxied = proxied || line.rfind(expected, 0) == 0;
    // Checked both ways: a bypassed server must leave no such line at the proxy, the others at
    // least one.
    EXPECT_EQ(proxied, !c.bypassed);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyDownload,
                         ::testing::Values(ProxyCase{"Http", false, false}, ProxyCase{"Https", true, false},
                                           ProxyCase{"HttpsBypassed", true, true}),
                         [](const ::testing::TestParamInfo<ProxyCase>& param) {
                             // The name becomes part of the test's name, so it must be unique and
                             // hold only letters, digits or underscores.
                             return std::string(param.param.name);
                         });
