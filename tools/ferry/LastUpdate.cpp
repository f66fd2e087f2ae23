/*
 * Reads the manifest an update left in the root and collects the absolute paths of its archives; a
 * root without one yields an empty set.
 */
#include "LastUpdate.h"

#include "Commands.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/Manifest.h"

std::set<std::string> ArchivesOfLastUpdate(const std::string& root) {
    const std::string path = root + "/manifest.iniz";
    if (!stdext::exists(path))
        return {};
    Ferry::Manifest last;
    try {
        Ferry::ErrorsHeldHere held;
        last.ReadFromIniFile(path.c_str(), root);
    } catch (const Ferry::ErrorException& e) {
        // Keeps the original error code and adds which file failed and what it was needed for.
        Ferry::g_logger->errorf(e.code, "Cannot read %s, which names the archives the last update installed: %s",
                                path.c_str(), e.what());
    }
    std::set<std::string> archives;
    for (int i = 0; i < last.size(); i++) archives.insert(last[i].zipPath->abs);
    return archives;
}
