#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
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
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/PhaseTimer.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StopSignals.h"
#include "ferry/http/Downloader.h"
#include "ferry/manifest/Analyze.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/manifest/WantedContents.h"
#include "ferry/update/RunUpdate.h"

namespace {

const char* const USAGE =
    "Usage: ferry update ROOT --target MANIFEST [--provided MANIFEST[@BASE_URL]]... [--managed ZIP]...\n"
    "                    [--bitwise] [--no-multipart] [--threads N] [--ca-file PEM] [--create]\n"
    "                    [--force-scan]\n"
    "ROOT must be an existing directory; --create makes it (and its parents) first.\n"
    "MANIFEST is a local .ini/.iniz file or an http:// or https:// URL of one. A provided manifest\n"
    "describes archives at BASE_URL, or else next to itself; every .pk4/.zip below ROOT is analysed\n"
    "as a local source, and downloads are verified, on N threads (0, the default: one per hardware\n"
    "thread). --ca-file trusts the certificates of PEM instead of the system's store.\n"
    "--force-scan reads and checks every entry of every archive (CRC-32 and digests), not only those\n"
    "that may hold a target file: a damaged one is then fetched again like a missing one.\n"
    "The update may rewrite or delete the archives the target names, those ROOT/manifest.iniz names\n"
    "(what the last update here installed) and those given with --managed; it never touches any\n"
    "other archive.\n";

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
    bool create = false;
    bool forceScan = false;
};

// A path-or-URL whose scheme the downloader does not speak is refused, not taken for a file.
bool CheckManifestSource(const CommandLine& line, const char* option, const std::string& source) {
    const std::string problem = UnsupportedSchemeProblem(source);
    return problem.empty() || line.Refuse(std::string(option) + ": " + problem);
}

// Returns -1 when the arguments are complete, otherwise the exit code to stop with.
int ParseArgs(int argc, char** argv, UpdateArgs& args) {
    CommandLine line("update", USAGE);
    line.Value("--target", [&](const char* value) {
        args.target = value;
        return CheckManifestSource(line, "--target", args.target);
    });
    line.Value("--provided", [&](const char* text) {
        const std::string value = text;
        size_t at = value.rfind("@http://");
        if (at == std::string::npos)
            at = value.rfind("@https://");
        ProvidedArg provided{value, ""};
        if (at != std::string::npos) {
            provided = {value.substr(0, at), value.substr(at + 1)};
        } else if (size_t other = value.rfind('@'); other != std::string::npos) {
            // "MANIFEST@ftp://..." gives a base the downloader cannot fetch from.
            if (!CheckManifestSource(line, "--provided", value.substr(other + 1)))
                return false;
        }
        args.provided.push_back(provided);
        return CheckManifestSource(line, "--provided", provided.manifest);
    });
    line.Values("--managed", args.managed);
    line.Flag("--bitwise", args.bitwise);
    line.Flag("--no-multipart", args.noMultipart);
    line.Threads(args.threads);
    line.Value("--ca-file", args.caFile);
    line.Flag("--create", args.create);
    line.Flag("--force-scan", args.forceScan);
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 1, 1);
    if (stop >= 0)
        return stop;
    args.root = operands[0];
    if (args.target.empty()) {
        line.Refuse("--target MANIFEST is required");
        return 2;
    }
    return -1;
}

bool IsGameArchive(const std::string& relPath) {
    std::string lower = relPath;
    // Taken as unsigned char because tolower is undefined for negative values, which bytes above
    // 127 can be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(tolower(c)); });
    auto endsWith = [&](const char* suffix) {
        size_t n = strlen(suffix);
        // The name must be longer than the suffix: "Maps.PK4" is an archive, a bare ".pk4" is not.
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
                                     const Ferry::WantedContents& wanted, bool whole, Ferry::Executor& executor,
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
        sizes.push_back(whole ? stdext::file_size(archive) : Ferry::BytesToAnalyze(archive, wanted));
        bytesRead += sizes.back();
    }
    try {
        Ferry::ErrorsHeldHere held;
        TerminalProgress terminal("Analysing", bytesRead);
        return whole ? Ferry::DoAnalyzeInstalled(root, archives, false, executor, terminal.Callback())
                     : Ferry::DoAnalyze(root, archives, sizes, false, executor, terminal.Callback(), wanted);
    } catch (const Ferry::ErrorException&) {
    }
    Ferry::Manifest local;
    for (size_t i = 0; i < archives.size(); i++) {
        const std::string& archive = archives[i];
        try {
            Ferry::ErrorsHeldHere held;
            local.AppendManifest(whole ? Ferry::DoAnalyzeInstalled(root, {archive}, false, executor, {})
                                       : Ferry::DoAnalyze(root, {archive}, {sizes[i]}, false, executor, {}, wanted));
        } catch (const Ferry::ErrorException& e) {
            if (managed.count(archive))
                Ferry::g_logger->errorf(e.code, "Cannot analyse %s, which the update may rewrite: %s", archive.c_str(),
                                        e.what());
            Ferry::g_logger->warningf("Skipping %s, which the update leaves alone: %s", archive.c_str(), e.what());
        }
    }
    return local;
}

// The plan's sizes, before anything is fetched.
void PrintPlan(const Ferry::UpdateProcess& process) {
    const Ferry::PlanSizes sizes = Ferry::SizesOf(process);
    auto print = [](const char* label, const Ferry::PlanSizes::Part& part) {
        printf("%-16s %7d files %14llu bytes\n", label, part.files, (unsigned long long)part.bytes);
    };
    print("In place:", sizes.inPlace);
    print("Copied locally:", sizes.local);
    print("To download:", sizes.remote);
    print("Missing:", sizes.missing);
    fflush(stdout);
}

class TerminalPhase : public Ferry::PhaseProgress {
public:
    TerminalPhase(const char* stage, uint64_t totalBytes) : _terminal(stage, totalBytes) {}
    // A stop signal is heard through the progress, as a Cancel is in the installer.
    Ferry::ProgressCallback Callback() override {
        return [shown = _terminal.Callback()](double fraction, const char* message) {
            shown(fraction, message);
            return Ferry::StopAskedBySignal();
        };
    }

private:
    TerminalProgress _terminal;
};

// Where the archives of a provided manifest lie: its base URL, or else the manifest's own
// directory (a mirror's URL or a local copy of one).
std::string ProvidedBase(const ProvidedArg& source, const std::string& root) {
    // An explicit base URL wins and skips the check for archives below ROOT.
    if (!source.baseUrl.empty())
        return source.baseUrl;
    if (Ferry::PathAR::IsHttp(source.manifest))
        return Ferry::GetDirPath(source.manifest);
    // Made canonical because root is canonical too, and only then does comparing the texts tell
    // whether one lies below the other. The slash in the compared prefix keeps siblings apart:
    // /g/dm2 is not below /g/dm, but /g/dm/x is.
    std::string dir = stdext::canonical(source.manifest).parent_path().string();
    // ROOT's archives are analysed anyway; listing them twice would give one byte range two
    // records, which the repacker refuses halfway through the update.
    if (dir == root || (dir.size() > root.size() && dir.compare(0, root.size() + 1, root + "/") == 0))
        Ferry::g_logger->errorf("Provided manifest %s describes archives below %s, which are analysed anyway",
                                source.manifest.c_str(), root.c_str());
    return dir;
}

Ferry::UpdateSources LoadSources(const UpdateArgs& args, const std::string& root, Ferry::ServerRegistry& servers) {
    Ferry::UpdateSources sources;
    TempDir temp;  // gone before the long steps, so that a killed update leaves nothing in it
    sources.target = LoadManifest(args.target, root, temp, servers);
    for (const ProvidedArg& source : args.provided) {
        const std::string base = ProvidedBase(source, root);
        if (source.manifest != args.target) {
            sources.provided.AppendManifest(LoadManifest(source.manifest, base, temp, servers));
            continue;
        }
        // The target's own records describe the archives at the base as well: read once, the
        // manifest costs one parse, and one download that a second could not contradict.
        Ferry::Manifest same = sources.target;
        same.ReRoot(base);
        sources.provided.AppendManifest(std::move(same));
    }
    sources.managedZips = ArchivesOfLastUpdate(root);
    for (const std::string& zip : args.managed) {
        bool absolute = !zip.empty() && zip[0] == '/';
        sources.managedZips.insert(absolute ? Ferry::PathAR::FromAbs(zip, root).abs
                                            : Ferry::PathAR::FromRel(zip, root).abs);
    }
    return sources;
}

void RunUpdate(const UpdateArgs& args) {
    // One for the manifests and the update: a server asked one range at a time stays so.
    Ferry::ServerRegistry servers;
    servers.SetCaFile(args.caFile);
    // A mistyped ROOT must not receive the whole game.
    if (args.create)
        stdext::create_directories(args.root);
    else if (!stdext::is_directory(args.root))
        Ferry::g_logger->errorf(Ferry::lcFailure, "Root %s is not a directory (--create makes a new one)",
                                args.root.c_str());
    Ferry::UpdateRequest request;
    request.root = stdext::canonical(args.root).string();
    request.type = args.bitwise ? Ferry::UpdateType::BitwiseExact : Ferry::UpdateType::SameContents;
    request.blockMultipart = args.noMultipart;
    // The one set of workers of the whole update, sized by --threads.
    Ferry::Executor executor(args.threads);
    request.executor = &executor;
    request.servers = &servers;
    request.userAgent = USER_AGENT;
    request.manifestPath = request.root + "/manifest.iniz";
    const std::string& root = request.root;

    Ferry::UpdateCallbacks callbacks;
    callbacks.sources = [&args, &root, &servers] { return LoadSources(args, root, servers); };
    const bool whole = args.forceScan;
    callbacks.localSources = [&root, &executor, whole](const std::set<std::string>& managed,
                                                       const Ferry::Manifest& target) {
        Ferry::PhaseTimer analysis;
        uint64_t bytesRead = 0;
        Ferry::Manifest local =
            AnalyzeLocalArchives(root, managed, Ferry::WantedContents(target), whole, executor, bytesRead);
        printf("%s\n", analysis.Summary("Analysed", bytesRead).c_str());
        return local;
    };
    callbacks.planned = PrintPlan;
    callbacks.line = [](const std::string& line) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    };
    callbacks.progress = [](const char* stage, uint64_t totalBytes) -> std::unique_ptr<Ferry::PhaseProgress> {
        return std::make_unique<TerminalPhase>(stage, totalBytes);
    };
    Ferry::UpdateResult result;
    try {
        result = Ferry::RunUpdate(request, callbacks);
    } catch (const Ferry::ErrorException& e) {
        // Nothing but the root's own archives was offered: what the run lacks is a source.
        if (args.provided.empty() && std::string(e.what()).rfind("Update plan is incomplete", 0) == 0)
            Ferry::g_logger->warningf(
                "No --provided was given: name where the target's archives are with "
                "--provided MANIFEST[@BASE_URL]; for archives beside the target manifest, "
                "--provided %s",
                args.target.c_str());
        throw;
    }
    printf("Update finished: %d files in place\n", result.installed.size());
}

}  // namespace

int RunUpdate(int argc, char** argv) {
    UpdateArgs args;
    const int stop = ParseArgs(argc, argv, args);
    if (stop >= 0)
        return stop;
    // Ctrl-C, a kill or a closed terminal stops the download; what was verified is kept. Once
    // the archives are being rebuilt the run goes on to its end.
    Ferry::StopSignals signals;
    std::optional<uint64_t> keptAtStop;
    const int code = RunReportingErrors([&] {
        Ferry::ApplyRetryEnvironment();
        try {
            RunUpdate(args);
        } catch (const Ferry::DownloadStopped& stopped) {
            if (Ferry::StopSignals::Received() == 0)
                throw;
            keptAtStop = stopped.keptBytes;
        }
    });
    if (!keptAtStop)
        return code;
    printf("%s\n", Ferry::InterruptedMessage(*keptAtStop).c_str());
    fflush(stdout);
    return Ferry::StopSignals::ExitCode();
}
