/*
 * Checks a parsed configuration and collects problems as lines of text instead of stopping at the
 * first. ConfigProblems hands it to a Checker, whose Run reads the sections one by one, then makes
 * the checks that need the whole file, such as those on defaults, manifest URLs, dependencies and
 * the version tree. InstallerConfig gets to read the configuration only when that finds nothing.
 * InferServerRoot stands apart: it works out the server root by matching manifest URLs to files
 * near the configuration.
 */
#include "ConfigCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "state/InstallerConfig.h"
#include "state/ServerRoot.h"

namespace {

const char MIRROR_PLACEHOLDER[] = "${MIRROR}";
const size_t MAX_RELEASE_DIGITS = 18;

// Accepts the bare key or the key with an underscore suffix: "depends" and "depends_2" match
// "depends", "depends2" does not.
bool IsMultiKey(const std::string& key, const std::string& base) {
    return key == base || stdext::starts_with(key, base + "_");
}

bool IsHttpUrl(const std::string& url) {
    return stdext::starts_with(url, "http://") || stdext::starts_with(url, "https://");
}

// A "." or ".." path segment would let a URL that starts with the root point above it.
bool HasDotSegment(const std::string& url) {
    const size_t scheme = url.find("://");
    const std::string path = url.substr(scheme == std::string::npos ? 0 : scheme + 3);
    std::vector<std::string> segments;
    // The query and fragment are cut off first, so "HOST/a?p=/../b" passes while "HOST/a/../b" is
    // caught.
    stdext::split(segments, path.substr(0, path.find_first_of("?#")), "/");
    for (const std::string& segment : segments)
        if (segment == "." || segment == ".." || segment == "%2e%2e" || segment == "%2E%2E")
            return true;
    return false;
}

struct VersionEntry {
    std::string name;
    std::vector<std::string> folder;
    std::vector<std::pair<std::string, std::string>> depends;  // key, version
};

// Serves for one Run only, as the members gather state that is never reset. It holds the settings
// by reference, so they must outlive it.
class Checker {
public:
    Checker(const ConfigCheckSettings& settings) : _settings(settings) {}

    // Sections may come in any order, so a ${MIRROR} URL can precede the first [Mirror] and a
    // dependency can precede its version. The loop therefore only records such items, and they are
    // judged after it.
    std::vector<std::string> Run(const Ferry::IniData& ini) {
        std::set<std::string> seen;
        for (const auto& [header, pairs] : ini) {
            // A repeated section is reported and then skipped, so its keys can't overwrite or add
            // to those of the first; version names in _order stay unique for the same reason.
            if (!seen.insert(header).second) {
                Problem(header, "", "described twice");
                continue;
            }
            if (header == "Release") {
                CheckRelease(pairs);
                continue;
            }
            // Only the first space splits the header: "Version Big Map 2" has the kind "Version"
            // and the name "Big Map 2".
            const size_t space = header.find(' ');
            const std::string kind = header.substr(0, space);
            const std::string name = space == std::string::npos ? "" : header.substr(space + 1);
            if (kind == "Mirror" && !name.empty())
                CheckMirror(header, pairs);
            else if (kind == "Version" && !name.empty())
                ReadVersion(header, name, pairs);
            else
                Problem(header, "", "not a section of the configuration ([Release], [Mirror NAME] or [Version NAME])");
        }
        if (_settings.lastRelease && !_releaseSeen)
            Problem(
                "Release", "number",
                "missing; it must be above " + std::to_string(*_settings.lastRelease) + ", the release published last");
        if (_defaults.empty())
            Problem("", "default", "no version is the default (a default= line in one [Version] section)");
        // The first default stands and the later ones are reported against it: with A, B and C,
        // the problems are for B and C and both name A. A default key given twice in one section
        // counts as a second default too.
        for (size_t i = 1; i < _defaults.size(); i++)
            Problem("Version " + _defaults[i], "default", "a second default version (" + _defaults[0] + " is one)");
        for (const auto& [header, urls] : _manifestUrls) CheckManifestUrls(header, urls);
        if (_mirrorCount == 0)
            for (const auto& [header, key, url] : _mirroredTransferUrls)
                Problem(header, key, url + " names ${MIRROR}, but there is no [Mirror] section");
        CheckDependencies();
        CheckTree();
        return _problems;
    }

private:
    void Problem(const std::string& section, const std::string& key, const std::string& message) {
        std::string text = section.empty() ? "" : "[" + section + "]";
        if (!key.empty())
            text += (text.empty() ? "" : " ") + key;
        _problems.push_back(text + ": " + message);
    }

    void CheckRelease(const Ferry::IniSect& pairs) {
        _releaseSeen = true;
        bool numberSet = false;
        for (const auto& [key, value] : pairs) {
            if (key != "number") {
                Problem("Release", key, "not a key of [Release] (only number)");
                continue;
            }
            if (numberSet) {
                Problem("Release", key, "given twice");
                continue;
            }
            // Set before the value is checked, so a malformed number isn't reported as missing as
            // well.
            numberSet = true;
            uint64_t number = 0;
            if (value.size() > MAX_RELEASE_DIGITS || Ferry::ParseDecimal(value, number) != Ferry::NumberFault::None) {
                Problem("Release", key, "\"" + value + "\" is not a whole number below 10^18");
                continue;
            }
            // The number must rise strictly: with 41 published last, 41 is refused and 42 passes.
            if (_settings.lastRelease && number <= *_settings.lastRelease)
                Problem("Release", key,
                        value + " is not above " + std::to_string(*_settings.lastRelease) +
                            ", the release published last (installers that saw it refuse this one)");
        }
        if (!numberSet)
            Problem("Release", "number", "not set");
    }

    void CheckMirror(const std::string& header, const Ferry::IniSect& pairs) {
        bool urlSet = false, weightSet = false;
        for (const auto& [key, value] : pairs) {
            if (key == "url") {
                urlSet = true;
                // Counted even when the URL is refused below, which keeps one bad mirror from also
                // drawing a complaint about every ${MIRROR} URL.
                _mirrorCount++;
                if (!IsHttpUrl(value))
                    Problem(header, key, "not an http:// or https:// URL: \"" + value + "\"");
                else if (value.back() != '/')
                    Problem(header, key, value + " does not end with '/' (manifest paths are appended to it)");
                else if (HasDotSegment(value))
                    Problem(header, key, value + " has a '.' or '..' segment");
            } else if (key == "weight") {
                weightSet = true;
                char* end = nullptr;
                // An empty value becomes NAN because strtod would read it as 0. The negated
                // comparison below catches NAN, which weight < 0.0 would let through, and *end
                // catches trailing text such as the x of "1.5x".
                const double weight = value.empty() ? NAN : strtod(value.c_str(), &end);
                if (!(weight >= 0.0) || std::isinf(weight) || (end && *end))
                    Problem(header, key, "\"" + value + "\" is not a number of 0 or more");
            } else if (key != "hidden") {
                Problem(header, key, "not a key of a mirror (url, weight, hidden)");
            }
        }
        if (!urlSet)
            Problem(header, "url", "not set");
        if (!weightSet)
            Problem(header, "weight", "not set (every mirror needs a weight, 0 or more)");
    }

    void ReadVersion(const std::string& header, const std::string& name, const Ferry::IniSect& pairs) {
        VersionEntry version{name, {}, {}};
        bool folderSet = false;
        // urls refers to the last element of _manifestUrls, so nothing may be added to that vector
        // until the loop over the keys is done.
        _manifestUrls.push_back({header, {}});
        std::vector<std::pair<std::string, std::string>>& urls = _manifestUrls.back().second;
        for (const auto& [key, value] : pairs) {
            if (key == "folder") {
                if (folderSet)
                    Problem(header, key, "given twice");
                folderSet = true;
                stdext::split(version.folder, value, "/");
                if (version.folder.empty())
                    Problem(header, key, "\"" + value + "\" names no folder");
            } else if (key == "default") {
                _defaults.push_back(name);
            } else if (IsMultiKey(key, "manifestUrl")) {
                urls.push_back({key, value});
            } else if (IsMultiKey(key, "depends")) {
                version.depends.push_back({key, value});
            } else if (IsMultiKey(key, "transferCopyUrl")) {
                CheckTransferCopyUrl(header, key, value);
            } else {
                Problem(header, key,
                        "not a key of a version (folder, default, manifestUrl*, depends*, transferCopyUrl*)");
            }
        }
        if (!folderSet)
            Problem(header, "folder", "not set (the version tree shows the version in it)");
        if (urls.empty())
            Problem(header, "manifestUrl", "not set");
        if (name.find_first_of("/\\") != std::string::npos)
            Problem(header, "", "the name holds '/' or '\\', which the version tree reads as folders");
        _versions[name] = version;
        _order.push_back(name);
    }

    // A transfer copy is checked against the version's own manifest, so it may lie anywhere; its
    // URL must still be one the installer can fetch.
    void CheckTransferCopyUrl(const std::string& header, const std::string& key, const std::string& url) {
        // A ${MIRROR} URL is put aside only if it has no other problem; Run reports those put
        // aside when no mirror was counted.
        const bool mirrored = stdext::starts_with(url, MIRROR_PLACEHOLDER);
        if (!mirrored && !IsHttpUrl(url))
            Problem(header, key, "not an http:// or https:// URL nor a ${MIRROR} URL: \"" + url + "\"");
        else if (HasDotSegment(url))
            Problem(header, key, url + " has a '.' or '..' segment");
        else if (mirrored)
            _mirroredTransferUrls.push_back({header, key, url});
    }

    void CheckManifestUrls(const std::string& header, const std::vector<std::pair<std::string, std::string>>& urls) {
        // Set only by a URL that starts with the root and has no dot segment. ${MIRROR} URLs may
        // accompany such a URL but can't replace it.
        bool anyBelowRoot = false;
        for (const auto& [key, url] : urls) {
            if (stdext::starts_with(url, MIRROR_PLACEHOLDER)) {
                if (_mirrorCount == 0)
                    Problem(header, key, url + " names ${MIRROR}, but there is no [Mirror] section");
                if (HasDotSegment(url))
                    Problem(header, key, url + " has a '.' or '..' segment");
                continue;
            }
            // This compares plain text, so a match means "below the root" only for a root that
            // ends in '/', as InferServerRoot's result does.
            if (!stdext::starts_with(url, _settings.serverRoot)) {
                Problem(header, key,
                        url + " is neither below the server root " + _settings.serverRoot + " nor a ${MIRROR} URL");
                continue;
            }
            if (HasDotSegment(url)) {
                Problem(header, key, url + " has a '.' or '..' segment");
                continue;
            }
            anyBelowRoot = true;
        }
        if (!urls.empty() && !anyBelowRoot)
            Problem(header, "manifestUrl",
                    "none below the server root " + _settings.serverRoot + " (the installer trusts only those)");
    }

    void CheckDependencies() {
        // Missing versions are reported in this first pass, so Visit can pass over them silently.
        // Existence is tested with count() because operator[] would create the version it asks
        // for.
        for (const std::string& name : _order)
            for (const auto& [key, dependency] : _versions[name].depends)
                if (!_versions.count(dependency))
                    Problem("Version " + name, key, "no version " + dependency + " in the configuration");
        // A cycle is named once, by the first of its versions in the file.
        std::map<std::string, int> marks;  // 0 unseen, 1 on the path, 2 done
        std::set<std::string> reported;
        for (const std::string& name : _order) {
            std::vector<std::string> path;
            Visit(name, marks, path, reported);
        }
    }

    // Walks the dependencies depth first. Each stack entry pairs a version with the index of its
    // next dependency to follow, and path holds the same versions by name, so the two must grow
    // and shrink together.
    void Visit(const std::string& name, std::map<std::string, int>& marks, std::vector<std::string>& path,
               std::set<std::string>& reported) {
        // Iterative, like the installer's walk: a long chain must not exhaust the stack.
        if (marks[name] != 0)
            return;
        std::vector<std::pair<std::string, size_t>> stack = {{name, 0}};
        marks[name] = 1;
        path = {name};
        while (!stack.empty()) {
            // These references point into the top of the stack and may not be used after a push or
            // pop, so the index is advanced below before a dependency is pushed.
            auto& [current, next] = stack.back();
            const auto& depends = _versions[current].depends;
            if (next == depends.size()) {
                marks[current] = 2;
                stack.pop_back();
                path.pop_back();
                continue;
            }
            const auto& [key, dependency] = depends[next++];
            if (!_versions.count(dependency))
                continue;
            // Mark 1 means the dependency is still on the path, so this edge closes a cycle. Mark
            // 2 needs no action: when B and C both depend on D, D is just not walked again.
            if (marks[dependency] == 1) {
                // Starts at the dependency and leaves out what led to it: with the path X, A, B
                // and B depending on A, the text is "A -> B -> A", reported for version B.
                std::vector<std::string> cycle(std::find(path.begin(), path.end(), dependency), path.end());
                cycle.push_back(dependency);
                if (reported.insert(dependency).second)
                    Problem("Version " + current, key, "a dependency cycle: " + stdext::join(cycle, " -> "));
                continue;
            }
            if (marks[dependency] == 0) {
                marks[dependency] = 1;
                path.push_back(dependency);
                stack.push_back({dependency, 0});
            }
        }
    }

    // The installer finds a version by the label of its item in the tree; a folder of the same
    // name makes that label ambiguous, and the version cannot be chosen with --version.
    void CheckTree() {
        // insert keeps an existing entry, so the version named in the problem is the first in the
        // file that uses the label. A version lying in a folder of its own name is caught too.
        std::map<std::string, std::string> folderOf;  // folder label -> a version shown below it
        for (const std::string& name : _order)
            for (const std::string& folder : _versions[name].folder) folderOf.insert({folder, name});
        for (const std::string& name : _order) {
            auto folder = folderOf.find(name);
            if (folder != folderOf.end())
                Problem("Version " + name, "",
                        "a folder of the version tree has the same name (in the folder of version " + folder->second +
                            "), so the version cannot be told from it");
        }
    }

    const ConfigCheckSettings& _settings;
    std::vector<std::string> _problems;
    std::map<std::string, VersionEntry> _versions;
    std::vector<std::string> _order;
    // Per version section, in the file's order: (key, URL).
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> _manifestUrls;
    std::vector<std::string> _defaults;
    struct KeyedUrl {
        std::string header, key, url;
    };
    std::vector<KeyedUrl> _mirroredTransferUrls;
    int _mirrorCount = 0;
    bool _releaseSeen = false;
};

}  // namespace

std::vector<std::string> ConfigProblems(const Ferry::IniData& ini, const ConfigCheckSettings& settings) {
    std::vector<std::string> problems = Checker(settings).Run(ini);
    if (!problems.empty())
        return problems;
    // Whatever the checks above let through, the installer's own reader must take it as well.
    try {
        Ferry::ErrorsHeldHere quiet;
        SetServerRootUrl(settings.serverRoot);
        // The filled object is thrown away; what counts is whether InitFromIni throws.
        InstallerConfig config;
        config.InitFromIni(ini);
    } catch (const std::exception& e) {
        problems.push_back(std::string("the installer refuses it: ") + e.what());
    }
    return problems;
}

// Tries the root at each slash after the host, shortest first, and takes the first whose remainder
// is a file below the folder that holds "ferry". For "HOST/files/ferry/m" with ferry/m on disk,
// "files/ferry/m" is tried and not found, then "ferry/m" matches and the root is "HOST/files/".
// Returns an empty string when nothing matches.
std::string InferServerRoot(const Ferry::IniData& ini, const std::string& configPath) {
    const stdext::path folder = stdext::path(configPath).parent_path();
    if (folder.filename() != "ferry")
        return "";
    const stdext::path www = folder.parent_path();
    for (const auto& [header, pairs] : ini) {
        if (!stdext::starts_with(header, "Version "))
            continue;
        for (const auto& [key, url] : pairs) {
            if (!IsMultiKey(key, "manifestUrl") || !IsHttpUrl(url))
                continue;
            // Skips "://", which IsHttpUrl has guaranteed, so that its slashes aren't taken for
            // path separators.
            const size_t host = url.find("://") + 3;
            for (size_t slash = url.find('/', host); slash != std::string::npos; slash = url.find('/', slash + 1)) {
                const std::string rest = url.substr(slash + 1);
                if (!rest.empty() && !HasDotSegment(rest) && stdext::is_regular_file(www / rest))
                    return url.substr(0, slash + 1);
            }
        }
    }
    return "";
}
