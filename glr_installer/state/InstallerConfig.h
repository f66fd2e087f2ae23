#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ferry/base/Ini.h"
#include "state/ReleaseDigests.h"

// The server's description of mirrors and installable versions (glr_installer.ini), validated.
class InstallerConfig {
public:
    struct Mirror {
        std::string name;
        std::string url;  // replaces "${MIRROR}" at the start of a manifest URL
        double weight = -1.0;
        bool hidden = false;  // used for downloads, not offered in the mirror choice
    };
    struct ProcessedUrl {
        std::string url;
        double weight = -1.0;
        std::string mirror;  // empty for a URL written out in full
    };
    struct Version {
        std::vector<ProcessedUrl> manifestUrls;
        std::vector<std::string> depends;
        std::vector<std::string> folderPath;
        std::string name;
    };

    void Clear();
    // Throws on the first violation, leaving the configuration partly filled.
    void InitFromIni(const Ferry::IniData& ini);

    std::vector<std::string> GetAllVersions() const;
    // Mirrors the user may pick: every mirror that is not hidden.
    std::vector<std::string> GetAllMirrors() const;
    std::vector<std::string> GetFolderPath(const std::string& version) const;
    std::string GetDefaultVersion() const;
    std::vector<std::string> GetProvidedVersions(const std::string& version) const;
    // After "${MIRROR}" expansion and any removals.
    std::vector<ProcessedUrl> GetManifestUrls(const std::string& version) const;

    // True only for URLs on the official update server, compared byte for byte.
    static bool IsUrlTrusted(const std::string& url);
    // Own weight times the mirror's, times 1e9 when the URL's mirror is `preferredMirror` (empty:
    // no mirror preferred, which favours the URLs written out in full).
    double GetUrlWeight(const ProcessedUrl& url, const std::string& preferredMirror) const;
    // `version` is a version name, or a custom manifest URL that is returned as it is.
    std::string ChooseManifestUrl(const std::string& version, bool trustedOnly,
                                  const std::string& preferredMirror) const;
    void RemoveFailingUrl(const std::string& url);
    // The [Release] section's number=N, which only grows from one published configuration to the
    // next; 0 when the section is absent.
    uint64_t GetReleaseNumber() const { return _releaseNumber; }
    // The number of an INI that holds just a [Release] section (the stored record of one).
    static uint64_t ReadReleaseNumber(const Ferry::IniData& ini);

    // The digests the configuration's text lists (ReadReleaseDigests), kept until Clear.
    void SetReleaseDigests(ReleaseDigests digests) { _digests = std::move(digests); }
    const ReleaseDigests& GetReleaseDigests() const { return _digests; }
    // What the configuration lists for a manifest URL, after "${MIRROR}" expansion; null when it
    // lists nothing for it.
    const ListedFile* FindListedManifest(const std::string& url) const;
    // The mirror whose expansion gave `url`; empty for a URL written out in full or not listed.
    std::string MirrorOfUrl(const std::string& url) const;
    // Whether some version still lists `url` (it may have been removed as failing).
    bool ListsUrl(const std::string& url) const;
    // `url`, the official server's, is not chosen for a provider's manifest from now on (its
    // server failed to serve the archives); it stays the trusted URL of its version.
    void ExcludeFromProviders(const std::string& url) { _excludedFromProviders.insert(url); }
    // Removes every URL of the mirror, for the rest of the run; returns how many.
    int RemoveMirrorUrls(const std::string& mirror);

private:
    const Version& FindVersion(const std::string& name) const;
    void ReadMirrorSection(const std::string& name, const Ferry::IniSect& pairs);
    void ReadVersionSection(const std::string& name, const Ferry::IniSect& pairs);
    void ReadReleaseSection(const Ferry::IniSect& pairs);
    void ExpandAndCheckUrls(Version& version) const;
    // One depth-first walk over every version and dependency: a cycle is an error.
    void CheckDependencyCycles() const;

    std::map<std::string, Mirror> _mirrors;
    std::map<std::string, Version> _versions;
    std::string _defaultVersion;
    uint64_t _releaseNumber = 0;
    bool _releaseRead = false;
    ReleaseDigests _digests;
    std::set<std::string> _excludedFromProviders;
};

// The generator behind every weighted URL choice; seeded from the clock on first use.
std::mt19937& MirrorChoosingRandom();
