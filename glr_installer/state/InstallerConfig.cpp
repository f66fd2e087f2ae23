/*
 * Turns parsed INI sections into mirrors and versions, checks them as a whole, and then picks
 * manifest URLs for download. InitFromIni takes the sections in any order and expands mirror
 * placeholders and checks dependencies only when all are known; later lookups rely on those
 * checks. ChooseManifestUrl makes a weighted random choice, which failing URLs, dropped mirrors
 * and provider exclusions narrow during the run. An errorf call with lcFailure does not return, so
 * code after a check may assume that it held. Digests are set separately, after InitFromIni,
 * because that call clears them.
 */
#include "state/InstallerConfig.h"

#include <ctime>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdString.h"
#include "state/ServerRoot.h"

using Ferry::g_logger;
using Ferry::lcFailure;

namespace {

const char* const CONFIG_FILENAME = "glr_installer.ini";
const char* const MIRROR_PLACEHOLDER = "${MIRROR}";
// Must equal the length of the placeholder above, since this many characters are cut off before
// the mirror's URL is put in front.
const size_t MIRROR_PLACEHOLDER_LENGTH = 9;
// A multiplier, not a guarantee: a preferred mirror of weight 0 still weighs 0, while one of
// weight 1 against others totalling 5 loses only about 5 times in 10^9.
const double PREFERRED_MIRROR_FACTOR = 1e9;
const double MIN_TOTAL_WEIGHT = 1e-6;
// Eighteen digits reach at most 10^18 - 1, which fits uint64_t with room to spare. Leading zeros
// count towards the limit.
const size_t MAX_RELEASE_DIGITS = 18;

// A key that is `base` itself or `base` + "_" + any suffix.
bool IsMultiKey(const std::string& key, const std::string& base) {
    // The underscore is required: "depends_2" belongs to "depends", but "dependsOn" does not and
    // ends up as an unexpected key.
    return key == base || stdext::starts_with(key, base + "_");
}

double ParseWeight(const std::string& mirror, const std::string& text) {
    // The downloaded file must not be able to end the program with a standard exception.
    try {
        // stod throws invalid_argument for text that is no number and out_of_range for one too
        // large; both derive from logic_error, so the handler below turns either into an ordinary
        // configuration error.
        return std::stod(text);
    } catch (const std::logic_error&) {
        g_logger->errorf(lcFailure, "Mirror %s: cannot parse weight \"%s\"", mirror.c_str(), text.c_str());
    }
}

}  // namespace

std::mt19937& MirrorChoosingRandom() {
    // One generator for the whole process: choices made within the same second continue a single
    // sequence instead of repeating the same first draw.
    static std::mt19937 generator(uint32_t(time(nullptr)) ^ uint32_t(clock()));
    return generator;
}

void InstallerConfig::Clear() {
    _mirrors.clear();
    _versions.clear();
    _defaultVersion.clear();
    _releaseNumber = 0;
    _releaseRead = false;
    _digests = ReleaseDigests();
    // Exclusions last only as long as the loaded configuration, so a reload makes the official
    // URLs eligible for providers again.
    _excludedFromProviders.clear();
}

void InstallerConfig::InitFromIni(const Ferry::IniData& ini) {
    Clear();
    for (const auto& [header, pairs] : ini) {
        // This header has no name part, so it must be handled before the check for a space, which
        // would reject it.
        if (header == "Release") {
            ReadReleaseSection(pairs);
            continue;
        }
        // The first space ends the class and the rest is the name, so "Version a b" describes a
        // version called "a b". A leading space would leave the class empty.
        size_t space = header.find(' ');
        if (space == std::string::npos || space == 0)
            g_logger->errorf(lcFailure, "No space in INI section header: \"%s\"", header.c_str());
        std::string sectionClass = header.substr(0, space);
        std::string name = header.substr(space + 1);
        if (sectionClass == "Mirror")
            ReadMirrorSection(name, pairs);
        else if (sectionClass == "Version")
            ReadVersionSection(name, pairs);
        else
            g_logger->errorf(lcFailure, "Unknown INI section class \"%s\"", sectionClass.c_str());
    }
    if (_defaultVersion.empty())
        g_logger->errorf(lcFailure, "No default version specified in INI");

    // Has to wait until every section is read, as a version may come before the mirrors and
    // versions it refers to. It also has to precede the cycle check, which looks up dependencies
    // with at() and relies on each of them existing.
    for (auto& [name, version] : _versions) ExpandAndCheckUrls(version);
    CheckDependencyCycles();
}

void InstallerConfig::ReadReleaseSection(const Ferry::IniSect& pairs) {
    if (_releaseRead)
        g_logger->errorf(lcFailure, "Release: described in INI twice");
    // A flag of its own, because the number cannot show that the section was seen: 0 is a valid
    // number and also the value when the section is absent.
    _releaseRead = true;
    bool numberSet = false;
    for (const auto& [key, value] : pairs) {
        if (key != "number")
            g_logger->errorf(lcFailure, "Release: unexpected key \"%s\"", key.c_str());
        if (numberSet)
            g_logger->errorf(lcFailure, "Release: number described twice");
        // Digits only: a sign, a space or a fraction would let one text stand for two numbers.
        if (value.size() > MAX_RELEASE_DIGITS || Ferry::ParseDecimal(value, _releaseNumber) != Ferry::NumberFault::None)
            g_logger->errorf(lcFailure, "Release: number \"%s\" is not a whole number below 10^18", value.c_str());
        numberSet = true;
    }
    // Leaving the section out is allowed, but a section without a number is an error.
    if (!numberSet)
        g_logger->errorf(lcFailure, "Release: number not set");
}

uint64_t InstallerConfig::ReadReleaseNumber(const Ferry::IniData& ini) {
    // The size is tested first, so ini[0] is not touched when the INI is empty.
    if (ini.size() != 1 || ini[0].first != "Release")
        g_logger->errorf(lcFailure, "Expected only a [Release] section");
    // A throwaway object lets the stored record go through the same number rules as the full
    // configuration, without needing a default version or any mirrors.
    InstallerConfig config;
    config.ReadReleaseSection(ini[0].second);
    return config._releaseNumber;
}

void InstallerConfig::ReadMirrorSection(const std::string& name, const Ferry::IniSect& pairs) {
    if (name.empty())
        g_logger->errorf(lcFailure, "Mirror with empty name");
    if (_mirrors.count(name))
        g_logger->errorf(lcFailure, "Mirror %s: described in INI twice", name.c_str());
    // The weight starts at -1, so the range check below also catches a mirror that gives none.
    Mirror mirror;
    mirror.name = name;
    for (const auto& [key, value] : pairs) {
        // Only the presence of "hidden" counts; its value is not read.
        if (key == "url")
            mirror.url = value;
        else if (key == "weight")
            mirror.weight = ParseWeight(name, value);
        else if (key == "hidden")
            mirror.hidden = true;
        else
            g_logger->errorf(lcFailure, "Mirror %s: unexpected key \"%s\"", name.c_str(), key.c_str());
    }
    if (mirror.url.empty())
        g_logger->errorf(lcFailure, "Mirror %s: url not set or empty", name.c_str());
    // Written so that NaN fails too.
    if (!(mirror.weight >= 0.0))
        g_logger->errorf(lcFailure, "Mirror %s: weight < 0 or not set", name.c_str());
    _mirrors[name] = mirror;
}

void InstallerConfig::ReadVersionSection(const std::string& name, const Ferry::IniSect& pairs) {
    if (_versions.count(name))
        g_logger->errorf(lcFailure, "Version %s: described in INI twice", name.c_str());
    Version version;
    version.name = name;
    for (const auto& [key, value] : pairs) {
        if (key == "folder") {
            if (!version.folderPath.empty())
                g_logger->errorf(lcFailure, "Version %s: folder described twice", name.c_str());
            stdext::split(version.folderPath, value, "/");
        } else if (key == "default") {
            // The mark is the key itself, whatever its value, and this also rejects the key given
            // twice within one version.
            if (!_defaultVersion.empty())
                g_logger->errorf(lcFailure, "Two versions marked as default");
            _defaultVersion = name;
        } else if (IsMultiKey(key, "manifestUrl")) {
            ProcessedUrl url;
            url.url = value;
            // Each manifest URL starts with weight 1, so differences come from the mirrors: a
            // mirror of weight 3 is drawn three times as often as a URL written out in full.
            url.weight = 1.0;
            version.manifestUrls.push_back(url);
        } else if (IsMultiKey(key, "depends")) {
            // Kept as a bare name for now, since the version it names may be described further
            // down.
            version.depends.push_back(value);
        } else {
            g_logger->errorf(lcFailure, "Version %s: unexpected key \"%s\"", name.c_str(), key.c_str());
        }
    }
    if (version.folderPath.empty())
        g_logger->errorf(lcFailure, "Version %s: folder not specified", name.c_str());
    if (version.manifestUrls.empty())
        g_logger->errorf(lcFailure, "Version %s: no manifestUrl-s", name.c_str());
    _versions[name] = version;
}

void InstallerConfig::ExpandAndCheckUrls(Version& version) const {
    std::vector<ProcessedUrl> expanded;
    for (const ProcessedUrl& url : version.manifestUrls) {
        // The placeholder counts only at the very start; anywhere else the text is kept unchanged
        // as a full URL.
        if (!stdext::starts_with(url.url, MIRROR_PLACEHOLDER)) {
            expanded.push_back(url);
            continue;
        }
        // Hidden mirrors take part too. With two mirrors, one full URL and two placeholder URLs
        // become 1 + 2 * 2 = 5 entries; with no mirrors, placeholder URLs vanish from the list.
        for (const auto& [mirrorName, mirror] : _mirrors) {
            ProcessedUrl perMirror;
            perMirror.url = mirror.url + url.url.substr(MIRROR_PLACEHOLDER_LENGTH);
            perMirror.weight = url.weight;
            perMirror.mirror = mirrorName;
            expanded.push_back(perMirror);
        }
    }
    version.manifestUrls = expanded;

    // At least one trusted URL is demanded because ChooseManifestUrl with trustedOnly draws from
    // nothing else and would have no candidate.
    bool anyTrusted = false;
    for (const ProcessedUrl& url : version.manifestUrls) {
        if (!Ferry::PathAR::IsHttp(url.url))
            g_logger->errorf(lcFailure, "Version %s: manifest URL is not recognized as HTTP", version.name.c_str());
        anyTrusted = anyTrusted || IsUrlTrusted(url.url);
    }
    if (!anyTrusted)
        g_logger->errorf(lcFailure, "Version %s: has no manifest URL at trusted location", version.name.c_str());
    for (const std::string& dependency : version.depends)
        if (!_versions.count(dependency))
            g_logger->errorf(lcFailure, "Version %s: depends on missing Version %s", version.name.c_str(),
                             dependency.c_str());
}

void InstallerConfig::CheckDependencyCycles() const {
    // Iterative, so that a long chain of versions cannot exhaust the stack; each version and
    // each dependency is looked at once.
    enum class Mark { Unseen, OnPath, Done };
    // Looking up a new name with [] inserts a value-initialised mark, which is Unseen only because
    // that enumerator comes first.
    std::unordered_map<std::string, Mark> marks;
    for (const auto& [rootName, rootVersion] : _versions) {
        if (marks[rootName] == Mark::Done)
            continue;
        // Stands in for the call stack: each entry holds a version and the index of its next
        // dependency to look at. The pointers stay valid because the walk does not change
        // _versions.
        std::vector<std::pair<const Version*, size_t>> path = {{&rootVersion, 0}};
        marks[rootName] = Mark::OnPath;
        while (!path.empty()) {
            const Version* version = path.back().first;
            size_t& next = path.back().second;
            if (next == version->depends.size()) {
                marks[version->name] = Mark::Done;
                path.pop_back();
                continue;
            }
            // The index advances before anything is pushed, since push_back may move the entries
            // and leave `next` dangling.
            const std::string& dependency = version->depends[next++];
            Mark& mark = marks[dependency];
            // Meeting a version still on the path closes a loop: with A needing B and B needing A,
            // the walk goes A, B and stops here naming A. A dependency shared by two versions is
            // Done at the second meeting and passes.
            if (mark == Mark::OnPath)
                g_logger->errorf(lcFailure, "Version %s: at dependency cycle", dependency.c_str());
            if (mark == Mark::Unseen) {
                mark = Mark::OnPath;
                path.push_back({&_versions.at(dependency), 0});
            }
        }
    }
}

// The reference points into _versions, so it must not be kept across Clear or another InitFromIni.
const InstallerConfig::Version& InstallerConfig::FindVersion(const std::string& name) const {
    auto found = _versions.find(name);
    // Reported as an ordinary error, so that a stray name cannot escape the GUI's error handling.
    if (found == _versions.end())
        g_logger->errorf(lcFailure, "Unknown version %s", name.c_str());
    return found->second;
}

std::vector<std::string> InstallerConfig::GetAllVersions() const {
    std::vector<std::string> names;
    // Map order, which compares names as text: "1.10" comes before "1.9".
    for (const auto& entry : _versions) names.push_back(entry.first);
    return names;
}

std::vector<std::string> InstallerConfig::GetAllMirrors() const {
    std::vector<std::string> names;
    for (const auto& [name, mirror] : _mirrors)
        if (!mirror.hidden)
            names.push_back(name);
    return names;
}

std::vector<std::string> InstallerConfig::GetFolderPath(const std::string& version) const {
    return FindVersion(version).folderPath;
}

std::string InstallerConfig::GetDefaultVersion() const {
    if (_defaultVersion.empty())
        g_logger->errorf(lcFailure, "Cannot return default version: %s was not read", CONFIG_FILENAME);
    return _defaultVersion;
}

std::vector<std::string> InstallerConfig::GetProvidedVersions(const std::string& version) const {
    // The version itself, then its dependency closure in depth-first pre-order.
    std::vector<std::string> list;
    // Lists a shared dependency once. If A needs B and C, and B needs C, the result is A, B, C: C
    // is reached through B and skipped when A's turn for it comes.
    std::unordered_set<std::string> seen;
    std::vector<std::pair<const Version*, size_t>> path;
    auto visit = [&](const Version& found) {
        seen.insert(found.name);
        list.push_back(found.name);
        path.push_back({&found, 0});
    };
    visit(FindVersion(version));
    while (!path.empty()) {
        const Version* current = path.back().first;
        size_t& next = path.back().second;
        if (next == current->depends.size()) {
            path.pop_back();
            continue;
        }
        const std::string& dependency = current->depends[next++];
        // at() finds the name because loading rejected dependencies on missing versions. `next`
        // must not be used after visit, which may reallocate `path`.
        if (!seen.count(dependency))
            visit(_versions.at(dependency));
    }
    return list;
}

std::vector<InstallerConfig::ProcessedUrl> InstallerConfig::GetManifestUrls(const std::string& version) const {
    return FindVersion(version).manifestUrls;
}

bool InstallerConfig::IsUrlTrusted(const std::string& url) {
    return stdext::starts_with(url, ServerRootUrl());
}

double InstallerConfig::GetUrlWeight(const ProcessedUrl& url, const std::string& preferredMirror) const {
    double weight = url.weight;
    if (!url.mirror.empty()) {
        auto mirror = _mirrors.find(url.mirror);
        if (mirror == _mirrors.end())
            g_logger->errorf(lcFailure, "Unknown mirror %s", url.mirror.c_str());
        // The mirror's weight is looked up at each call, not stored in the URL: own weight 1 and
        // mirror weight 3 give 3, or 3e9 when that mirror is preferred.
        weight *= mirror->second.weight;
    }
    // Plain equality on purpose: with no preferred mirror (empty), full URLs are the preferred ones.
    if (url.mirror == preferredMirror)
        weight *= PREFERRED_MIRROR_FACTOR;
    return weight;
}

std::string InstallerConfig::ChooseManifestUrl(const std::string& version, bool trustedOnly,
                                               const std::string& preferredMirror) const {
    std::mt19937& random = MirrorChoosingRandom();
    if (Ferry::PathAR::IsHttp(version))
        return version;

    std::vector<const ProcessedUrl*> candidates;
    double total = 0.0;
    for (const ProcessedUrl& url : FindVersion(version).manifestUrls) {
        // The two modes filter differently: trustedOnly ignores the provider exclusions, so an
        // excluded official URL can still be chosen as the trusted one.
        if (trustedOnly ? !IsUrlTrusted(url.url) : _excludedFromProviders.count(url.url) > 0)
            continue;
        candidates.push_back(&url);
        total += GetUrlWeight(url, preferredMirror);
    }
    // Keeps the range of the draw above zero when all candidates weigh nothing.
    if (total < MIN_TOTAL_WEIGHT)
        total = MIN_TOTAL_WEIGHT;
    if (candidates.empty())
        g_logger->errorf(lcFailure, "No candidates to choose url from (version %s)", version.c_str());

    // A point in [0, total), in steps of a millionth, from which the weights are taken in turn
    // until it drops below zero. For weights 1 and 3, a draw of 100000 gives 0.4 and picks the
    // first; 500000 gives 2.0, leaves 1.0 after the first and picks the second.
    double r = (random() % 1000000) * 1e-6 * total;
    for (const ProcessedUrl* candidate : candidates) {
        r -= GetUrlWeight(*candidate, preferredMirror);
        if (r < 0.0)
            return candidate->url;
    }
    // Reached when the weights add up to less than the floor, as when all are zero; the first
    // candidate then serves.
    return candidates.front()->url;
}

// Works on all versions, since they may share a URL. A version can lose its last one this way, and
// ChooseManifestUrl then reports that it has no candidates.
void InstallerConfig::RemoveFailingUrl(const std::string& url) {
    bool removed = false;
    for (auto& [name, version] : _versions) {
        std::vector<ProcessedUrl>& urls = version.manifestUrls;
        for (size_t i = 0; i < urls.size();) {
            if (urls[i].url != url) {
                i++;
                continue;
            }
            // The next entry slides into this position, so the index stays where it is.
            urls.erase(urls.begin() + i);
            g_logger->warningf("Removed manifest URL %s from version %s", url.c_str(), name.c_str());
            removed = true;
        }
    }
    // A URL that no version lists, such as a custom one, is an error here, so a caller cannot go
    // on retrying it as if something had changed.
    if (!removed)
        g_logger->errorf(lcFailure, "Cannot handle nonworking URL %s", url.c_str());
}

const ListedFile* InstallerConfig::FindListedManifest(const std::string& url) const {
    // An entry written out in full wins over one that matches through a placeholder.
    auto listed = _digests.manifests.find(url);
    if (listed != _digests.manifests.end())
        return &listed->second;
    for (const auto& [written, file] : _digests.manifests) {
        if (!stdext::starts_with(written, MIRROR_PLACEHOLDER))
            continue;
        // Digest entries keep the placeholder as written, so each is expanded here with every
        // mirror. This reads _mirrors, which RemoveMirrorUrls leaves alone, so URLs of a dropped
        // mirror are still recognised.
        for (const auto& [name, mirror] : _mirrors)
            if (mirror.url + written.substr(MIRROR_PLACEHOLDER_LENGTH) == url)
                return &file;
    }
    return nullptr;
}

std::string InstallerConfig::MirrorOfUrl(const std::string& url) const {
    for (const auto& [name, version] : _versions)
        for (const ProcessedUrl& processed : version.manifestUrls)
            if (processed.url == url)
                return processed.mirror;
    // Empty has two meanings here, a full URL or one not listed; ListsUrl tells them apart.
    return "";
}

bool InstallerConfig::ListsUrl(const std::string& url) const {
    for (const auto& [name, version] : _versions)
        for (const ProcessedUrl& processed : version.manifestUrls)
            if (processed.url == url)
                return true;
    return false;
}

// The mirror itself stays in _mirrors and in GetAllMirrors; only its URLs go. Finding none is no
// error, unlike in RemoveFailingUrl. An empty name would match the URLs written out in full.
int InstallerConfig::RemoveMirrorUrls(const std::string& mirror) {
    int removed = 0;
    for (auto& [name, version] : _versions) {
        std::vector<ProcessedUrl>& urls = version.manifestUrls;
        for (size_t i = 0; i < urls.size();) {
            if (urls[i].mirror == mirror) {
                urls.erase(urls.begin() + i);
                removed++;
            } else {
                i++;
            }
        }
    }
    return removed;
}
