#pragma once

// Shared by the tests that run `ferry update` end to end: versions of the synthetic game
// published on a real nginx, an install directory with files of the player's own, and an
// independent check of the installed result.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

namespace update_test {

using namespace testing_support;

inline Ferry::Manifest AnalyzeGame(const std::string& dir, const GameVersion& game) {
    Ferry::Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir + "/" + zip.rel, dir, "game");
    return manifest;
}

// Versions of the game published on a real nginx: "<version>/" holds the archives and
// "<version>/manifest.iniz" describes them.
class Mirror {
public:
    Mirror() : nginx(served.path()) {}
    void Publish(const std::string& version, const GameVersion& game) {
        WriteGame(game, served / version);
        Ferry::WriteIniFile((served / version + "/manifest.iniz").c_str(),
                            AnalyzeGame(served / version, game).WriteToIni());
    }
    std::string ManifestUrl(const std::string& version) const { return nginx.Url(version + "/manifest.iniz"); }
    std::string Provided(const std::string& version) const {
        return "--provided " + ShellQuote(ManifestUrl(version) + "@" + nginx.Url(version));
    }

    ScopedTempDir served;
    NginxServer nginx;
};

struct ToolResult {
    int status;
    std::string output;
};

inline ToolResult RunFerry(const std::string& args) {
    ToolResult result;
    result.output = RunCommand(std::string(FERRY_TOOL_PATH) + " " + args + " 2>&1", &result.status);
    return result;
}

inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& rel : ListFilesBelow(dir)) files[rel] = ReadFile(dir + "/" + rel);
    return files;
}

inline std::string ManagedArgs(const std::vector<std::string>& zips) {
    std::string args;
    for (const std::string& zip : zips) args += " --managed " + zip;
    return args;
}

inline std::vector<std::string> ZipsOf(const GameVersion& game) {
    std::vector<std::string> zips;
    for (const GameZip& zip : game) zips.push_back(zip.rel);
    return zips;
}

// The player's own files beside the game: never to be touched by an update.
inline GameVersion PlayersOwnArchives() {
    return {{"mods/mine.zip", {GameFile{"mine.txt", "my own mod", 8, 6, 0x5A210000u, 1, 0}}}};
}
const char* const PLAYERS_TEXT_FILE = "readme.txt";

// Installs `game` into `root` as if by hand, with files of the player's own beside it.
inline void InstallByHand(const GameVersion& game, const std::string& root) {
    WriteGame(game, root);
    WriteGame(PlayersOwnArchives(), root);
    WriteFile(root + "/" + PLAYERS_TEXT_FILE, "not a game archive");
}

// `root` holds exactly `game` (and the player's files) by an independent reading, every archive
// passes `unzip -t`, and manifest.iniz describes what is on disk.
inline void ExpectInstalled(const std::string& root, const GameVersion& game, bool withPlayersFiles) {
    EXPECT_EQ(TestArchivesWithUnzip(root), "");
    GameVersion expected = game;
    if (withPlayersFiles) {
        GameVersion own = PlayersOwnArchives();
        expected.insert(expected.end(), own.begin(), own.end());
    }
    EXPECT_EQ(ListGameContents(root), ExpectedGameContents(expected));
    std::vector<std::string> files = {"manifest.iniz"};
    for (const GameZip& zip : expected) files.push_back(zip.rel);
    if (withPlayersFiles)
        files.push_back(PLAYERS_TEXT_FILE);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(ListFilesBelow(root), files);
    // Package names aside: files kept in place keep the empty package of the local scan.
    Ferry::Manifest written;
    written.ReadFromIni(Ferry::ReadIniFile((root + "/manifest.iniz").c_str()), root);
    Ferry::Manifest analysed = AnalyzeGame(root, game);
    for (Ferry::Manifest* m : {&written, &analysed})
        for (int i = 0; i < m->size(); i++) (*m)[i].package = "";
    EXPECT_TRUE(Ferry::FormatIniText(written.WriteToIni()) == Ferry::FormatIniText(analysed.WriteToIni()));
}

}  // namespace update_test
