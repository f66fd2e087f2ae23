#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"

// The installer's own files, relative to the install directory.
inline const char* const LOCAL_MANIFEST_FILENAME = "manifest.iniz";
inline const char* const STATE_DIR = ".ferry";
inline const char* const LAST_SCAN_FILENAME = ".ferry/lastscan.ini";
inline const char* const LAST_INSTALL_FILENAME = ".ferry/lastinstall.ini";
// The highest release number of a signed configuration accepted here.
inline const char* const RELEASE_STATE_FILENAME = ".ferry/release.ini";

// Fingerprint of the managed archives, kept in .ferry/lastscan.ini to skip a rescan when nothing changed.
class ScanState {
public:
    struct ZipState {
        std::string path;      // relative to the install directory
        uint64_t modTime = 0;  // seconds since the epoch
        uint32_t size = 0;     // low 32 bits of the size

        bool operator<(const ZipState& other) const { return path < other.path; }
        bool operator==(const ZipState& other) const {
            return path == other.path && modTime == other.modTime && size == other.size;
        }
    };

    std::vector<ZipState> zips;  // sorted by path

    // Fails with the filesystem's error when a file cannot be examined.
    static ScanState ScanZipSet(const std::vector<std::string>& paths, const std::string& rootDir);
    static ScanState ReadFromIni(const Ferry::IniData& ini);
    Ferry::IniData WriteToIni() const;
    bool NotChangedSince(const ScanState& other) const;
};

// What the last successful installation left behind, kept in .ferry/lastinstall.ini.
class InstallState {
public:
    InstallState() = default;
    InstallState(const std::string& version, const std::vector<std::string>& ownedZips,
                 const std::vector<std::string>& ownedUnpackedFiles);

    static InstallState ReadFromIni(const Ferry::IniData& ini);
    Ferry::IniData WriteToIni() const;

    const std::string& GetVersion() const { return _version; }
    const std::vector<std::string>& GetOwnedZips() const { return _ownedZips; }
    const std::vector<std::string>& GetOwnedUnpackedFiles() const { return _ownedUnpackedFiles; }

private:
    std::string _version;
    std::vector<std::string> _ownedZips;
    std::vector<std::string> _ownedUnpackedFiles;
};
