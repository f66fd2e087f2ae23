#pragma once

#include <string>

namespace testing_support {

// Starts a private Xvfb server on a free display number (once per process), points DISPLAY at it,
// and stops it when the process ends. Returns the DISPLAY value, e.g. ":3".
const std::string& EnsureXvfbDisplay();

}  // namespace testing_support
