#pragma once

#include <functional>
#include <string>

namespace Ferry {

// Called with the fraction done (0..1) and the current step; a nonzero result asks to stop.
using ProgressCallback = std::function<int(double fraction, const char* message)>;

class ProgressIndicator {
public:
    virtual ~ProgressIndicator() = default;
    // localRatio is -1.0 and localComment empty when there is no sub-step.
    virtual int Update(double globalRatio, std::string globalComment, double localRatio, std::string localComment) = 0;

    // The callable keeps a pointer to this indicator, which must outlive it.
    ProgressCallback GetDownloaderCallback();
};

}  // namespace Ferry
