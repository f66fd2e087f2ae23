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

struct CleanArgs {
    std::string root;
    std::vector<std::string> targets, managed;
};

bool ParseArgs(int argc, char** argv, CleanArgs& args) {
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--target" && hasValue)
            args.targets.push_back(argv[++i]);
        else if (arg == "--managed" && hasValue)
            args.managed.push_back(argv[++i]);
        else if (!arg.empty() && arg[0] != '-' && args.root.empty())
            args.root = arg;
        else
            return false;
    }
    return !args.root.empty();
}

// Relative paths of the archives whose temporaries are this system's own.
std::set<std::string> OwnArchives(const CleanArgs& args, const std::string& root) {
    std::set<std::string> own;
    for (const std::string& zip : ArchivesOfLastUpdate(root)) own.insert(Ferry::PathAR::FromAbs(zip, root).rel);
    Ferry::ServerRegistry servers;
    for (const std::string& source : args.targets) {
        TempDir temp;
        const Ferry::Manifest target = LoadManifest(source, root, temp, servers);
        for (int i = 0; i < target.size(); i++) own.insert(target[i].zipPath->rel);
    }
    for (const std::string& zip : args.managed) {
        const bool absolute = !zip.empty() && zip[0] == '/';
        own.insert(absolute ? Ferry::PathAR::FromAbs(zip, root).rel : Ferry::PathAR::FromRel(zip, root).rel);
    }
    return own;
}

}  // namespace

int RunClean(int argc, char** argv) {
    if (argc == 1 && (strcmp(argv[0], "--help") == 0 || strcmp(argv[0], "-h") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    CleanArgs args;
    if (!ParseArgs(argc, argv, args)) {
        fputs(USAGE, stderr);
        return 2;
    }
    return RunReportingErrors([&] {
        const std::string root = stdext::canonical(args.root).string();
        Ferry::RunLock lock(root);
        const std::set<std::string> own = OwnArchives(args, root);
        Ferry::DoClean(root, [&own](const std::string& rel) { return own.count(rel) > 0; });
        Ferry::RecoverDownloadStore(root);  // verified downloads stay, sealed, for the next update
    });
}
