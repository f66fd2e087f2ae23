// Planning and manifest figures on synthetic manifests of a large game version.
//
//   plan_bench generate TARGET PROVIDED        builds the manifests only (the baseline)
//   plan_bench plan TARGET PROVIDED            develops the update plan
//   plan_bench write TARGET PROVIDED DIR       writes DIR/target.ini and DIR/provided.ini
//   plan_bench read DIR                        reads both back into manifests
//
// The target is a new version of TARGET files; the provided files are the old version installed
// (half of PROVIDED, 95 % of it unchanged) plus the new version on a mirror (the other half). Each
// mode prints "<stage> <seconds>" lines; peak memory is measured from outside, one mode per run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/UpdateProcess.h"

namespace {

const std::string ROOT = "/games/gloamreach";
const std::string MIRROR = "http://127.0.0.1:1/v2";
constexpr int FILES_PER_ZIP = 2000;
constexpr int CHANGED_EVERY = 20;  // one file in 20 differs between the versions

Ferry::HashDigest Digest(uint64_t seed) {
    Ferry::HashDigest digest;
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int i = 0; i < 4; i++) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        memcpy(digest.data + 8 * i, &x, 8);
    }
    return digest;
}

// File `index` of a version: the same place in every version, contents by `version`.
Ferry::FileMetainfo MakeFile(int index, int version, const std::string& root, Ferry::FileLocation location) {
    Ferry::FileMetainfo file;
    char zip[64], name[96];
    snprintf(zip, sizeof zip, "base/pak%03d.pk4", index / FILES_PER_ZIP);
    snprintf(name, sizeof name, "textures/set%03d/surface_%06d.tga", index % 997, index);
    file.zipPath = Ferry::PathAR::FromRel(zip, root);
    file.filename = name;
    file.location = location;
    uint32_t size = 1000 + uint32_t(index % 7919) * 13;
    uint32_t begin = uint32_t(index % FILES_PER_ZIP) * 120000u;
    file.byterange[0] = begin;
    file.byterange[1] = begin + 30 + uint32_t(strlen(name)) + size;
    file.lastModTime = 0x3CC16000u + uint32_t(index);
    file.compressionMethod = 8;
    file.compressedSize = size;
    file.contentsSize = size * 3;
    file.crc32 = uint32_t(index) * 2654435761u;
    bool changed = version > 1 && index % CHANGED_EVERY == 0;
    file.contentsHash = Digest(uint64_t(index) * 4 + (changed ? 1 : 0));
    file.compressedHash = Digest(uint64_t(index) * 4 + (changed ? 3 : 2));
    return file;
}

struct Manifests {
    Ferry::Manifest target, provided;
};

Manifests Generate(int targetCount, int providedCount) {
    Manifests m;
    for (int i = 0; i < targetCount; i++) m.target.AppendFile(MakeFile(i, 2, ROOT, Ferry::FileLocation::Local));
    int half = providedCount / 2;
    for (int i = 0; i < half; i++) m.provided.AppendFile(MakeFile(i, 1, ROOT, Ferry::FileLocation::Local));
    for (int i = 0; i < providedCount - half; i++)
        m.provided.AppendFile(MakeFile(i, 2, MIRROR, Ferry::FileLocation::Remote));
    return m;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Usage() {
    fputs("Usage: plan_bench generate|plan TARGET PROVIDED | write TARGET PROVIDED DIR | read DIR\n", stderr);
    return 2;
}

int Run(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    std::string mode = argv[1];
    auto start = std::chrono::steady_clock::now();
    if (mode == "read" && argc == 3) {
        std::string dir = argv[2];
        Ferry::Manifest target, provided;
        target.ReadFromIni(Ferry::ReadIniFile((dir + "/target.ini").c_str()), ROOT);
        provided.ReadFromIni(Ferry::ReadIniFile((dir + "/provided.ini").c_str()), ROOT);
        printf("read %.3f\nfiles %d\n", SecondsSince(start), target.size() + provided.size());
        return 0;
    }
    if (argc < 4)
        return Usage();
    Manifests m = Generate(atoi(argv[2]), atoi(argv[3]));
    printf("generate %.3f\n", SecondsSince(start));
    if (mode == "generate" && argc == 4)
        return 0;
    start = std::chrono::steady_clock::now();
    if (mode == "plan" && argc == 4) {
        Ferry::UpdateProcess process;
        process.Init(m.target, m.provided, ROOT);
        bool complete = process.DevelopPlan(Ferry::UpdateType::SameContents);
        printf("plan %.3f\ncomplete %d\n", SecondsSince(start), complete ? 1 : 0);
        return complete ? 0 : 1;
    }
    if (mode == "write" && argc == 5) {
        std::string dir = argv[4];
        Ferry::WriteIniFile((dir + "/target.ini").c_str(), m.target.WriteToIni());
        Ferry::WriteIniFile((dir + "/provided.ini").c_str(), m.provided.WriteToIni());
        printf("write %.3f\n", SecondsSince(start));
        return 0;
    }
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Ferry::ErrorException&) {
        return 1;  // the logger has printed the message
    }
}
