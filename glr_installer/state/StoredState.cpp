/*
 * Converts the scan fingerprint and the record of the last installation to and from ini sections.
 * Names of archives and files are carried in the section headers behind a fixed prefix, which
 * writing adds and reading cuts off. A scan builds a sorted list of path, time and size, and
 * comparing it with the stored list tells whether the archives changed. No ini file is opened
 * here: callers pass and receive the parsed data.
 */
#include "state/StoredState.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"

namespace {

const char* const ZIP_PREFIX = "Zip ";
const char* const UNPACKED_FILE_PREFIX = "UnpackedFile ";
const char* const VERSION_SECTION = "Version";
const char* const VERSION_KEY = "version";
const char* const MOD_TIME_KEY = "modTime";
const char* const SIZE_KEY = "size";

// Indexing past the end yields an empty pair, so a short section fails the same check as a wrong key.
class PairsView {
public:
    explicit PairsView(const Ferry::IniSect& pairs) : _pairs(pairs) {}
    const std::pair<std::string, std::string>& operator[](size_t index) const {
        static const std::pair<std::string, std::string> missing;
        return index < _pairs.size() ? _pairs[index] : missing;
    }

private:
    // A reference, so the section must outlive the view.
    const Ferry::IniSect& _pairs;
};

// Whole seconds straight from stat: converting the library's file clock via two clock readings
// can land a second early, which would make an unchanged file look modified.
uint64_t ModificationTime(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        throw stdext::filesystem_error("cannot get file time of " + path,
                                       std::error_code(errno, std::generic_category()));
    return uint64_t(info.st_mtime);
}

// The pair's value as written: plain digits that fit the field. Anything else means the file is
// not ours as written, and the scan is done again.
template <class T>
T ReadNumber(const std::string& section, const std::pair<std::string, std::string>& pair) {
    T value = 0;
    if (Ferry::NumberFault fault = Ferry::ParseDecimal(pair.second, value); fault != Ferry::NumberFault::None)
        Ferry::g_logger->errorf(Ferry::lcFailure, "%s=%s in [%s] %s", pair.first.c_str(), pair.second.c_str(),
                                section.c_str(), Ferry::NumberFaultText<T>(fault).c_str());
    return value;
}

// Does not check the prefix, so callers test with starts_with first: "Zip a/b.pk4" becomes
// "a/b.pk4".
std::string AfterPrefix(const std::string& name, const std::string& prefix) {
    return name.substr(prefix.size());
}

}  // namespace

ScanState ScanState::ScanZipSet(const std::vector<std::string>& paths, const std::string& rootDir) {
    ScanState result;
    for (const std::string& path : paths) {
        ZipState zip;
        zip.path = Ferry::PathAR::FromAbs(path, rootDir).rel;
        // The cast keeps the size modulo 2^32: a file of 4294967300 bytes is stored as 4. Both
        // sides of a comparison are cut the same way, so an unchanged large file still matches.
        zip.size = uint32_t(stdext::file_size(path));
        zip.modTime = ModificationTime(path);
        result.zips.push_back(zip);
    }
    // NotChangedSince compares element by element, so without a fixed order the same archives
    // listed differently would look changed.
    std::sort(result.zips.begin(), result.zips.end());
    return result;
}

// Stricter than InstallState::ReadFromIni: a section that is not an archive fails the assertion.
// The order of the sections is taken over without sorting, relying on WriteToIni having written a
// sorted list.
ScanState ScanState::ReadFromIni(const Ferry::IniData& ini) {
    ScanState result;
    for (const auto& [name, pairs] : ini) {
        if (!stdext::starts_with(name, ZIP_PREFIX))
            FERRY_ASSERT(false);
        PairsView sec(pairs);
        ZipState zip;
        zip.path = AfterPrefix(name, ZIP_PREFIX);

        // Pairs are read by position, so modTime must come first and size second, as WriteToIni
        // puts them. A change to the order or the keys there has to be made here too.
        FERRY_ASSERT(sec[0].first == "modTime");
        zip.modTime = ReadNumber<uint64_t>(name, sec[0]);
        FERRY_ASSERT(sec[1].first == "size");
        zip.size = ReadNumber<uint32_t>(name, sec[1]);

        result.zips.push_back(zip);
    }
    return result;
}

Ferry::IniData ScanState::WriteToIni() const {
    Ferry::IniData ini;
    for (const ZipState& zip : zips)
        ini.push_back({ZIP_PREFIX + zip.path,
                       {{MOD_TIME_KEY, std::to_string(zip.modTime)}, {SIZE_KEY, std::to_string(zip.size)}}});
    return ini;
}

bool ScanState::NotChangedSince(const ScanState& other) const {
    // One archive added, removed, renamed, resized or given another time makes this false; two
    // empty lists count as unchanged.
    return zips == other.zips;
}

InstallState::InstallState(const std::string& version, const std::vector<std::string>& ownedZips,
                           const std::vector<std::string>& ownedUnpackedFiles)
    : _version(version), _ownedZips(ownedZips), _ownedUnpackedFiles(ownedUnpackedFiles) {}

// Sections of other kinds are ignored, and without a version section the version stays empty.
InstallState InstallState::ReadFromIni(const Ferry::IniData& ini) {
    InstallState result;
    for (const auto& [name, pairs] : ini) {
        if (name == VERSION_SECTION) {
            PairsView sec(pairs);
            FERRY_ASSERT(sec[0].first == "version");
            result._version = sec[0].second;
        } else if (stdext::starts_with(name, ZIP_PREFIX)) {
            result._ownedZips.push_back(AfterPrefix(name, ZIP_PREFIX));
        } else if (stdext::starts_with(name, UNPACKED_FILE_PREFIX)) {
            result._ownedUnpackedFiles.push_back(AfterPrefix(name, UNPACKED_FILE_PREFIX));
        }
    }
    return result;
}

Ferry::IniData InstallState::WriteToIni() const {
    Ferry::IniData ini;
    ini.push_back({VERSION_SECTION, {{VERSION_KEY, _version}}});
    // The header alone carries the name; the section has no pairs, and reading looks at none.
    for (const std::string& zip : _ownedZips) ini.push_back({ZIP_PREFIX + zip, {}});
    for (const std::string& file : _ownedUnpackedFiles) ini.push_back({UNPACKED_FILE_PREFIX + file, {}});
    return ini;
}
