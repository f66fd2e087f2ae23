#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "LastUpdate.h"
#include "ManifestSource.h"
#include "TerminalProgress.h"
#include "ferry/base/Executor.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/PhaseTimer.h"
#include "ferry/base/RunLock.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/http/Downloader.h"
#include "ferry/manifest/Analyze.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/manifest/WantedContents.h"
#include "ferry/update/Clean.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/FinishUpdate.h"
#include "ferry/update/UpdateProcess.h"

namespace {

const char* const USAGE =
    "Usage: ferry update ROOT --target MANIFEST [--provided MANIFEST[@BASE_URL]]... [--managed ZIP]...\n"
    "                    [--bitwise] [--no-multipart] [--threads N] [--ca-file PEM]\n"
    "MANIFEST is a local .ini/.iniz file or an http:// or https:// URL of one. A provided manifest\n"
    "describes archives at BASE_URL, or else next to itself; every .pk4/.zip below ROOT is analysed\n"
    "as a local source, and downloads are verified, on N threads (0, the default: one per hardware\n"
    "thread). --ca-file trusts the certificates of PEM instead of the system's store.\n"
    "The update may rewrite or delete the archives the target names, those ROOT/manifest.iniz names\n"
    "(what the last update here installed) and those given with --managed; it never touches any\n"
    "other archive.\n";
constexpr int MISSING_FILES_SHOWN = 5;

struct ProvidedArg {
    std::string manifest;
    std::string baseUrl;  // empty: the archives lie next to the manifest
};

struct UpdateArgs {
    std::string root;
    std::string target;
    std::vector<ProvidedArg> provided;
    std::vector<std::string> managed;
    bool bitwise = false;
    bool noMultipart = false;
    int threads = 0;
    std::string caFile;
};

bool ParseArgs(int argc, char** argv, UpdateArgs& args) {
    for (int i = 0; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--target" && hasValue) {
            args.target = argv[++i];
        } else if (arg == "--provided" && hasValue) {
            std::string value = argv[++i];
            size_t at = value.rfind("@http://");
            if (at == std::string::npos)
                at = value.rfind("@https://");
            if (at == std::string::npos)
                args.provided.push_back({value, ""});
            else
                args.provided.push_back({value.substr(0, at), value.substr(at + 1)});
        } else if (arg == "--managed" && hasValue) {
            args.managed.push_back(argv[++i]);
        } else if (arg == "--bitwise") {
            args.bitwise = true;
        } else if (arg == "--no-multipart") {
            args.noMultipart = true;
        } else if (arg == "--threads" && hasValue) {
            if (!ParseThreadsOption("update", argv[++i], args.threads))
                return false;
        } else if (arg == "--ca-file" && hasValue) {
            args.caFile = argv[++i];
        } else if (arg.size() > 0 && arg[0] != '-' && args.root.empty()) {
            args.root = arg;
        } else {
            return false;
        }
    }
    return !args.root.empty() && !args.target.empty();
}

bool IsGameArchive(const std::string& relPath) {
    std::string lower = relPath;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(tolower(c)); });
    auto endsWith = [&](const char* suffix) {
        size_t n = strlen(suffix);
        return lower.size() > n && lower.compare(lower.size() - n, n, suffix) == 0;
    };
    return endsWith(".pk4") || endsWith(".zip");
}

// On every core, and only the entries that may hold a target file: the scan of the old archives
// is most of an update's time otherwise. The update drops the old files it does not use, so the
// others need only be walked and checked. An archive the update may not touch need not be one
// the analysis accepts (a player's own mod, say): it is only skipped as a source. A managed one
// must be understood before it is rewritten or deleted. `bytesRead` receives what the analysis
// reads of all archives.
Ferry::Manifest AnalyzeLocalArchives(const std::string& root, const std::set<std::string>& managed,
                                     const Ferry::WantedContents& wanted, Ferry::Executor& executor,
                                     uint64_t& bytesRead) {
    std::vector<std::string> archives;
    for (const std::string& rel : Ferry::EnumerateFilesInDirectory(root, true))
        if (IsGameArchive(rel))
            archives.push_back(Ferry::PathAR::FromRel(rel, root).abs);
    for (const std::string& rel : Ferry::EnumerateSpecialFiles(root))
        if (IsGameArchive(rel))
            Ferry::g_logger->warningf("Skipping %s/%s: not a regular file", root.c_str(), rel.c_str());
    std::sort(archives.begin(), archives.end());
    std::vector<uint64_t> sizes;
    bytesRead = 0;
    for (const std::string& archive : archives) {
        sizes.push_back(Ferry::BytesToAnalyze(archive, wanted));
        bytesRead += sizes.back();
    }
    try {
        Ferry::ErrorsHeldHere held;
        TerminalProgress terminal("Analysing", bytesRead);
        return Ferry::DoAnalyze(root, archives, sizes, false, executor, terminal.Callback(), wanted);
    } catch (const Ferry::ErrorException&) {
    }
    Ferry::Manifest local;
    for (size_t i = 0; i < archives.size(); i++) {
        const std::string& archive = archives[i];
        try {
            Ferry::ErrorsHeldHere held;
            local.AppendManifest(Ferry::DoAnalyze(root, {archive}, {sizes[i]}, false, executor, {}, wanted));
        } catch (const Ferry::ErrorException& e) {
            if (managed.count(archive))
                Ferry::g_logger->errorf(e.code, "Cannot analyse %s, which the update may rewrite: %s", archive.c_str(),
                                        e.what());
            Ferry::g_logger->warningf("Skipping %s, which the update leaves alone: %s", archive.c_str(), e.what());
        }
    }
    return local;
}

// What the repacked archives hold: the compressed sizes of all target files.
uint64_t TargetBytes(const Ferry::Manifest& target) {
    uint64_t bytes = 0;
    for (int i = 0; i < target.size(); i++) bytes += target[i].compressedSize;
    return bytes;
}

struct SizeLine {
    int files = 0;
    uint64_t bytes = 0;
};

// Prints the plan's sizes and returns the places of the files without a source.
std::vector<std::string> PrintPlan(const Ferry::UpdateProcess& process) {
    SizeLine inPlace, local, remote, missing;
    std::vector<std::string> missingPlaces;
    for (int i = 0; i < process.MatchCount(); i++) {
        const Ferry::UpdateProcess::Match& match = process.GetMatch(i);
        SizeLine* line = &missing;
        if (match.provided && match.provided->location == Ferry::FileLocation::InPlace)
            line = &inPlace;
        else if (match.provided && match.provided->location == Ferry::FileLocation::Remote)
            line = &remote;
        else if (match.provided)
            line = &local;
        else
            missingPlaces.push_back(Ferry::GetFullPath(match.target->zipPath->rel, match.target->filename));
        line->files++;
        line->bytes += match.target->compressedSize;
    }
    auto print = [](const char* label, const SizeLine& line) {
        printf("%-16s %7d files %14llu bytes\n", label, line.files, (unsigned long long)line.bytes);
    };
    print("In place:", inPlace);
    print("Copied locally:", local);
    print("To download:", remote);
    print("Missing:", missing);
    fflush(stdout);
    return missingPlaces;
}

// What the download step fetches: each remote byte range once, however many targets use it.
uint64_t BytesToDownload(const Ferry::UpdateProcess& process) {
    std::set<int> remote;
    uint64_t bytes = 0;
    for (int i = 0; i < process.MatchCount(); i++) {
        const Ferry::ManifestIter& source = process.GetMatch(i).provided;
        if (source && source->location == Ferry::FileLocation::Remote && remote.insert(source.index()).second)
            bytes += source->byterange[1] - source->byterange[0];
    }
    return bytes;
}

// Where the archives of a provided manifest lie: its base URL, or else the manifest's own
// directory (a mirror's URL or a local copy of one).
std::string ProvidedBase(const ProvidedArg& source, const std::string& root) {
    if (!source.baseUrl.empty())
        return source.baseUrl;
    if (Ferry::PathAR::IsHttp(source.manifest))
        return Ferry::GetDirPath(source.manifest);
    std::string dir = stdext::canonical(source.manifest).parent_path().string();
    // ROOT's archives are analysed anyway; listing them twice would give one byte range two
    // records, which the repacker refuses halfway through the update.
    if (dir == root || (dir.size() > root.size() && dir.compare(0, root.size() + 1, root + "/") == 0))
        Ferry::g_logger->errorf("Provided manifest %s describes archives below %s, which are analysed anyway",
                                source.manifest.c_str(), root.c_str());
    return dir;
}

void RunUpdate(const UpdateArgs& args) {
    // One for the manifests and the update: a server asked one range at a time stays so.
    Ferry::ServerRegistry servers;
    servers.SetCaFile(args.caFile);
    stdext::create_directories(args.root);
    const std::string root = stdext::canonical(args.root).string();
    Ferry::RunLock lock(root);

    Ferry::Manifest target, provided;
    {
        TempDir temp;  // gone before the long steps, so that a killed update leaves nothing in it
        target = LoadManifest(args.target, root, temp, servers);
        for (const ProvidedArg& source : args.provided) {
            const std::string base = ProvidedBase(source, root);
            if (source.manifest != args.target) {
                provided.AppendManifest(LoadManifest(source.manifest, base, temp, servers));
                continue;
            }
            // The target's own records describe the archives at the base as well: read once, the
            // manifest costs one parse, and one download that a second could not contradict.
            Ferry::Manifest same = target;
            same.ReRoot(base);
            provided.AppendManifest(std::move(same));
        }
    }
    std::set<std::string> managed = ArchivesOfLastUpdate(root);
    for (int i = 0; i < target.size(); i++) managed.insert(target[i].zipPath->abs);
    for (const std::string& zip : args.managed) {
        bool absolute = !zip.empty() && zip[0] == '/';
        managed.insert(absolute ? Ferry::PathAR::FromAbs(zip, root).abs : Ferry::PathAR::FromRel(zip, root).abs);
    }
    // Temporaries are only ever made for these archives; a player's file that merely begins
    // like one is left alone. Cleaned before the analysis, which would take them for sources.
    std::set<std::string> ownArchives;
    for (const std::string& zip : managed) ownArchives.insert(Ferry::PathAR::FromAbs(zip, root).rel);
    for (int i = 0; i < provided.size(); i++) ownArchives.insert(provided[i].zipPath->rel);
    const Ferry::ArchivePredicate isOwnArchive = [&ownArchives](const std::string& rel) {
        return ownArchives.count(rel) > 0;
    };
    Ferry::DoClean(root, isOwnArchive);

    // The one set of workers of the whole update, sized by --threads.
    Ferry::Executor executor(args.threads);
    Ferry::PhaseTimer analysis;
    uint64_t bytesRead = 0;
    Ferry::Manifest local = AnalyzeLocalArchives(root, managed, Ferry::WantedContents(target), executor, bytesRead);
    printf("%s\n", analysis.Summary("Analysed", bytesRead).c_str());
    local.AppendManifest(std::move(provided));
    const Ferry::Manifest kept = Ferry::AnalyzeKeptDownloads(root, Ferry::RecoverDownloadStore(root));

    Ferry::UpdateProcess process;
    process.SetExecutor(executor);
    process.SetServers(servers);
    process.Init(std::move(target), std::move(local), root);
    process.AddKeptDownloads(kept);
    for (const std::string& zip : managed) process.AddManagedZip(zip, false);
    bool complete =
        process.DevelopPlan(args.bitwise ? Ferry::UpdateType::BitwiseExact : Ferry::UpdateType::SameContents);
    std::vector<std::string> missing = PrintPlan(process);
    if (process.ResumedBytes() > 0) {
        printf("%s\n", Ferry::ResumingMessage(process.ResumedBytes()).c_str());
        fflush(stdout);
    }
    if (!complete) {
        std::string shown;
        for (size_t i = 0; i < missing.size() && i < size_t(MISSING_FILES_SHOWN); i++)
            shown += (i ? ", " : "") + missing[i];
        if (missing.size() > size_t(MISSING_FILES_SHOWN))
            shown += ", ...";
        Ferry::g_logger->errorf("Update plan is incomplete: %d target files are provided nowhere: %s",
                                int(missing.size()), shown.c_str());
    }

    uint64_t downloaded;
    Ferry::PhaseTimer download;
    {
        TerminalProgress downloading("Downloading", BytesToDownload(process)), verifying("Verifying");
        downloaded =
            process.DownloadRemoteFiles(downloading.Callback(), verifying.Callback(), USER_AGENT, args.noMultipart);
    }
    printf("%s\n", download.Summary("Downloaded", downloaded).c_str());
    fflush(stdout);
    Ferry::PhaseTimer repack;
    {
        TerminalProgress repacking("Repacking");
        // The reduced copies of old zips go in the cleanup below anyway.
        process.RepackZips(repacking.Callback(), Ferry::OldFiles::Drop);
    }
    printf("%s\n", repack.Summary("Repacked", TargetBytes(process.GetTargetManifest())).c_str());
    fflush(stdout);

    Ferry::PhaseTimer finalization;
    const Ferry::Manifest installed = Ferry::FinishUpdate(process, root + "/manifest.iniz");
    printf("%s\n", finalization.Summary("Finalized").c_str());
    printf("Update finished: %d files in place\n", installed.size());
}

}  // namespace

int RunUpdate(int argc, char** argv) {
    UpdateArgs args;
    if (!ParseArgs(argc, argv, args)) {
        fputs(USAGE, stderr);
        return 2;
    }
    return RunReportingErrors([&] { RunUpdate(args); });
}
