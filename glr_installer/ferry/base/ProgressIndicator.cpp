/*
 * Adapts an indicator to a two-argument callback, reporting no sub-step.
 */
#include "ferry/base/ProgressIndicator.h"

namespace Ferry {

ProgressCallback ProgressIndicator::GetDownloaderCallback() {
    return [this](double fraction, const char* message) { return Update(fraction, message, -1.0, ""); };
}

}  // namespace Ferry
