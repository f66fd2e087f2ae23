#pragma once

namespace Ferry {

// Rewrites an archive into the shape the analysis accepts, without recompressing: file entries
// only, ordered by name. A null `destinationPath` normalizes in place.
void minizipNormalize(const char* sourcePath, const char* destinationPath);

}  // namespace Ferry
