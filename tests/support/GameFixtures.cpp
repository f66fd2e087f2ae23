/*
 * Builds small game versions in memory and writes them to disk as zip archives for tests to scan
 * and update. File contents, sizes and dates come from a generator seeded with the file's name and
 * variant, so two versions share a file exactly when both are equal. The version builders return
 * plain lists of archives, and WriteGame turns such a list into real files. To verify a directory,
 * ListGameContents and ExpectedGameContents run the same Python script, one on the disk and one on
 * the in-memory game, so that their texts can be compared directly.
 */
#include "support/GameFixtures.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/TestSupport.h"

namespace testing_support {

namespace {

// Deterministic contents: the same (name, variant) always gives the same bytes.
class Generator {
public:
    // Folds every byte of the seed text into the state. The shifts and xors in Next can never
    // leave zero, so a state of zero would give zeros forever and is replaced by 1.
    explicit Generator(const std::string& seedText) {
        for (char c : seedText) _state = (_state ^ uint8_t(c)) * 0x100000001B3ull;
        if (_state == 0)
            _state = 1;
    }
    // Each call advances the state, so the order of draws is part of the result: an extra draw in
    // TextFile or BinaryFile would change everything drawn after it.
    uint64_t Next() {
        _state ^= _state << 13;
        _state ^= _state >> 7;
        _state ^= _state << 17;
        return _state;
    }
    // Appends whole words until the size is reached, then cuts the last one: for size 8, "gloam"
    // and "shadow" become "gloamsha". The few repeated words keep the text compressible.
    std::string Text(size_t size) {
        static const char* const WORDS[] = {"gloam", "reach ", "stone", "\n", "torch ", "shadow", "guard ",
                                            "key",   "lock ",  "rope",  " ",  "arrow",  "water ", "moss"};
        std::string text;
        while (text.size() < size) text += WORDS[Next() % (sizeof(WORDS) / sizeof(WORDS[0]))];
        text.resize(size);
        return text;
    }
    // One draw per byte, of which the low eight bits are kept; unlike Text, this leaves deflate
    // almost nothing to gain.
    std::string Bytes(size_t size) {
        std::string bytes(size, '\0');
        for (char& b : bytes) b = char(Next() & 0xFF);
        return bytes;
    }

private:
    uint64_t _state = 0xCBF29CE484222325ull;
};

// The size runs from minSize to maxSize - 1, so maxSize must be greater than minSize, or the
// remainder has no valid divisor. The size is drawn first, then the contents, then the date. The
// level is not part of the seed: changing it alone keeps the contents.
GameFile TextFile(const std::string& name, int variant, int level, size_t minSize, size_t maxSize) {
    Generator gen(name + "#" + std::to_string(variant));
    GameFile file;
    file.name = name;
    file.contents = gen.Text(minSize + gen.Next() % (maxSize - minSize));
    file.method = 8;
    file.level = level;
    file.dosDate = 0x5A210000u + uint32_t(gen.Next() % 0x8000);
    file.internalAttribs = 1;
    file.externalAttribs = 0x20;
    return file;
}

// The stored counterpart of TextFile, with the same seed rule, size range and need for maxSize
// above minSize.
GameFile BinaryFile(const std::string& name, int variant, size_t minSize, size_t maxSize) {
    Generator gen(name + "#" + std::to_string(variant));
    GameFile file;
    file.name = name;
    file.contents = gen.Bytes(minSize + gen.Next() % (maxSize - minSize));
    file.method = 0;
    file.level = 0;
    file.dosDate = 0x58A10000u + uint32_t(gen.Next() % 0x8000);
    file.externalAttribs = 0x81A40000u;
    return file;
}

// The pattern must take exactly one int: "maps/m%02d.map" with 7 gives "maps/m07.map". Results
// longer than 127 characters are cut.
std::string Numbered(const char* pattern, int n) {
    char buffer[128];
    snprintf(buffer, sizeof(buffer), pattern, n);
    return buffer;
}

GameFile Texture(int n, int variant = 1) {
    return TextFile(Numbered("textures/t%03d.dds", n), variant, 9, 200, 6000);
}
GameFile Sound(int n) {
    return BinaryFile(Numbered("sound/s%03d.ogg", n), 1, 100, 3000);
}
GameFile Map(int n) {
    return TextFile(Numbered("maps/m%02d.map", n), 1, 1, 500, 9000);
}
GameFile MissionFile(int n) {
    return TextFile(Numbered("mission1/f%02d.txt", n), 1, -1, 50, 4000);
}

// The contents were generated from the old name, so the copy stays byte for byte the same file
// under a new one. Generating it afresh with the new name would give other bytes.
GameFile Renamed(GameFile file, const std::string& name) {
    file.name = name;
    return file;
}

GameVersion Version1() {
    GameZip pak000{"base/pak000.pk4", {}}, pak001{"base/pak001.pk4", {}}, maps{"base/maps/maps.pk4", {}};
    GameZip mission{"fms/mission1/mission1.pk4", {}}, legacy{"base/legacy.pk4", {}}, dupes{"base/dupes.pk4", {}};
    for (int i = 0; i < 120; i++) pak000.files.push_back(Texture(i));
    for (int i = 0; i < 80; i++) pak001.files.push_back(Sound(i));
    for (int i = 0; i < 40; i++) maps.files.push_back(Map(i));
    maps.files.push_back(Renamed(Texture(5), "maps/shared_t005.dds"));  // the same file in two archives
    for (int i = 0; i < 30; i++) mission.files.push_back(MissionFile(i));
    mission.files.push_back(Texture(10));
    for (int i = 0; i < 10; i++)  // found nowhere else
        legacy.files.push_back(TextFile(Numbered("legacy/l%02d.bin", i), 1, 2, 100, 2000));
    for (int i = 20; i < 30; i++)  // every file also lies elsewhere
        dupes.files.push_back(Texture(i));
    // These sounds are in pak001 too, so dropping this archive in version 2 loses no contents.
    for (int i = 0; i < 5; i++) dupes.files.push_back(Sound(i));
    return {pak000, pak001, maps, mission, legacy, dupes};
}

// Against version 1, legacy and dupes are gone, pak002 is new, and textures 120 to 124 are added.
// The numbers here depend on the ranges in Version1, so change both together.
GameVersion Version2() {
    GameZip pak000{"base/pak000.pk4", {}}, pak001{"base/pak001.pk4", {}}, maps{"base/maps/maps.pk4", {}};
    GameZip pak002{"base/pak002.pk4", {}}, mission{"fms/mission1/mission1.pk4", {}};
    for (int i = 0; i < 125; i++) {
        // Textures 100 to 104 vanish altogether, 50 to 59 go to pak002 and 60 to 64 go to maps.
        if ((i >= 100 && i < 105) || (i >= 50 && i < 65))
            continue;  // removed, or moved to other archives
        // Textures 0 to 11 get new contents under their old names.
        pak000.files.push_back(Texture(i, i < 12 ? 2 : 1));
    }
    for (int i = 0; i < 80; i++) pak001.files.push_back(Sound(i));
    // Maps 0 to 4 are left out here because they move to pak002 below.
    for (int i = 5; i < 40; i++) maps.files.push_back(Map(i));
    for (int i = 60; i < 65; i++) maps.files.push_back(Texture(i));
    // Still variant 1, while pak000 now holds variant 2 of texture 5: the old contents live on
    // only in this archive. The same goes for texture 10 in the mission archive.
    maps.files.push_back(Renamed(Texture(5), "maps/shared_t005.dds"));
    for (int i = 50; i < 60; i++) pak002.files.push_back(Texture(i));
    for (int i = 0; i < 5; i++) pak002.files.push_back(Map(i));
    for (int i = 0; i < 20; i++) pak002.files.push_back(TextFile(Numbered("new/n%02d.def", i), 1, 6, 100, 3000));
    for (int i = 0; i < 30; i++) {
        GameFile file = MissionFile(i);
        if (i < 10)
            file.level = 9;  // same contents, other flags
        else if (i < 15)
            file.method = file.level = 0;  // same contents, other method
        // Files 0 to 9 differ from version 1 only in level and 10 to 14 in method and level; 15 to
        // 29 are unchanged. The fields are set after generation, so the contents stay equal
        // throughout.
        mission.files.push_back(file);
    }
    mission.files.push_back(Texture(10));
    return {pak000, pak001, maps, pak002, mission};
}

void Check(int result, const std::string& what) {
    if (result != ZIP_OK)
        throw std::runtime_error("minizip failed (" + std::to_string(result) + ") on " + what);
}

}  // namespace

GameVersion SyntheticGame(int version) {
    GameVersion game;
    if (version == 1)
        game = Version1();
    else if (version == 2)
        game = Version2();
    else
        throw std::invalid_argument("no such game version " + std::to_string(version));
    // Published archives are normalized: entries in name order, as a manifest lists them.
    for (GameZip& zip : game)
        std::sort(zip.files.begin(), zip.files.end(),
                  [](const GameFile& a, const GameFile& b) { return a.name < b.name; });
    return game;
}

// The version doubles as the variant number below, so other values must be refused first; they
// would otherwise quietly yield yet another game.
GameVersion StoredGame(int version) {
    if (version != 1 && version != 2)
        throw std::invalid_argument("no such game version " + std::to_string(version));
    GameZip pak000{"base/pak000.pk4", {}}, pak001{"base/pak001.pk4", {}};
    for (int i = 0; i < 40; i++) {
        // A fifth of the models stays the same; version 2 changes the rest and adds some.
        GameFile model = TextFile(Numbered("models/m%03d.mdl", i), i % 5 == 0 ? 1 : version, 0, 500, 6000);
        // TextFile marks its result as deflated; overriding that here gives a stored file whose
        // contents would still compress well.
        model.method = 0;
        (i % 2 ? pak001 : pak000).files.push_back(model);
    }
    // The version is the variant, so all eight sounds differ between the two versions.
    for (int i = 0; i < 8; i++) pak000.files.push_back(BinaryFile(Numbered("sound/s%02d.ogg", i), version, 500, 4000));
    pak001.files.push_back(TextFile("scripts/main.script", version, 9, 500, 3000));
    if (version == 2)
        for (int i = 0; i < 6; i++) {
            // Numbered apart from the models above, under names that version 1 lacks.
            GameFile added = TextFile(Numbered("models/new%02d.mdl", i), 2, 0, 500, 4000);
            added.method = 0;
            pak001.files.push_back(added);
        }
    GameVersion game = {pak000, pak001};
    for (GameZip& zip : game)
        std::sort(zip.files.begin(), zip.files.end(),
                  [](const GameFile& a, const GameFile& b) { return a.name < b.name; });
    return game;
}

// File sizes run from fileSize to fileSize + 999. Nothing is sorted here: three-digit numbers are
// already in name order for up to 1000 files per archive.
GameVersion ManyArchivesGame(const std::string& prefix, int archives, int filesPerArchive, size_t fileSize) {
    GameVersion game;
    for (int a = 0; a < archives; a++) {
        GameZip zip{prefix + Numbered("%03d.pk4", a), {}};
        for (int f = 0; f < filesPerArchive; f++)
            zip.files.push_back(
                BinaryFile(Numbered("data/f%03d.bin", f) + "#" + zip.rel, 1, fileSize, fileSize + 1000));
        // The archive's path was added to the name only as seed, so that f000 differs from archive
        // to archive. "data/f000.bin#x001.pk4" becomes "data/f000.bin" again.
        for (GameFile& file : zip.files) file.name = file.name.substr(0, file.name.find('#'));
        game.push_back(zip);
    }
    return game;
}

void WriteGame(const GameVersion& game, const std::string& dir) {
    for (const GameZip& zip : game) {
        std::string path = dir + "/" + zip.rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // This mode starts a new archive, so an existing file at the path is overwritten, not
        // extended.
        zipFile handle = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
        if (!handle)
            throw std::runtime_error("cannot create " + path);
        for (const GameFile& file : zip.files) {
            // Zeroed first, because minizip also reads the calendar date in this struct when
            // dosDate is 0.
            zip_fileinfo info = {};
            info.dosDate = file.dosDate;
            info.internal_fa = file.internalAttribs;
            info.external_fa = file.externalAttribs;
            // The null and zero pairs leave out the local and global extra fields, and the last
            // null the comment. Entries land in the archive in the order of the list.
            Check(zipOpenNewFileInZip(handle, file.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, file.method,
                                      file.level),
                  path + "||" + file.name);
            Check(zipWriteInFileInZip(handle, file.contents.data(), unsigned(file.contents.size())), file.name);
            Check(zipCloseFileInZip(handle), file.name);
        }
        // Closing writes the central directory, without which the archive cannot be read, so its
        // result is checked like the others.
        Check(zipClose(handle, nullptr), path);
    }
}

static std::string ScriptPath() {
    return std::string(TESTS_SOURCE_DIR) + "/support/game_contents.py";
}

std::string ListGameContents(const std::string& dir) {
    int status = -1;
    // The starting status of -1 counts as failure unless RunCommand sets it to 0.
    std::string out = RunCommand("python3 " + ShellQuote(ScriptPath()) + " " + ShellQuote(dir), &status);
    if (status != 0)
        throw std::runtime_error("game_contents.py failed on " + dir + ":\n" + out);
    return out;
}

std::string ExpectedGameContents(const GameVersion& game) {
    static const char HEX[] = "0123456789abcdef";
    ScopedTempDir tmp;
    std::string input;
    for (const GameZip& zip : game)
        for (const GameFile& file : zip.files) {
            // One line per file: archive, "||", name, a tab, then the contents in hex, which keeps
            // newlines and zero bytes from breaking the line format.
            input += zip.rel + "||" + file.name + "\t";
            for (unsigned char c : file.contents) {
                // High half first, so byte 0x4A becomes "4a". The unsigned type keeps the index
                // within 0 to 15.
                input += HEX[c >> 4];
                input += HEX[c & 15];
            }
            input += "\n";
        }
    WriteFile(tmp / "expected.txt", input);
    int status = -1;
    std::string out =
        RunCommand("python3 " + ShellQuote(ScriptPath()) + " < " + ShellQuote(tmp / "expected.txt"), &status);
    if (status != 0)
        throw std::runtime_error("game_contents.py failed on expected contents");
    return out;
}

std::string TestArchivesWithUnzip(const std::string& dir) {
    std::string failures;
    for (const std::string& rel : ListFilesBelow(dir)) {
        std::string lower = rel;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // Names under four characters are skipped first, since size() - 4 would wrap around.
        // compare returns 0 on a match, so a file is passed over only when it has neither ending;
        // "PAK.PK4" counts, thanks to the lower-case copy.
        if (lower.size() < 4 ||
            (lower.compare(lower.size() - 4, 4, ".pk4") && lower.compare(lower.size() - 4, 4, ".zip")))
            continue;
        int status = -1;
        std::string out = RunCommand("unzip -tq " + ShellQuote(dir + "/" + rel) + " 2>&1", &status);
        if (status != 0)
            failures += rel + ": " + out;
    }
    return failures;
}

std::vector<std::string> ListFilesBelow(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(std::filesystem::relative(entry.path(), dir).string());
    // Directory iteration has no fixed order, so sorting is what makes the lists comparable
    // between runs.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace testing_support
