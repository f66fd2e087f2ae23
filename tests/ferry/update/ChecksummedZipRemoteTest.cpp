// Checksummed zips on a real nginx: digests from the first 128 bytes, downloads of distinct files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/http/Downloader.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/update/ChecksummedZipRemote.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// Each test writes checksummed zips or look-alike files into a folder that a local nginx serves,
// then passes their URLs to the digest lookup or the downloader. Publish returns the digest stored
// in the file it wrote, and that digest is what the lookup must find and what a download is
// matched by. A cleared digest has two roles: as a result it means that no digest was found, and
// as an expected hash it means that nothing is known to match against. Downloads are checked by
// the returned indices, the rewritten output paths, the files on disk and, where it matters, the
// requests nginx recorded.
HashDigest Zero() {
    HashDigest zero;
    zero.Clear();
    return zero;
}

// Each test gets its own server, folder and registry, so neither files nor recorded requests carry
// over from one test to the next.
class RemoteChecksummed : public ::testing::Test {
protected:
    // What this case's downloads learn about the servers.
    ServerRegistry servers;
    // The folder is made before the server starts on it. Tests publish into it while nginx is
    // already running.
    void SetUp() override {
        mkdir((files.path() + "/srv").c_str(), 0755);
        nginx.reset(new NginxServer(files.path() + "/srv"));
    }

    // Writes a checksummed zip with `payload` to srv/name and returns its stored digest.
    HashDigest Publish(const std::string& name, const std::string& payload) {
        std::string path = files / ("srv/" + name);
        WriteChecksummedZip(path.c_str(), payload.data(), uint32_t(payload.size()), "data.ini");
        // The digest is read back from the finished file, so tests compare against what a client
        // can find there. The payload's name, data.ini, has to be given again when reading it.
        return GetHashOfChecksummedZip(path.c_str());
    }

    // Declared before nginx, so it is destroyed after it: the server is gone before its folder is
    // removed.
    ScopedTempDir files;
    std::unique_ptr<NginxServer> nginx;
    CapturingLogger quiet;
};

}  // namespace

TEST_F(RemoteChecksummed, HashesFromFirstBytes) {
    HashDigest a = Publish("a.iniz", "[a]\nx=1\n");
    HashDigest b = Publish("b.iniz", std::string(100000, 'b'));
    Downloader downloader(servers);
    // Results follow the order of the URLs, repeats included: three URLs give three digests from
    // two requests.
    std::vector<HashDigest> hashes = GetHashesOfRemoteChecksummedZips(
        downloader, {nginx->Url("a.iniz"), nginx->Url("b.iniz"), nginx->Url("a.iniz")});
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[0].Hex(), a.Hex());
    EXPECT_EQ(hashes[1].Hex(), b.Hex());
    EXPECT_EQ(hashes[2].Hex(), a.Hex());
    // Only the first 128 bytes are asked for; the same URL twice shares one request.
    std::vector<HttpRequestRecord> requests = nginx->Requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=0-127");
}

TEST_F(RemoteChecksummed, UnreachableUrlsGiveZeroInSilentMode) {
    HashDigest a = Publish("a.iniz", "payload");
    WriteFile(files / "srv/short.bin", std::string(50, 'x'));
    std::string missing = nginx->Url("missing.iniz");
    std::string shortFile = nginx->Url("short.bin");

    // In silent mode a failed URL costs only its own slot, and the valid one between the two
    // failures still gets its digest. In the default mode the same URLs raise an error.
    Downloader silent(servers);
    silent.SetErrorMode(true);
    std::vector<HashDigest> hashes =
        GetHashesOfRemoteChecksummedZips(silent, {missing, nginx->Url("a.iniz"), shortFile});
    EXPECT_EQ(hashes[0], Zero());
    EXPECT_EQ(hashes[1], a);
    EXPECT_EQ(hashes[2], Zero());

    Downloader loud(servers);
    EXPECT_EQ(ErrorOf([&] { GetHashesOfRemoteChecksummedZips(loud, {missing}); }),
              "Not found result for URL " + missing);
    Downloader loudShort(servers);
    // The file has 50 bytes and 128 are asked for, so the missing piece runs from 50 to 128, which
    // is 78 bytes.
    EXPECT_EQ(ErrorOf([&] { GetHashesOfRemoteChecksummedZips(loudShort, {shortFile}); }),
              "Missing end chunk 50..128 (78 bytes) after downloading URL " + shortFile);
}

// Files that are not checksummed zips, or whose digest text is not all within the first bytes.
TEST_F(RemoteChecksummed, DigestTextMustBeWholeAndLowerCaseHex) {
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // None of these rows is a zip, so the lookup goes by the text alone. Each holds at least 128
    // bytes, which keeps the request itself from failing as it does for a short file. For at58 the
    // digest ends at 58 + 5 + 64 = 127 and is accepted; for at59 it ends at 128 and is not, though
    // all its digits were received.
    struct Row {
        const char* name;
        std::string contents;
        bool found;
    } rows[] = {
        {"at38", std::string(38, 'z') + "frMH:" + hex + std::string(21, 'z'), true},
        {"zeroBytesBefore", std::string(20, '\0') + "frMH:" + hex + std::string(39, '\0'), true},
        // p + 5 + 64 must stay below 128.
        {"at58", std::string(58, 'z') + "frMH:" + hex + "z", true},
        {"at59", std::string(59, 'z') + "frMH:" + hex, false},
        {"upperCase", std::string(38, 'z') + "frMH:" + std::string(64, 'A') + std::string(21, 'z'), false},
        {"notHex", std::string(38, 'z') + "frMH:" + hex.substr(0, 63) + "g" + std::string(21, 'z'), false},
        {"noPrefix", std::string(200, 'z'), false},
    };
    std::vector<std::string> urls;
    for (const Row& row : rows) {
        WriteFile(files / ("srv/" + std::string(row.name)), row.contents);
        urls.push_back(nginx->Url(row.name));
    }
    HashDigest expected;
    expected.Parse(hex.c_str());
    Downloader downloader(servers);
    // The downloader is not silent here: a file that arrives without a usable digest gives zero,
    // not an error.
    std::vector<HashDigest> hashes = GetHashesOfRemoteChecksummedZips(downloader, urls);
    for (size_t i = 0; i < urls.size(); i++)
        EXPECT_EQ(hashes[i].Hex(), rows[i].found ? expected.Hex() : Zero().Hex()) << rows[i].name;
}

TEST_F(RemoteChecksummed, DownloadsEachDistinctFileOnce) {
    HashDigest h1 = Publish("one.iniz", "first payload");
    HashDigest h2 = Publish("two.iniz", "second payload");
    std::string local = files / "local.iniz";
    WriteChecksummedZip(local.c_str(), "second payload", 14, "data.ini");

    // The third URL differs as text but has the first one's hash, so it is the digest that makes
    // them one file.
    std::vector<std::string> urls = {nginx->Url("one.iniz"), nginx->Url("two.iniz"), nginx->Url("one.iniz?again")};
    std::vector<std::string> outputs = {files / "out0.iniz", files / "out1.iniz", files / "out2.iniz"};
    Downloader downloader(servers);
    std::vector<int32_t> results = DownloadChecksummedZips(downloader, urls, {h1, h2, h1}, {local}, outputs);

    // -1 marks a file downloaded to its own output. 0 is the index of local.iniz in the list of
    // local files; 1 comes after that one-element list and stands for output 0. The output paths
    // of both matches are rewritten to the file that already holds the data.
    EXPECT_EQ(results, (std::vector<int32_t>{-1, 0, 1}));
    EXPECT_EQ(outputs, (std::vector<std::string>{files / "out0.iniz", local, files / "out0.iniz"}));
    EXPECT_EQ(ReadFile(files / "out0.iniz"), ReadFile(files / "srv/one.iniz"));
    std::vector<uint8_t> payload = ReadChecksummedZip((files / "out0.iniz").c_str(), "data.ini");
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "first payload");
    EXPECT_FALSE(stdext::exists(files / "out1.iniz"));
    EXPECT_FALSE(stdext::exists(files / "out2.iniz"));
    std::vector<HttpRequestRecord> requests = nginx->Requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/one.iniz");
    EXPECT_EQ(requests[0].range, "bytes=0-");
}

TEST_F(RemoteChecksummed, ZeroHashIsAlwaysDownloaded) {
    Publish("one.iniz", "payload");
    std::vector<std::string> urls = {nginx->Url("one.iniz"), nginx->Url("one.iniz?b")};
    std::vector<std::string> outputs = {files / "a.iniz", files / "b.iniz"};
    Downloader downloader(servers);
    // Two zero hashes are equal but do not count as a match, so both outputs are fetched and
    // neither path is redirected to the other.
    EXPECT_EQ(DownloadChecksummedZips(downloader, urls, {Zero(), Zero()}, {}, outputs), (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(ReadFile(files / "a.iniz"), ReadFile(files / "srv/one.iniz"));
    EXPECT_EQ(ReadFile(files / "b.iniz"), ReadFile(files / "srv/one.iniz"));
}

// A failed download leaves nothing under the output path, and keeps what was there.
TEST_F(RemoteChecksummed, FailedDownloadLeavesNoPartialFile) {
    Publish("one.iniz", "payload");
    std::string missing = nginx->Url("a_missing.iniz");
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "loud");
        WriteFile(files / "old.iniz", "previous contents");
        std::vector<std::string> outputs = {files / "old.iniz", files / "new.iniz"};
        Downloader downloader(servers);
        downloader.SetErrorMode(silent);
        std::string error = ErrorOf([&] {
            DownloadChecksummedZips(downloader, {missing, nginx->Url("one.iniz")}, {Zero(), Zero()}, {}, outputs);
        });
        EXPECT_EQ(error, silent ? "<no error>" : "Not found result for URL " + missing);
        EXPECT_EQ(ReadFile(files / "old.iniz"), "previous contents");
        EXPECT_FALSE(stdext::exists(files / "old.iniz.tmp"));
        // Silent mode skips the missing URL and still delivers the second file; otherwise the
        // error ends the call with no second output.
        EXPECT_EQ(stdext::exists(files / "new.iniz"), silent);
        EXPECT_FALSE(stdext::exists(files / "new.iniz.tmp"));
        // The next round must start without new.iniz, or its check that the file is absent would
        // fail.
        RemoveFile(files / "old.iniz");
        if (silent)
            RemoveFile(files / "new.iniz");
    }
}

TEST_F(RemoteChecksummed, UnwritableOutputIsAClearError) {
    Publish("one.iniz", "payload");
    std::vector<std::string> outputs = {files / "no/such/dir/a.iniz"};
    Downloader downloader(servers);
    // The error names the .tmp path because data is first written there and renamed afterwards.
    EXPECT_EQ(ErrorOf([&] { DownloadChecksummedZips(downloader, {nginx->Url("one.iniz")}, {Zero()}, {}, outputs); }),
              "Failed to open file \"" + files / "no/such/dir/a.iniz.tmp" + "\" (error 2: No such file or directory)");
}

TEST_F(RemoteChecksummed, SizesMustMatch) {
    std::vector<std::string> outputs = {"a"};
    Downloader downloader(servers);
    std::string error = ErrorOf([&] {
        DownloadChecksummedZips(downloader, {"u1", "u2"}, {Zero(), Zero()}, {}, outputs);
    });
    // Only the start of the message is compared, since what follows depends on where the assertion
    // stands. The URLs need not be reachable, as the sizes are checked first.
    EXPECT_EQ(error.rfind("Assertion outputPaths.size() == n failed in ", 0), 0u) << error;
}

// Whatever stands at the temporary's name (a leftover, a link to a file outside or to nowhere,
// a FIFO) is replaced, never written through or waited on; a link at the final name is replaced
// by the rename too.
TEST_F(RemoteChecksummed, AnythingAtTheTemporaryNameIsReplacedNotFollowed) {
    Publish("one.iniz", "payload");
    ScopedTempDir outside;
    WriteFile(outside / "victim", "the player's own file");
    const std::string out = files / "slot.iniz", temporary = out + ".tmp";
    // An ASSERT inside a lambda returns from that lambda alone, so a failed arrangement is
    // recorded but the case still runs. Opening a FIFO for writing normally blocks until a reader
    // comes, so following it would hang the test.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"leftover", [&] { WriteFile(temporary, "half a download"); }},
        {"link to a file outside", [&] { ASSERT_EQ(symlink((outside / "victim").c_str(), temporary.c_str()), 0); }},
        {"dangling link", [&] { ASSERT_EQ(symlink((outside / "new").c_str(), temporary.c_str()), 0); }},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(temporary.c_str(), 0644), 0); }},
        {"link at the final name", [&] { ASSERT_EQ(symlink((outside / "victim").c_str(), out.c_str()), 0); }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        arrange();
        std::vector<std::string> outputs = {out};
        Downloader downloader(servers);
        EXPECT_EQ(
            ErrorOf([&] { DownloadChecksummedZips(downloader, {nginx->Url("one.iniz")}, {Zero()}, {}, outputs); }),
            "<no error>");
        EXPECT_EQ(ReadFile(out), ReadFile(files / "srv/one.iniz"));
        // The name itself must be free: a check that follows links would report a dangling one as
        // absent.
        EXPECT_FALSE(IsNameTaken(temporary));
        EXPECT_EQ(ReadFile(outside / "victim"), "the player's own file");
        EXPECT_FALSE(stdext::exists(outside / "new"));
        // All cases share this path, and symlink fails if the name exists, so the last case needs
        // it cleared.
        RemoveFile(out);
    }
}
