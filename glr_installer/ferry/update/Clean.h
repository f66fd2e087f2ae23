#pragma once

#include <string>

namespace Ferry {

// Brings an install directory back to a state without the engine's temporary archives:
// a "__repacked__" zip whose final name is free takes that name, every other reserved file
// ("__reduced__", "__download<k>__", a "__repacked__" zip whose final name is taken) is deleted.
// Safe to run after an interruption at any step of an update, and again after itself.
void DoClean(std::string rootDir);

}  // namespace Ferry
