#pragma once

#include <set>
#include <string>

// The archives the last update into `root` installed, as ROOT/manifest.iniz lists them, by
// absolute path; none when there is no such file, an error when it cannot be read. A version
// change must be able to delete those the new target no longer has, and cleanup knows from them
// which temporaries are its own.
std::set<std::string> ArchivesOfLastUpdate(const std::string& root);
