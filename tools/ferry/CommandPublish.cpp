// publish: one command for a release, from a version's archives to a signed configuration.

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "ConfigCheck.h"
#include "ConfigEdit.h"
#include "TerminalProgress.h"
#include "ferry/base/AtomicFile.h"
#include "ferry/base/Executor.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/base/Signature.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/manifest/Analyze.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/manifest/TransferCopy.h"
#include "state/ReleaseDigests.h"

namespace {

const char* const USAGE =
    "Usage: ferry publish VERSION_DIR --config CONFIG [--key SECRET] [options]\n"
    "\n"
    "Publishes the version whose archives lie below VERSION_DIR, on a server whose root directory\n"
    "holds CONFIG as ferry/glr_installer.ini and VERSION_DIR somewhere below it:\n"
    "  1. normalizes the archives that are not in the normalized shape (the others are left as\n"
    "     they are, byte for byte) and analyses them all;\n"
    "  2. adds the version's section to CONFIG, or updates it: the folder, the manifest URLs (below\n"
    "     the server root, and below ${MIRROR} when CONFIG has mirrors), the dependencies and the\n"
    "     default as the options give them; and raises the release number by one;\n"
    "  3. checks the result as `ferry config check` does; on a problem nothing more is written;\n"
    "  4. writes VERSION_DIR/manifest.iniz (and with --transfer-copy the version's transfer copy),\n"
    "     lists in CONFIG the digest of every manifest it names and of ferry/glr_installer.zip (as\n"
    "     `ferry digests` does), writes CONFIG, and with --key signs the manifests and CONFIG.\n"
    "It prints what it did. A CONFIG or manifest signed before is only written again with --key.\n"
    "  --config CONFIG     the installer configuration to update (required)\n"
    "  --key SECRET        the release key, as made by `ferry keygen`\n"
    "  --name NAME         the version's name (default: the name of VERSION_DIR)\n"
    "  --folder PATH       the version tree folder, e.g. release/2.x (required for a new version)\n"
    "  --depends VERSION   a version whose files this one reuses; repeat for several; replaces the\n"
    "                      dependencies of a version published before\n"
    "  --default           make this version the default (and no other)\n"
    "  --root URL          the official server's root URL; by default read off CONFIG's manifest URLs\n"
    "  --transfer-copy     also write the version's transfer copy (`ferry transfer-copy`) to\n"
    "                      transfer/NAME/ below the server root and announce it in CONFIG\n"
    "  --threads N         analysis threads; 0 (the default) means one per hardware thread\n";

// The command line as given. An empty string or list means the option was absent, and Publish then
// derives a value, keeps what CONFIG has, or refuses.
struct Options {
    std::string versionDir;
    std::string config;
    std::string key;
    std::string name;
    std::string folder;
    std::vector<std::string> depends;
    bool makeDefault = false;
    std::string root;
    bool transferCopy = false;
    int threads = 0;
};

// Returns -1 when publishing can go on, otherwise the exit code to stop with. Parse fills the
// fields of `options` that are bound to the option names here.
int ParseOptions(int argc, char** argv, Options& options) {
    CommandLine line("publish", USAGE);
    line.Value("--config", options.config);
    line.Value("--key", options.key);
    line.Value("--name", options.name);
    line.Value("--folder", options.folder);
    line.Values("--depends", options.depends);
    line.Flag("--default", options.makeDefault);
    line.Value("--root", options.root);
    line.Flag("--transfer-copy", options.transferCopy);
    line.Threads(options.threads);
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 1, 1);
    if (stop >= 0)
        return stop;
    options.versionDir = operands[0];
    // Tested only after Parse, so a run that stops there, as for --help, needs no --config.
    if (options.config.empty()) {
        line.Refuse("--config CONFIG is required");
        return 2;
    }
    return -1;
}

// What tells a rewritten file from one left alone: normalizing replaces the file.
struct FileIdentity {
    // A replacement file has another inode than the one it replaces while both exist, so even a
    // rewrite of equal size shows.
    ino_t inode = 0;
    off_t size = 0;
    // Compared down to the nanosecond, since a small archive can be rewritten within the second it
    // was made.
    timespec modified{};
    bool operator==(const FileIdentity& other) const {
        return inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Publish takes this before and after the analysis and compares the two. stat follows symbolic
// links, so a link is judged by the file it leads to.
FileIdentity IdentityOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        Ferry::g_logger->errorf(Ferry::lcFailure, "Cannot stat %s", path.c_str());
    return {info.st_ino, info.st_size, info.st_mtim};
}

// Works on the text alone: `base` must be a leading part of `path` and have no slash at its end.
// "/srv/www/a/b.zip" with base "/srv/www" drops 8 + 1 characters and gives "a/b.zip"; a path no
// longer than the base gives "".
std::string RelativeTo(const std::string& path, const std::string& base) {
    return path.size() > base.size() ? path.substr(base.size() + 1) : "";
}

// The refusals that need no archive work come first, because the analysis may already replace
// archives. The edits to CONFIG stay in memory until the check has passed. Each errorf here must
// leave the function, since the code after it relies on the condition it tested.
void Publish(const Options& options) {
    using Ferry::g_logger;
    if (!stdext::is_directory(options.versionDir))
        g_logger->errorf(Ferry::lcFailure, "Version directory %s is not a directory", options.versionDir.c_str());
    if (!stdext::is_regular_file(options.config))
        g_logger->errorf(Ferry::lcFailure, "Configuration %s is not a file", options.config.c_str());
    // Canonical paths have links and ".." resolved, so the prefix test below compares real
    // locations, not spellings.
    const std::string dir = stdext::canonical(options.versionDir).string();
    const std::string config = stdext::canonical(options.config).string();
    // Two levels up from the file: "/srv/www/ferry/glr_installer.ini" gives "/srv/www".
    const std::string www = stdext::path(config).parent_path().parent_path().string();
    // The added slash keeps "/srv/www2/x" from passing as below "/srv/www", and it also refuses
    // the root directory itself.
    if (!stdext::starts_with(dir, www + "/"))
        g_logger->errorf(Ferry::lcFailure, "Version directory %s is not below %s, the server's root directory",
                         dir.c_str(), www.c_str());
    const std::string rel = RelativeTo(dir, www);
    // Taken from the canonical path, so a VERSION_DIR of "." still gives the directory's real
    // name.
    const std::string name = options.name.empty() ? stdext::path(dir).filename().string() : options.name;

    std::vector<uint8_t> bytes = Ferry::ReadWholeFile(config);
    ConfigText text(std::string(bytes.begin(), bytes.end()));
    // Parsed before any edit, so the root is inferred from the URLs CONFIG had, not from those
    // this run adds.
    const Ferry::IniData before = Ferry::ParseIniText(text.Text().data(), text.Text().size());
    std::string root = options.root;
    if (root.empty())
        root = InferServerRoot(before, config);
    if (root.empty())
        g_logger->errorf(Ferry::lcFailure, "No manifest URL of %s names a file below %s; give --root", config.c_str(),
                         www.c_str());
    const std::string manifestPath = dir + "/manifest.iniz";
    // A file signed before and rewritten unsigned would go out with a signature that fails.
    const std::string copyManifestPath = www + "/transfer/" + name + "/" + Ferry::TRANSFER_COPY_MANIFEST;
    // The transfer copy's manifest is tested even when this run does not write one.
    for (const std::string& path : {config, manifestPath, copyManifestPath})
        if (options.key.empty() && stdext::exists(path + Ferry::SIGNATURE_SUFFIX))
            g_logger->errorf(Ferry::lcFailure,
                             "%s is signed: give --key, or it would go out with a signature that does not hold",
                             path.c_str());
    // Read this early so that a key file that cannot be used ends the run before any archive is
    // touched.
    std::optional<Ferry::Ed25519Key> key;
    if (!options.key.empty())
        key = Ferry::ReadKeyFile(options.key);
    // Must be asked before SetVersion adds the section; the closing message uses it as well.
    const bool added = !text.HasSection("Version " + name);
    if (added && options.folder.empty())
        g_logger->errorf(Ferry::lcFailure, "Version %s is new to %s: give its --folder", name.c_str(), config.c_str());

    // 1. Archives.
    std::vector<std::string> zips = FindArchives(dir);
    if (zips.empty())
        g_logger->errorf(Ferry::lcFailure, "No archives (.zip, .pk4) below %s", dir.c_str());
    // Runs parallel to `zips`, index by index, so neither may be reordered before the comparison
    // below. It has to be filled before DoAnalyze, which may replace the files.
    std::vector<FileIdentity> identities;
    uint64_t totalBytes = 0;
    for (const std::string& zip : zips) {
        identities.push_back(IdentityOf(zip));
        // Sizes from before normalizing. They only scale the progress display, here and again for
        // the transfer copy.
        totalBytes += stdext::file_size(zip);
    }
    // One set of workers serves the analysis, the writing of the manifest and the transfer copy.
    Ferry::Executor executor(options.threads);
    Ferry::Manifest manifest;
    {
        // The inner block ends the progress display before the result lines are printed.
        TerminalProgress terminal("Analysing", totalBytes);
        // The `true` lets the analysis normalize archives in place; `ferry update` passes false
        // because it only reads them.
        manifest = Ferry::DoAnalyze(dir, zips, true, executor, terminal.Callback());
    }
    for (size_t i = 0; i < zips.size(); i++)
        if (!(IdentityOf(zips[i]) == identities[i]))
            printf("normalized %s\n", RelativeTo(zips[i], www).c_str());
    printf("analysed %d archives of %s: %d files\n", int(zips.size()), rel.c_str(), manifest.size());

    // 2. Configuration.
    ConfigText::VersionUpdate update;
    update.name = name;
    // Left unset without --folder. Only a version already in CONFIG gets here that way, as a new
    // one was refused above.
    if (!options.folder.empty())
        update.folder = options.folder;
    // No separator is put between the root and the relative path: for "release/2.1" the URL is the
    // root followed directly by "release/2.1/manifest.iniz".
    update.manifestUrls.push_back({"manifestUrl", root + rel + "/manifest.iniz"});
    if (text.HasMirrors())
        update.manifestUrls.push_back({"manifestUrl_mirrors", "${MIRROR}" + rel + "/manifest.iniz"});
    if (!options.depends.empty())
        update.depends = options.depends;
    update.makeDefault = options.makeDefault;
    text.SetVersion(update);
    // The URLs and the output directory are both built from this path, so the copy is written
    // where CONFIG announces it.
    const std::string copyRel = "transfer/" + name;
    if (options.transferCopy) {
        std::vector<std::string> urls = {root + copyRel + "/" + Ferry::TRANSFER_COPY_MANIFEST};
        if (text.HasMirrors())
            urls.push_back("${MIRROR}" + copyRel + "/" + Ferry::TRANSFER_COPY_MANIFEST);
        text.SetTransferCopyUrls(name, urls);
    }
    // Kept apart from the new number because the check is given the old one too. Without a number
    // in CONFIG the first release is 1; after 7 comes 8.
    const std::optional<uint64_t> lastRelease = text.ReleaseNumber();
    const uint64_t release = lastRelease.value_or(0) + 1;
    text.SetReleaseNumber(release);

    // 3. The check, before anything is written.
    const std::vector<std::string> problems = ConfigProblems(text.Text(), {root, lastRelease});
    // All problems are printed before the one error that ends the run. CONFIG and the manifests
    // are still as they were, though step 1 may have normalized archives.
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            fprintf(stderr, "%s (as published): %s\n", config.c_str(), problem.c_str());
        g_logger->errorf(Ferry::lcFailure, "Not published: the configuration would have %d problem%s",
                         int(problems.size()), problems.size() == 1 ? "" : "s");
    }

    // 4. Files, then their signatures. The digests are of the files as written, the new manifest
    // among them, so they are listed once it is there.
    manifest.WriteToIniFile(manifestPath.c_str(), Ferry::IniMode::Auto, &executor);
    printf("wrote %s\n", RelativeTo(manifestPath, www).c_str());
    // Collects what this run writes and a key has to sign.
    std::vector<std::string> signedFiles = {manifestPath};
    if (options.transferCopy) {
        Ferry::TransferCopyResult copy;
        {
            TerminalProgress terminal("Deflating", totalBytes);
            // The empty settings are the defaults, the same as `ferry transfer-copy` without
            // --level. It reads the archives as step 1 left them, so it has to follow the
            // analysis.
            copy = Ferry::MakeTransferCopy(dir, www + "/" + copyRel, executor, {}, terminal.Callback());
        }
        printf("wrote the transfer copy %s: %d archives, %llu bytes of data for %llu\n", copyRel.c_str(),
               int(copy.archives.size()), (unsigned long long)copy.totals.copyDataBytes,
               (unsigned long long)copy.totals.sourceDataBytes);
        signedFiles.push_back(copy.manifestPath);
    }
    signedFiles.push_back(config);
    // The last change to the text: `published`, not text.Text(), is what goes to disk. The
    // transfer copy must be complete by now, since its manifest may be among those listed.
    const std::string published = ListReleaseDigests(text.Text(), www);
    // Read back from the final text, so the counts printed are those CONFIG really holds.
    const ReleaseDigests digests = ReadReleaseDigests(published);
    printf("listed the digests of %d manifest URLs%s\n", int(digests.manifests.size()),
           digests.installer ? " and of ferry/glr_installer.zip" : "");
    // CONFIG is written after the files it names, so a run that fails earlier leaves the old
    // CONFIG in place.
    Ferry::WriteFileAtomically(config, published.data(), published.size());
    printf("%s [Version %s] in %s; release %llu\n", added ? "added" : "updated", name.c_str(),
           RelativeTo(config, www).c_str(), (unsigned long long)release);
    // Signing comes last because WriteSignatureOf reads each file back from disk: a file changed
    // after that would no longer match its signature.
    if (key) {
        for (const std::string& path : signedFiles) {
            WriteSignatureOf(path, *key);
            printf("signed %s\n", RelativeTo(path, www).c_str());
        }
    }
    printf("checked %s: ok (server root %s)\n", RelativeTo(config, www).c_str(), root.c_str());
}

}  // namespace

int RunPublish(int argc, char** argv) {
    Options options;
    const int stop = ParseOptions(argc, argv, options);
    if (stop >= 0)
        return stop;
    return RunReportingErrors([&] { Publish(options); });
}
