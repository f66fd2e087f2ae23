#pragma once

// Versions of a small synthetic game, written as real zip archives, for tests of scanning,
// planning, downloading and repacking. Version 1 and 2 differ the way real updates do: files
// changed, added, removed, moved between archives, recompressed at another level or method,
// archives added and dropped; some files exist in two archives at once.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct GameFile {
    std::string name;
    std::string contents;
    int method = 8;  // 0 stored, 8 deflated
    int level = -1;  // zlib level for deflated files; -1 is zlib's default
    uint32_t dosDate = 0;
    uint16_t internalAttribs = 0;
    uint32_t externalAttribs = 0;
};

struct GameZip {
    std::string rel;  // path below the game directory, e.g. "base/pak000.pk4"
    std::vector<GameFile> files;
};

using GameVersion = std::vector<GameZip>;

// Version 1 or 2 of the synthetic game (a few hundred files in five or six archives), each
// archive's files in name order.
GameVersion SyntheticGame(int version);

// Version 1 or 2 of a game that stores most of its files, compressible ones too, as games do:
// stored models (most of them changed in version 2), stored sounds that do not compress, and one
// deflated script; for updates that take stored files from a transfer copy.
GameVersion StoredGame(int version);

// `archives` archives "<prefix>NNN.pk4" of `filesPerArchive` stored files of random bytes, about
// `fileSize` each: a game whose download is many requests of similar size, so that a stop
// anywhere loses little of it.
GameVersion ManyArchivesGame(const std::string& prefix, int archives, int filesPerArchive, size_t fileSize);

// Writes every archive of `game` below `dir` with minizip, in the shape the engine accepts
// (no extra fields, no data descriptors), creating directories as needed.
void WriteGame(const GameVersion& game, const std::string& dir);

// An independent account of every .pk4/.zip below `dir`, made by Python's zipfile and
// hashlib.blake2s: one sorted line "zip||file <blake2s of contents>" per file.
std::string ListGameContents(const std::string& dir);

// The same account made from `game` itself, for comparing with an installed directory.
std::string ExpectedGameContents(const GameVersion& game);

// Runs `unzip -tq` on every .pk4/.zip below `dir`; empty when every archive passes,
// otherwise the output of the failing ones.
std::string TestArchivesWithUnzip(const std::string& dir);

// Relative paths of all regular files below `dir`, sorted.
std::vector<std::string> ListFilesBelow(const std::string& dir);

}  // namespace testing_support
