// Which bundle of CA certificates the installer trusts on a player's machine.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>

#include "ferry/http/Downloader.h"
#include "platform/CaBundle.h"
#include "support/HttpServers.h"
#include "support/InstallDirFixture.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace fs = std::filesystem;

TEST(CaBundle, FirstReadableRegularFileIsChosen) {
    ScopedTempDir temp;
    WriteFile(temp / "bundle.pem", "certificates");
    WriteFile(temp / "second.pem", "certificates");
    WriteFile(temp / "unreadable.pem", "certificates");
    // Mode 0 leaves a regular file that exists but cannot be opened by an ordinary user, so a
    // search that only checks existence fails the last case.
    chmod((temp / "unreadable.pem").c_str(), 0);
    fs::create_directories(temp / "folder.pem");
    fs::create_symlink(temp / "bundle.pem", temp / "link.pem");
    fs::create_symlink(temp / "missing.pem", temp / "dangling.pem");
    // Opening a FIFO for reading blocks until a writer comes, so a search that opened candidates
    // before looking at their type would hang here. The assertion matters because without the FIFO
    // its case would pass as just another missing file.
    ASSERT_EQ(mkfifo((temp / "fifo.pem").c_str(), 0600), 0);
    // Permission bits do not hold root back, so the last case expects unreadable.pem itself for
    // root and second.pem for other users.
    const bool root = geteuid() == 0;  // reads anything

    struct Case {
        const char* description;
        std::vector<std::string> candidates;
        // Empty when no candidate qualifies. For a link it is the link's own path, not that of its
        // target.
        std::string expected;
    };
    const Case cases[] = {
        {"none exists", {temp / "missing.pem", ""}, ""},
        {"missing ones are passed over",
         {temp / "missing.pem", temp / "bundle.pem", temp / "second.pem"},
         temp / "bundle.pem"},
        {"a folder, a FIFO and a dangling link are not bundles",
         {temp / "folder.pem", temp / "fifo.pem", temp / "dangling.pem", temp / "second.pem"},
         temp / "second.pem"},
        {"a link to a bundle is followed", {temp / "link.pem"}, temp / "link.pem"},
        {"an unreadable file is passed over",
         {temp / "unreadable.pem", temp / "second.pem"},
         root ? temp / "unreadable.pem" : temp / "second.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(OsUtils::FindCaBundle(c.candidates), c.expected);
    }
}

TEST(CaBundle, SystemCandidatesStartWithDebiansAndCoverOtherDistributions) {
    std::vector<std::string> candidates = OsUtils::SystemCaBundleCandidates();
    // Ends the test on an empty list, because front() on an empty vector is undefined.
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), "/etc/ssl/certs/ca-certificates.crt");
    // Only the first place is fixed; these may stand anywhere in the list.
    for (const char* path : {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"})
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), path), candidates.end()) << path;
}

// Over https against nginx with a test authority: a bundle named by the environment is used by
// every download; one that names no file falls back to the system's, which refuses the server.
TEST(CaBundle, EnvironmentNamesTheBundleForEveryDownload) {
    ScopedTempDir files;
    WriteFile(files / "f.bin", "served over https");
    TestCertificates certificates;
    NginxServer::Options options;
    options.tlsCertificate = certificates.certificateFile;
    options.tlsKey = certificates.keyFile;
    NginxServer tls(files.path(), options);
    CapturingLogger log;
    Ferry::ServerRegistry servers;

    // Gives the received bytes, or the error text if the download failed, so both blocks below
    // check a single string. The downloader is built anew on each call over the shared registry,
    // which is how the bundle set there reaches it.
    auto fetch = [&] {
        std::string received;
        Ferry::Downloader downloader(servers);
        downloader.EnqueueDownload(Ferry::DownloadSource(tls.Url("f.bin")), [&](const void* data, uint32_t bytes) {
            received.append((const char*)data, bytes);
        });
        std::string error = ErrorOf([&] { downloader.DownloadAll(); });
        return error == "<no error>" ? received : error;
    };
    {
        // Keeps a value from the tester's own environment out of the choice.
        ScopedEnv unsetCurl("CURL_CA_BUNDLE", nullptr);
        ScopedEnv named("SSL_CERT_FILE", certificates.caFile.c_str());
        OsUtils::UseSystemCaBundle(servers);
        EXPECT_EQ(fetch(), "served over https");
        EXPECT_TRUE(log.Contains("CA certificates: " + certificates.caFile + " (from SSL_CERT_FILE)"));
    }
    {
        ScopedEnv unsetSsl("SSL_CERT_FILE", nullptr);
        ScopedEnv missing("CURL_CA_BUNDLE", (files / "missing.pem").c_str());
        // Works on the registry that still has the test authority from the first block. Were that
        // bundle not replaced, the download would succeed and no "not trusted" would be found.
        OsUtils::UseSystemCaBundle(servers);
        EXPECT_NE(fetch().find("not trusted"), std::string::npos);
        EXPECT_TRUE(log.Contains("CURL_CA_BUNDLE names " + (files / "missing.pem") + ", which is not a readable file"));
    }
}
