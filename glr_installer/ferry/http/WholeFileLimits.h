#pragma once

// The most bytes a whole file of each kind fetched over HTTP may have: a download of one is
// refused at its limit, and given up as too slow by the time the limit would take at the least
// speed, whatever size its server announces. Each lies far above any real file of its kind.

#include <cstdint>

namespace Ferry {

// The installer's configuration, a few KiB.
constexpr uint64_t MAX_CONFIG_FILE_BYTES = 16u << 20;
// A manifest, zipped or plain: that of a whole game is a few MiB.
constexpr uint64_t MAX_MANIFEST_FILE_BYTES = 128u << 20;
// The checksummed zip of the installer's own build.
constexpr uint64_t MAX_SELF_UPDATE_FILE_BYTES = 256u << 20;
// A detached signature: 129 bytes.
constexpr uint64_t MAX_SIGNATURE_FILE_BYTES = 4096;

}  // namespace Ferry
