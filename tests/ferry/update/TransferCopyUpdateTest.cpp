// Updates that take stored files from a transfer copy: fewer bytes on the wire, archives
// byte-identical to the official ones in bitwise mode too, and a copy whose deflated data does
// not inflate to the trusted file refused and dropped, the update carried on from the version.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/manifest/TransferCopy.h"
#include "ferry/update/UpdateTestHelpers.h"
#include "support/ZipFixtures.h"

using namespace testing_support;
using namespace update_test;

namespace {

class TransferCopyUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        mirror.Publish("v1", v1);
        mirror.Publish("v2", v2);
        Ferry::MakeTransferCopy(mirror.served / "v2", mirror.served / "v2-copy", TestExecutor(2));
    }
    ToolResult Update(const std::string& root, const std::string& extra) {
        return RunFerry("update " + ShellQuote(root) + " --target " + ShellQuote(mirror.ManifestUrl("v2")) + " " +
                        mirror.Provided("v2") + ManagedArgs(ZipsOf(v1)) + " " + extra);
    }
    uint64_t BytesSentFor(const std::string& extra) {
        ScopedTempDir root;
        WriteGame(v1, root.path());
        mirror.nginx.WaitUntilIdle();
        const uint64_t before = mirror.nginx.BodyBytesSent();
        ToolResult result = Update(root.path(), extra);
        EXPECT_EQ(result.status, 0) << result.output;
        mirror.nginx.WaitUntilIdle();
        return mirror.nginx.BodyBytesSent() - before;
    }
    void ExpectOfficialBytes(const std::string& root) {
        for (const GameZip& zip : v2)
            EXPECT_TRUE(ReadFile(root + "/" + zip.rel) == ReadFile(mirror.served / ("v2/" + zip.rel))) << zip.rel;
    }

    GameVersion v1 = StoredGame(1), v2 = StoredGame(2);
    Mirror mirror;
};

TEST_F(TransferCopyUpdate, GivesTheOfficialArchivesForFewerBytes) {
    for (const char* mode : {"", "--bitwise"}) {
        SCOPED_TRACE(mode);
        ScopedTempDir root;
        WriteGame(v1, root.path());
        ToolResult result = Update(root.path(), mirror.Provided("v2-copy") + " " + mode);
        ASSERT_EQ(result.status, 0) << result.output;
        ExpectOfficialBytes(root.path());
        ExpectInstalled(root.path(), v2, false);
    }
    const uint64_t without = BytesSentFor("");
    const uint64_t with = BytesSentFor(mirror.Provided("v2-copy"));
    EXPECT_LT(with, without * 6 / 10) << "without the copy " << without << " bytes, with it " << with;
}

// The copy's manifest tells the truth about its own bytes but claims the target's contents for
// them: only inflating them shows the lie.
struct HostileCase {
    const char* name;
    std::string contents;  // what the copy's deflated data of the victim inflates to
    const char* message;
};

TEST_F(TransferCopyUpdate, CopyThatDoesNotInflateToTheTrustedFileIsDropped) {
    // The largest stored file the update needs: even a bomb deflates to fewer bytes.
    size_t victimAt = 0;
    for (size_t i = 0; i < v2[0].files.size(); i++)
        if (v2[0].files[i].method == 0 && v2[0].files[i].contents.size() > v2[0].files[victimAt].contents.size() &&
            v2[0].files[i].contents != v1[0].files[std::min(i, v1[0].files.size() - 1)].contents)
            victimAt = i;
    const GameFile& victim = v2[0].files[victimAt];
    ASSERT_EQ(victim.method, 0);
    ASSERT_GT(victim.contents.size(), 3000u);
    std::string wrong = victim.contents;
    wrong[wrong.size() / 2] ^= 0x20;
    const HostileCase cases[] = {
        {"other bytes of the same size", wrong, "other contents"},
        {"more than the trusted size", victim.contents + "tail", "does not inflate to the"},
        {"a bomb, still fewer bytes than the file", std::string(1 << 20, '\0'), "does not inflate to the"},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = mirror.served / "hostile";
        GameVersion hostile = v2;
        for (GameZip& zip : hostile)
            for (GameFile& file : zip.files) {
                file.method = 8;
                file.level = 9;
            }
        hostile[0].files[victimAt].contents = c.contents;
        WriteGame(hostile, dir);
        Ferry::Manifest lies = AnalyzeGame(dir, hostile);
        const Ferry::Manifest truth = AnalyzeGame(mirror.served / "v2", v2);
        for (int i = 0; i < lies.size(); i++)
            if (lies[i].filename == victim.name)
                for (int j = 0; j < truth.size(); j++)
                    if (truth[j].filename == victim.name) {
                        lies[i].contentsHash = truth[j].contentsHash;
                        lies[i].contentsSize = truth[j].contentsSize;
                        lies[i].crc32 = truth[j].crc32;
                    }
        Ferry::WriteIniFile((dir + "/manifest.iniz").c_str(), lies.WriteToIni());

        ScopedTempDir root;
        WriteGame(v1, root.path());
        ToolResult result = Update(root.path(), mirror.Provided("hostile"));
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        ExpectOfficialBytes(root.path());
    }
}

}  // namespace
