#pragma once

#include <functional>
#include <string>

namespace Ferry {

// Whether a path relative to the root names an archive the update system manages.
using ArchivePredicate = std::function<bool(const std::string& relPath)>;

// Brings an install directory back to a state without the engine's temporary archives:
// a "__repacked__" zip whose final name is free takes that name, every other temporary
// ("__reduced__", "__normalized__", "__download<k>__", a "__repacked__" zip whose final name is
// taken) is deleted.
// A temporary is exactly a prefix and the name of an archive that `isOwnArchive` accepts, in
// the same directory; any other file, however it begins, is the player's and left alone.
// Safe to run after an interruption at any step of an update, and again after itself.
void DoClean(std::string rootDir, const ArchivePredicate& isOwnArchive);

}  // namespace Ferry
