/*
 * Cleans up after an interrupted update without touching files that are not the update's. It first
 * collects the relative paths of the archives known to be managed, from the last update, the
 * --target manifests and --managed, and gives DoClean a predicate that looks names up in that set.
 * The download store is recovered last. All of this happens under the root's run lock.
 */
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#include "LastUpdate.h"
#include "ManifestSource.h"
#include "ferry/base/Path.h"
#include "ferry/base/RunLock.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/Clean.h"
#include "ferry/update/DownloadStore.h"

namespace {

const char* const USAGE =
    "Usage: ferry clean ROOT [--target MANIFEST]... [--managed ZIP]...\n"
    "Finishes or undoes what an interrupted update left in ROOT. A temporary is one of the reserved\n"
    "prefixes __repacked__, __reduced__, __normalized__ or __download<N>__ (N of one or two digits)\n"
    "before the name of an archive the update manages, in the same directory: one ROOT/manifest.iniz\n"
    "lists (what the last update here installed), one a --target MANIFEST (a local .ini/.iniz file\n"
    "or a URL of one) names, or one given with --managed. A complete __repacked__ zip takes its final\n"
    "name when that is free; every other temporary is deleted. Any other file, however it begins, is\n"
    "the player's and left alone: give the interrupted update's --target and --managed so that the\n"
    "temporaries of archives that only they name are cleaned too (the next `ferry update` with them\n"
    "cleans those anyway).\n"
    "Verified downloads in ROOT/.ferry/downloads stay, sealed, for the next update.\n";

// Both lists keep every occurrence of their options and may be empty; OwnArchives merges them with
// what the last update recorded.
struct CleanArgs {
    std::string root;
    std::vector<std::string> targets, managed;
};

// Returns -1 when the arguments are complete, otherwise the exit code to stop with.
int ParseArgs(int argc, char** argv, CleanArgs& args) {
    CommandLine line("clean", USAGE);
    // An unsupported URL scheme is refused while parsing, so it ends the command before the root
    // is locked or a manifest loaded.
    line.Value("--target", [&](const char* value) {
        const std::string problem = UnsupportedSchemeProblem(value);
        if (!problem.empty())
            return line.Refuse("--target: " + problem);
        args.targets.push_back(value);
        return true;
    });
    line.Values("--managed", args.managed);
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 1, 1);
    if (stop < 0)
        args.root = operands[0];
    return stop;
}

// Relative paths of the archives whose temporaries are this system's own.
std::set<std::string> OwnArchives(const CleanArgs& args, const std::string& root) {
    // The set joins three sources, so an archive named by several counts once. All names are
    // brought to paths relative to `root`, the form DoClean's predicate is asked about; a name in
    // another form would not match and its temporaries would stay.
    std::set<std::string> own;
    for (const std::string& zip : ArchivesOfLastUpdate(root)) own.insert(Ferry::PathAR::FromAbs(zip, root).rel);
    Ferry::ServerRegistry servers;
    for (const std::string& source : args.targets) {
        // Each manifest gets its own temporary directory for the time it is loaded, while the
        // server registry is shared by all sources.
        TempDir temp;
        const Ferry::Manifest target = LoadManifest(source, root, temp, servers);
        for (int i = 0; i < target.size(); i++) own.insert(target[i].zipPath->rel);
    }
    for (const std::string& zip : args.managed) {
        // Both spellings end as the same entry: with root /g, "/g/base/a.pk4" and "base/a.pk4"
        // each give base/a.pk4.
        const bool absolute = !zip.empty() && zip[0] == '/';
        own.insert(absolute ? Ferry::PathAR::FromAbs(zip, root).rel : Ferry::PathAR::FromRel(zip, root).rel);
    }
    return own;
}

}  // namespace

int RunClean(int argc, char** argv) {
    CleanArgs args;
    const int stop = ParseArgs(argc, argv, args);
    if (stop >= 0)
        return stop;
    return RunReportingErrors([&] {
        const std::string root = stdext::canonical(args.root).string();
        // Taken before the last update's archives are read and held until the lambda ends, so the
        // names collected still fit the directory when DoClean acts on them.
        Ferry::RunLock lock(root);
        // Collected in full before DoClean starts: an exception while loading a target leaves the
        // lambda with no temporary renamed or deleted yet.
        const std::set<std::string> own = OwnArchives(args, root);
        Ferry::DoClean(root, [&own](const std::string& rel) { return own.count(rel) > 0; });
        Ferry::RecoverDownloadStore(root);  // verified downloads stay, sealed, for the next update
    });
}
