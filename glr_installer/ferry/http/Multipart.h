#pragma once

#include <cstdint>
#include <utility>

namespace Ferry {

// Reads "FIRST-LAST/TOTAL" (the value of a Content-Range header after "bytes ") into the
// half-open range [FIRST, LAST + 1) and TOTAL. False, with nothing changed, when the numbers
// are missing ("*/1000"), reversed or too large for 32-bit offsets.
bool ParseContentRangeValue(const char* text, std::pair<uint32_t, uint32_t>& range, uint32_t& total);

}  // namespace Ferry
