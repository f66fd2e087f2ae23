/*
 * Builds the tree of game versions once per process, then gives a test its own set of nginx
 * servers over directories filled with hard links to that tree. The constructor links the files,
 * starts the mirrors and then the official server, and writes the configuration last, because that
 * text contains the URLs of running servers. Later calls change what one server or all of them
 * hand out by removing a link and writing a new file in its place, so the shared tree keeps its
 * bytes for the next test. Request counts taken before a run let a test pick out the requests made
 * after it.
 */
#include "support/OfficialServer.h"

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "ferry/base/Ini.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "state/ServerRoot.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

const char* const MIRROR_NAMES[OfficialServer::MIRROR_COUNT] = {"alpha", "beta"};
const char* const SHARED_STUFF = "glr_shared_stuff.zip";
const char* const LOOPBACK_ROOT_VARIABLE = "GLR_TEST_SERVER_ROOT";

// The synthetic game's archives under names the installer manages.
std::string GlrArchiveName(const std::string& rel) {
    if (rel == "base/maps/maps.pk4")
        return "glr_maps/maps.pk4";
    if (rel == "fms/mission1/mission1.pk4")
        return "fms/greyfen/mission1.pk4";
    // Other archives of the base folder lose it and gain a prefix: "base/pak000.pk4" becomes
    // "glr_pak000.pk4". The maps archive is handled earlier because it has a folder of its own.
    const std::string base = "base/";
    if (rel.compare(0, base.size(), base) == 0)
        return "glr_" + rel.substr(base.size());
    // A new archive in the synthetic game stops the tests here until it is given a name, instead
    // of being published under an unmapped one.
    throw std::logic_error("no archive name for " + rel);
}

// Only the paths change; the files inside the archives stay those of SyntheticGame(version).
GameVersion GlrGame(int version) {
    GameVersion game = SyntheticGame(version);
    for (GameZip& zip : game) zip.rel = GlrArchiveName(zip.rel);
    return game;
}

GameZip SharedStuff(const std::vector<std::pair<std::string, std::string>>& files) {
    GameZip zip{SHARED_STUFF, {}};
    for (const auto& [name, contents] : files) zip.files.push_back(GameFile{name, contents});
    return zip;
}

std::vector<PublishedVersion> MakeVersions() {
    PublishedVersion v10{"1.0", "release/1.x", {}, GlrGame(1)};
    v10.game.push_back(SharedStuff(
        {{"gloamreach.x64", "#!/bin/sh\necho gloamreach 1.0\n"}, {"old_notes.txt", "notes of 1.0 only\n"}}));

    PublishedVersion v11{"1.1", "release/1.x", {"1.0"}, GlrGame(2)};
    v11.game.push_back(SharedStuff({{"gloamreach.x64", "#!/bin/sh\necho gloamreach 1.1\n"},
                                    {"gloamreach.x86", "#!/bin/sh\necho gloamreach 1.1 x86\n"},
                                    {"shared_readme.txt", "read me, 1.1\n"}}));

    // Copies the game of 1.1 after its shared archive was added, so 1.2-beta holds the same
    // glr_shared_stuff.zip. An archive added to v11 below this line would be missing from the
    // beta.
    PublishedVersion v12{"1.2-beta", "beta", {"1.1"}, v11.game};
    GameZip beta{"glr_beta.pk4", {}};
    // Gives five files of different sizes and contents: b0.def is 300 times 'a', b1.def 350 times
    // 'b', and so on up to b4.def with 500 times 'e'.
    for (int i = 0; i < 5; i++)
        beta.files.push_back(GameFile{"beta/b" + std::to_string(i) + ".def", std::string(300 + 50 * i, char('a' + i))});
    v12.game.push_back(beta);
    return {v10, v11, v12};
}

// Published versions are written and analysed once per process; every server links them.
class PublishedTree {
public:
    PublishedTree() : _owner(getpid()) {
        std::string pattern = (fs::temp_directory_path() / "glr_published_XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so the pattern holds the real
        // directory name only after this call.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        _dir = pattern;
        for (const PublishedVersion& version : PublishedVersions()) {
            std::string dir = VersionsDir() + "/" + version.name;
            WriteGame(version.game, dir);
            Ferry::Manifest manifest;
            // The manifest is computed from the archives on disk, so WriteGame has to come first.
            for (const GameZip& zip : version.game) manifest.AppendLocalZip(dir + "/" + zip.rel, dir, "game");
            Ferry::WriteIniFile((dir + "/manifest.iniz").c_str(), manifest.WriteToIni());
        }
    }
    // A forked test child that exits must not take the tree away from its parent.
    ~PublishedTree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (getpid() == _owner)
            fs::remove_all(_dir, ignored);
    }
    std::string VersionsDir() const { return _dir + "/versions"; }

private:
    std::string _dir;
    pid_t _owner;
};

// Built on the first call and removed at process exit, so a test program that never starts an
// OfficialServer writes no tree.
const PublishedTree& Tree() {
    static PublishedTree tree;
    return tree;
}

}  // namespace

// Both directories must be on one filesystem, as hard links cannot cross over. A file already
// present at its target makes create_hard_link throw, so callers pass a fresh or emptied
// directory. The iterator yields a folder before its contents, which means the parent exists by
// the time a file is linked.
void LinkTree(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
        fs::path target = fs::path(to) / fs::relative(entry.path(), from);
        if (entry.is_directory())
            fs::create_directories(target);
        else
            fs::create_hard_link(entry.path(), target);
    }
}

const std::vector<PublishedVersion>& PublishedVersions() {
    static const std::vector<PublishedVersion> versions = MakeVersions();
    return versions;
}

ScopedLoopbackRoot::ScopedLoopbackRoot(const std::string& rootUrl) {
    const char* previous = getenv(LOOPBACK_ROOT_VARIABLE);
    // Remembered apart from the value, so that a variable set to an empty string is restored as
    // empty and not unset. The value is copied before setenv, which may invalidate the pointer
    // from getenv.
    _hadPrevious = previous != nullptr;
    if (previous)
        _previous = previous;
    setenv(LOOPBACK_ROOT_VARIABLE, rootUrl.c_str(), 1);
}

ScopedLoopbackRoot::~ScopedLoopbackRoot() {
    if (_hadPrevious)
        setenv(LOOPBACK_ROOT_VARIABLE, _previous.c_str(), 1);
    else
        unsetenv(LOOPBACK_ROOT_VARIABLE);
}

// The reference points into the static list and stays valid for the life of the process.
const PublishedVersion& FindPublishedVersion(const std::string& name) {
    for (const PublishedVersion& version : PublishedVersions())
        if (version.name == name)
            return version;
    throw std::invalid_argument("no published version " + name);
}

OfficialServer::OfficialServer(const Options& options) {
    LinkTree(Tree().VersionsDir(), OfficialDir() + "/versions");
    fs::create_directories(OfficialDir() + "/ferry");
    for (int i = 0; i < MIRROR_COUNT; i++) {
        _mirrorDirs.push_back(std::make_unique<ScopedTempDir>());
        LinkTree(Tree().VersionsDir(), MirrorDir(i));
        NginxServer::Options mirrorOptions;
        mirrorOptions.limitRate = options.limitRate;
        _mirrors.push_back(std::make_unique<NginxServer>(_mirrorDirs.back()->path(), mirrorOptions));
    }
    NginxServer::Options nginxOptions;
    nginxOptions.limitRate = options.limitRate;
    if (options.tls) {
        _certificates = std::make_unique<TestCertificates>();
        nginxOptions.tlsCertificate = _certificates->certificateFile;
        nginxOptions.tlsKey = _certificates->keyFile;
        // Set before any installer is started, since child processes inherit the environment they
        // are started with.
        _caEnv = std::make_unique<ScopedEnv>("SSL_CERT_FILE", _certificates->caFile.c_str());
    }
    _official = std::make_unique<NginxServer>(OfficialDir(), nginxOptions);
    // Has to follow the start of all three servers: ConfigText() asks them for their URLs, and the
    // ports are not known earlier.
    PublishConfig(ConfigText());
    if (options.pointInstaller) {
        _previousRoot = ServerRootUrl();
        SetServerRootUrl(RootUrl());
        _pointed = true;
    }
    if (options.pointLoopbackInstaller)
        _loopbackRoot = std::make_unique<ScopedLoopbackRoot>(RootUrl());
}

// Only the in-process root needs undoing by hand; the environment variables are restored by their
// scoped members. Members are destroyed in reverse order of declaration, so the servers go before
// the directories they serve.
OfficialServer::~OfficialServer() {
    if (_pointed)
        SetServerRootUrl(_previousRoot);
}

std::string OfficialServer::ManifestUrl(const std::string& version) const {
    return RootUrl() + "versions/" + version + "/manifest.iniz";
}

// `mirror` must be below MIRROR_COUNT; the array is indexed without a check.
std::string OfficialServer::MirrorName(int mirror) const {
    return MIRROR_NAMES[mirror];
}

std::string OfficialServer::MirrorManifestUrl(int mirror, const std::string& version) const {
    return MirrorUrl(mirror) + "versions/" + version + "/manifest.iniz";
}

// This is the versions folder and not the mirror's root, which is why paths given to ServeOnMirror
// start with the version name, as in "1.1/manifest.iniz".
std::string OfficialServer::MirrorDir(int mirror) const {
    return _mirrorDirs.at(mirror)->path() + "/versions";
}

std::string OfficialServer::ConfigText() const {
    Ferry::IniData ini;
    for (int i = 0; i < MIRROR_COUNT; i++)
        ini.push_back({std::string("Mirror ") + MIRROR_NAMES[i], {{"url", MirrorUrl(i)}, {"weight", "1"}}});
    for (const PublishedVersion& version : PublishedVersions()) {
        Ferry::IniSect pairs = {{"folder", version.folder}};
        if (version.name == "1.1")
            pairs.push_back({"default", ""});
        pairs.push_back({"manifestUrl", ManifestUrl(version.name)});
        pairs.push_back({"manifestUrl_mirrors", "${MIRROR}versions/" + version.name + "/manifest.iniz"});
        // The first dependency gets the plain key "depends", a second one would get "depends_1".
        for (size_t d = 0; d < version.depends.size(); d++)
            pairs.push_back({d == 0 ? "depends" : "depends_" + std::to_string(d), version.depends[d]});
        ini.push_back({"Version " + version.name, pairs});
    }
    return Ferry::FormatIniText(ini);
}

// A signature written earlier by SignRelease still covers the old text, so a test that needs a
// matching one signs again after this call.
void OfficialServer::PublishConfig(const std::string& text) {
    WriteFile(OfficialDir() + "/ferry/glr_installer.ini", text);
}

// hash.txt comes first and uncompressed, with the BLAKE2s digest of the unpacked build. The
// archive is written under a temporary name and then renamed, so a request never meets a
// half-written zip.
void OfficialServer::PublishInstaller(const std::string& executableName, const std::string& build) {
    // Made by Python's zipfile at a fast level: a test build is tens of megabytes, which the
    // installer's own writer compresses at its slowest level.
    const std::string script =
        "import hashlib, os, sys, zipfile\n"
        "build, name, out = sys.argv[1], sys.argv[2], sys.argv[3]\n"
        "data = open(build, 'rb').read()\n"
        "text = 'frMH:' + hashlib.blake2s(data).hexdigest()\n"
        "with zipfile.ZipFile(out + '.tmp', 'w') as z:\n"
        "    z.writestr(zipfile.ZipInfo('hash.txt'), text, compress_type=zipfile.ZIP_STORED)\n"
        "    z.writestr(zipfile.ZipInfo(name), data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=1)\n"
        "os.replace(out + '.tmp', out)\n";
    // The build travels through a file because command arguments can hold neither NUL bytes nor
    // tens of megabytes.
    ScopedTempDir temp;
    WriteFile(temp / "build", build);
    std::string out = OfficialDir() + "/ferry/" + executableName + ".zip";
    int status = 0;
    std::string output = RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(temp / "build") + " " +
                                        ShellQuote(executableName) + " " + ShellQuote(out) + " 2>&1",
                                    &status);
    if (status != 0)
        throw std::runtime_error("cannot publish the installer build: " + output);
}

// Signs the bytes each server holds at the time of the call, so files replaced later need another
// call. Every mirror directory must exist, as iterating a missing one throws: call RestoreMirror
// after BreakMirror first.
void OfficialServer::SignRelease(const Ferry::Ed25519Key& secretKey) {
    std::vector<std::string> roots = {OfficialDir()};
    for (int i = 0; i < MIRROR_COUNT; i++) roots.push_back(MirrorDir(i));
    // Collected before anything is written, because adding files to a directory during its
    // iteration may or may not make them show up in it.
    std::vector<fs::path> released;
    for (const std::string& root : roots)
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
            const fs::path& path = entry.path();
            // Skipping ".sig" keeps a second call from signing the signatures of the first.
            bool ownFile = path.parent_path().filename() == "ferry" && path.extension() != ".sig";
            if (entry.is_regular_file() && (path.filename() == "manifest.iniz" || ownFile))
                released.push_back(path);
        }
    for (const fs::path& path : released) {
        std::string bytes = ReadFile(path.string());
        fs::path signature = path.string() + Ferry::SIGNATURE_SUFFIX;
        fs::remove(signature);  // a new file, never written through a link
        WriteFile(signature.string(), Ferry::SignatureText(Ferry::Sign(secretKey, bytes.data(), bytes.size())));
    }
}

void OfficialServer::ServeOnOfficial(const std::string& relPath, const std::string& bytes) {
    fs::path path = fs::path(OfficialDir()) / relPath;
    fs::create_directories(path.parent_path());
    // Files below versions/ are hard links into the shared tree, so the link is dropped before
    // writing. Removing a path that does not exist is no error, which lets this add new files too.
    fs::remove(path);
    WriteFile(path.string(), bytes);
}

void OfficialServer::BreakMirror(int mirror) {
    fs::remove_all(MirrorDir(mirror));
}

// Clears the folder first, since LinkTree fails on existing files. The mirror returns to the tree
// as first built: bytes from ServeOnMirror, versions from PublishVersion and signatures are gone
// from it.
void OfficialServer::RestoreMirror(int mirror) {
    fs::remove_all(MirrorDir(mirror));
    LinkTree(Tree().VersionsDir(), MirrorDir(mirror));
}

void OfficialServer::ServeOnMirror(int mirror, const std::string& relPath, const std::string& bytes) {
    fs::path path = fs::path(MirrorDir(mirror)) / relPath;
    fs::create_directories(path.parent_path());
    fs::remove(path);  // a hard link: writing through it would change every server's copy
    WriteFile(path.string(), bytes);
}

// Archives of the old version that `game` lacks remain on the servers, but the new manifest does
// not list them. The list of PublishedVersions() is unchanged, so a new name gets its files
// without a section in ConfigText().
void OfficialServer::PublishVersion(const std::string& name, const GameVersion& game) {
    ScopedTempDir dir;
    WriteGame(game, dir.path());
    Ferry::Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir / zip.rel, dir.path(), "game");
    Ferry::WriteIniFile((dir / "manifest.iniz").c_str(), manifest.WriteToIni());
    // The files are copied as bytes, independent of the temporary directory that disappears at the
    // end.
    for (const std::string& rel : ListFilesBelow(dir.path())) {
        const std::string bytes = ReadFile(dir / rel);
        fs::path path = fs::path(OfficialDir()) / "versions" / name / rel;
        fs::create_directories(path.parent_path());
        fs::remove(path);
        WriteFile(path.string(), bytes);
        for (int i = 0; i < MIRROR_COUNT; i++) ServeOnMirror(i, name + "/" + rel, bytes);
    }
}

Ferry::Manifest OfficialServer::PublishedRecords() const {
    std::vector<std::string> bases = {RootUrl()};
    for (int i = 0; i < MIRROR_COUNT; i++) bases.push_back(MirrorUrl(i));
    Ferry::Manifest all;
    const std::string versions = OfficialDir() + "/versions";
    for (const std::string& rel : ListFilesBelow(versions)) {
        const std::string name = fs::path(rel).filename().string();
        // Manifests, signatures and glr_shared_stuff.zip are passed over, as only names ending in
        // ".pk4" get records. The length test comes first so that size() - 4 cannot wrap around.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pk4") != 0)
            continue;
        // "1.1/glr_maps/maps.pk4" gives "1.1".
        const std::string version = rel.substr(0, rel.find('/'));
        Ferry::Manifest records;
        records.AppendLocalZip(versions + "/" + rel, versions + "/" + version, "");
        for (const std::string& base : bases) {
            // Each archive is read once, from the official directory, and its records are copied
            // for three base URLs. Bytes changed on a mirror alone are therefore not reflected.
            Ferry::Manifest copy = records;
            copy.ReRoot(base + "versions/" + version);
            all.AppendManifest(copy);
        }
    }
    return all;
}

// The order is official, alpha, beta; RequestsSince matches the counts to the servers by the same
// positions.
std::vector<size_t> OfficialServer::RequestCounts() const {
    std::vector<size_t> counts = {_official->Requests().size()};
    for (const auto& mirror : _mirrors) counts.push_back(mirror->Requests().size());
    return counts;
}

std::vector<HttpRequestRecord> OfficialServer::RequestsSince(const std::vector<size_t>& counts) const {
    std::vector<const NginxServer*> servers = {_official.get()};
    for (const auto& mirror : _mirrors) servers.push_back(mirror.get());
    std::vector<HttpRequestRecord> since;
    for (size_t i = 0; i < servers.size(); i++) {
        // A server without a count starts at 0, so an empty vector returns all requests. With a
        // count of 3 and 5 requests logged, those at index 3 and 4 are added. The result is
        // grouped by server, not sorted by time.
        const size_t seen = i < counts.size() ? counts[i] : 0;
        // nginx logs a request just after answering it.
        std::vector<HttpRequestRecord> all = servers[i]->Requests(seen);
        for (size_t r = seen; r < all.size(); r++) since.push_back(all[r]);
    }
    return since;
}

void OfficialServer::CorruptOnMirror(int mirror, const std::string& relPath) {
    // Starts from the shared tree and not from the mirror's current file, so a second call yields
    // the same damaged bytes instead of flipping the byte back.
    std::string bytes = ReadFile(Tree().VersionsDir() + "/" + relPath);
    if (bytes.empty())
        throw std::invalid_argument("nothing to corrupt in " + relPath);
    // XOR with a nonzero value is sure to change the byte: in a file of 300 bytes, the one at
    // index 150.
    bytes[bytes.size() / 2] ^= 0x5A;
    ServeOnMirror(mirror, relPath, bytes);
}

}  // namespace testing_support
