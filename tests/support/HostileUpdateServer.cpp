/*
 * Runs a complete set of sound servers beside one fault server and publishes a configuration that
 * steers the installer to the chosen member. The fault server has its own root, filled from the
 * sound server's versions, so files can be replaced there alone or everywhere. The constructor
 * starts the servers before it writes the configuration, because that text contains their URLs.
 * Afterwards the publishing methods change files below these roots, and HealMirror rewrites the
 * configuration.
 */
#include "support/HostileUpdateServer.h"
#include "ferry/manifest/IniZipped.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "ferry/manifest/Manifest.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

const char* const VERSIONS_PREFIX = "versions/";

// Removes the old file before writing, so that a path linked to another tree gets a file of its
// own and the other tree keeps its bytes.
void Replace(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    WriteFile(path, bytes);
}

OfficialServer::Options SoundOptions(bool pointInstaller) {
    OfficialServer::Options options;
    options.pointInstaller = pointInstaller;
    return options;
}

}  // namespace

HostileUpdateServer::HostileUpdateServer(HostileRole role, const std::string& mode, bool pointInstaller) : _role(role) {
    if (pointInstaller && role != HostileRole::Mirror)
        throw std::logic_error("only the root of a hostile mirror's sound servers can be pointed at");
    _sound = std::make_unique<OfficialServer>(SoundOptions(pointInstaller && role == HostileRole::Mirror));
    LinkTree(_sound->OfficialDir() + "/versions", _hostileRoot / "versions");
    FaultServer::Options faultOptions;
    // As official server the fault server gets plain URLs, so the mode must be its default; as
    // mirror the mode travels in the URL made by Url().
    if (role == HostileRole::Official)
        faultOptions.defaultMode = mode;
    _faults = std::make_unique<FaultServer>(_hostileRoot.path(), faultOptions);
    if (role == HostileRole::Mirror) {
        _alphaUrl = _faults->Url(mode, "");
        _sound->PublishConfig(ConfigText());
    } else {
        // Here both mirrors are sound, and the configuration goes into the hostile root because
        // the installer fetches it from there.
        _alphaUrl = _sound->MirrorUrl(0);
        Replace(_hostileRoot / "ferry/glr_installer.ini", ConfigText());
    }
    // Comes last because RootUrl() needs the running servers.
    _loopbackRoot = std::make_unique<ScopedLoopbackRoot>(RootUrl());
}

std::string HostileUpdateServer::RootUrl() const {
    if (_role == HostileRole::Mirror)
        return _sound->RootUrl();
    return "http://127.0.0.1:" + std::to_string(_faults->Port()) + "/";
}

// Uses the current _alphaUrl and RootUrl(), so both must be settled before a call.
std::string HostileUpdateServer::ConfigText() const {
    // Every URL written out in full outweighs a mirror of weight 1 by far, so only mirror weights
    // this large make the mirrors the first choice.
    Ferry::IniData ini = {
        {"Mirror alpha", {{"url", _alphaUrl}, {"weight", "1e300"}}},
        {"Mirror beta", {{"url", _sound->MirrorUrl(1)}, {"weight", "1e200"}}},
    };
    for (const PublishedVersion& version : PublishedVersions()) {
        Ferry::IniSect pairs = {{"folder", version.folder}};
        if (version.name == "1.1")
            pairs.push_back({"default", ""});
        pairs.push_back({"manifestUrl", RootUrl() + "versions/" + version.name + "/manifest.iniz"});
        // ${MIRROR} is written out literally here, not replaced by a URL.
        pairs.push_back({"manifestUrl_mirrors", "${MIRROR}versions/" + version.name + "/manifest.iniz"});
        // The first dependency gets the key "depends", the second "depends_1", the third
        // "depends_2", so no key repeats within a section.
        for (size_t d = 0; d < version.depends.size(); d++)
            pairs.push_back({d == 0 ? "depends" : "depends_" + std::to_string(d), version.depends[d]});
        ini.push_back({"Version " + version.name, pairs});
    }
    return Ferry::FormatIniText(ini);
}

void HostileUpdateServer::HealMirror() {
    if (_role != HostileRole::Mirror)
        throw std::logic_error("only a hostile mirror can be mended");
    // The new URL must be set first, since ConfigText() reads it. The fault server keeps running;
    // the published configuration just no longer names it.
    _alphaUrl = _sound->MirrorUrl(0);
    _sound->PublishConfig(ConfigText());
}

void HostileUpdateServer::PublishHostile(const std::string& relPath, const std::string& bytes) {
    Replace(_hostileRoot / relPath, bytes);
}

void HostileUpdateServer::PublishEverywhere(const std::string& relPath, const std::string& bytes) {
    if (relPath.compare(0, strlen(VERSIONS_PREFIX), VERSIONS_PREFIX) != 0)
        throw std::invalid_argument("not a version file: " + relPath);
    Replace(_hostileRoot / relPath, bytes);
    Replace(_sound->OfficialDir() + "/" + relPath, bytes);
    // Mirrors take paths without the leading folder: "versions/1.1/x.pk4" is served there as
    // "1.1/x.pk4". This is why other paths are refused above.
    for (int i = 0; i < OfficialServer::MIRROR_COUNT; i++)
        _sound->ServeOnMirror(i, relPath.substr(strlen(VERSIONS_PREFIX)), bytes);
}

void HostileUpdateServer::PublishVersionEverywhere(const std::string& name, const GameVersion& game) {
    ScopedTempDir dir;
    WriteGame(game, dir.path());
    Ferry::Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir / zip.rel, dir.path(), "game");
    // Written into the same directory before it is listed, so the loop below publishes the
    // manifest along with the archives.
    Ferry::WriteIniFile((dir / "manifest.iniz").c_str(), manifest.WriteToIni());
    for (const std::string& rel : ListFilesBelow(dir.path()))
        PublishEverywhere(VERSIONS_PREFIX + name + "/" + rel, ReadFile(dir / rel));
}

// Reads the sound official server's copy, so a manifest replaced through PublishHostile does not
// show up here.
Ferry::IniData HostileUpdateServer::PublishedManifest(const std::string& version) const {
    return Ferry::ReadIniFile((_sound->OfficialDir() + "/versions/" + version + "/manifest.iniz").c_str());
}

std::string HostileUpdateServer::ManifestBytes(const Ferry::IniData& manifest) {
    ScopedTempDir dir;
    Ferry::WriteIniFile((dir / "manifest.iniz").c_str(), manifest);
    return ReadFile(dir / "manifest.iniz");
}

}  // namespace testing_support
