// The cache of fetched manifests: which slots count as cached or free, and slots that turn out
// damaged.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actions/ManifestCache.h"
#include "ferry/base/Ini.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "support/GameFixtures.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// One record, with a package name long enough that the payload spans several deflate blocks.
Ferry::IniData SmallManifestIni() {
    // The entry name and both hashes are filler: the tests never create glr_a.pk4, so the record
    // has to survive writing and reading, not describe a real file.
    Ferry::IniSect section = {{"contentsHash", std::string(64, 'a')},
                              {"compressedHash", std::string(64, 'b')},
                              {"byterange", "0-100"},
                              {"package", std::string(8000, 'p')},
                              {"crc32", "1"},
                              {"lastModTime", "2"},
                              {"compressionMethod", "8"},
                              {"gpbitFlag", "0"},
                              {"compressedSize", "70"},
                              {"contentsSize", "90"},
                              {"internalAttribs", "0"},
                              {"externalAttribs", "0"}};
    return {{"File glr_a.pk4||a.txt", section}};
}

// Members are built in the order declared, so temp must stay first: dir and cache take their paths
// from it. It is also destroyed last, after the cache that works in it. Building the cache does
// not need .ferry/mani to exist.
class ManifestCacheTest : public testing::Test {
protected:
    // The tests compare these paths as plain strings with what the cache returns, so the form must
    // match to the character: slot 2 is the install directory followed by /.ferry/mani/2.iniz.
    std::string Slot(int k) const { return dir + "/" + std::to_string(k) + ".iniz"; }
    void WriteManifestSlot(int k) { Ferry::WriteIniFile(Slot(k).c_str(), SmallManifestIni()); }

    ScopedTempDir temp;
    const std::string dir = temp / ".ferry/mani";
    Actions::ManifestCache cache{temp.path()};
    CapturingLogger capture;
};

TEST_F(ManifestCacheTest, FirstScanCreatesTheFolderAndOffersSlotsFromZero) {
    cache.Scan(2);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(cache.CachedPaths().empty());
    // Three slots are asked for after a scan for two. The number given to Scan is a minimum, and a
    // small scan finds more free slots than requested.
    EXPECT_EQ(cache.FreeSlots(3), (std::vector<std::string>{Slot(0), Slot(1), Slot(2)}));
    EXPECT_TRUE(capture.Contains("Detected 0 manifests in cache"));
}

TEST_F(ManifestCacheTest, ZipsAreCachedAndAnythingElseFreesItsSlot) {
    fs::create_directories(dir);
    WriteManifestSlot(0);
    WriteFile(Slot(2), "not a zip at all");
    WriteManifestSlot(3);
    fs::create_directories(Slot(4));  // a folder: neither cached, nor removed, nor free

    cache.Scan(1);

    EXPECT_EQ(cache.CachedPaths(), (std::vector<std::string>{Slot(0), Slot(3)}));
    // Slots 0 and 3 hold manifests and 4 is blocked by the folder, so the first four free numbers
    // are 1, 2, 5 and 6. Slot 2 counts because the scan deleted the bad file in it.
    EXPECT_EQ(cache.FreeSlots(4), (std::vector<std::string>{Slot(1), Slot(2), Slot(5), Slot(6)}));
    EXPECT_TRUE(fs::is_directory(Slot(4)));
    EXPECT_FALSE(fs::exists(Slot(2)));
    EXPECT_TRUE(capture.Contains("Removing " + Slot(2) + " from manifest cache since it is not a valid zip"));
    EXPECT_TRUE(capture.Contains("Detected 2 manifests in cache"));
}

TEST_F(ManifestCacheTest, ScanGoesOnUntilEnoughSlotsAreFree) {
    fs::create_directories(dir);
    WriteManifestSlot(1);
    cache.Scan(1200);
    std::vector<std::string> free = cache.FreeSlots(1200);
    EXPECT_EQ(free.front(), Slot(0));
    EXPECT_EQ(free[1], Slot(2));
    // With slot 1 taken, the 1200 free slots are 0 and 2 to 1200, so the last number equals the
    // count.
    EXPECT_EQ(free.back(), Slot(1200));
    // One slot more than the scan found is an assertion error, not a shorter list. The 0 given to
    // rfind makes it a test of the prefix.
    EXPECT_EQ(ErrorOf([&] { cache.FreeSlots(1201); }).rfind("Assertion ", 0), 0u);
}

TEST_F(ManifestCacheTest, ReadingADamagedSlotDropsItAndReportsTheError) {
    fs::create_directories(dir);
    WriteManifestSlot(0);
    Ferry::Manifest expected;
    expected.ReadFromIni(SmallManifestIni(), temp.path());
    // No Scan comes first: reading a slot by its path does not depend on the lists that a scan
    // builds.
    Ferry::Manifest read = cache.ReadManifest(Slot(0), temp.path());
    EXPECT_EQ(Ferry::FormatIniText(read.WriteToIni()), Ferry::FormatIniText(expected.WriteToIni()));
    EXPECT_EQ(read.size(), 1);

    // One changed byte leaves the file in place at its old size, so the damage has to be noticed
    // while reading it.
    FlipByte(Slot(0), fs::file_size(Slot(0)) / 2);
    EXPECT_NE(ErrorOf([&] { cache.ReadManifest(Slot(0), temp.path()); }), "<no error>");
    EXPECT_FALSE(fs::exists(Slot(0)));
    EXPECT_TRUE(capture.Contains("Removing " + Slot(0) + " from manifest cache since it cannot be read"));
}

// A folder of the cache linked elsewhere is used only while it resolves inside the install
// directory; nothing is created outside. A slot that is a link is free, never read as cached.
TEST_F(ManifestCacheTest, LinkedFoldersOnlyInsideAndLinkedSlotsAreFree) {
    ScopedTempDir outside;
    // The refusal names the directory with links resolved, and the system's temporary directory
    // may itself lie behind a link, so the expected text needs the canonical path.
    const std::string resolved = fs::canonical(outside.path()).string();
    struct Case {
        const char* linked;  // relative to the install directory
        bool inside;
        std::string error;
    };
    // The refused path depends on where the link sits. With .ferry linked, the mani folder is
    // already refused; with mani linked, the folder is there and the refusal names slot 0 inside
    // it.
    const Case cases[] = {
        {".ferry", false,
         "Refusing to write " + temp / ".ferry/mani: its directory resolves to " + resolved + ", outside " +
             temp.path()},
        {".ferry/mani", false,
         "Refusing to write " + dir + "/0.iniz: its directory resolves to " + resolved + ", outside " + temp.path()},
        {".ferry/mani", true, "<no error>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.linked) + (c.inside ? " inside" : " outside"));
        // On a link, remove_all deletes the link and not what it points to, so the outside folder
        // survives from one case to the next.
        fs::remove_all(temp / ".ferry");
        fs::remove_all(temp / "elsewhere");
        fs::create_directories(fs::path(temp / c.linked).parent_path());
        std::string target = outside.path();
        if (c.inside) {
            target = temp / "elsewhere";
            fs::create_directories(target);
        }
        fs::create_directory_symlink(target, temp / c.linked);
        EXPECT_EQ(ErrorOf([&] { cache.Scan(1); }), c.error);
        EXPECT_TRUE(ListFilesBelow(outside.path()).empty());
        // The list of files would miss an empty folder created outside; this check catches that
        // too.
        EXPECT_TRUE(fs::is_empty(outside.path()));
    }

    fs::remove_all(temp / ".ferry");
    fs::create_directories(dir);
    Ferry::WriteIniFile((outside / "other.iniz").c_str(), SmallManifestIni());
    // The link leads to a valid manifest, so a scan that followed it would report slot 0 as
    // cached.
    fs::create_symlink(outside / "other.iniz", Slot(0));
    cache.Scan(1);
    EXPECT_TRUE(cache.CachedPaths().empty());
    EXPECT_EQ(cache.FreeSlots(1), std::vector<std::string>{Slot(0)});
}

}  // namespace
