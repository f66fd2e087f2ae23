#pragma once

// What went wrong, in the player's words: a failure is sorted into one of the kinds a player can
// act on, and each kind has a headline, a line on what is kept and what to do. The library's own
// text stays the details.

#include <cstdint>
#include <exception>
#include <string>

#include "ferry/base/Logging.h"

namespace Actions {

enum class FailureKind {
    Other,  // none of those below: the library's text is all there is to say
    Stopped,
    ServerUnreachable,
    ConnectionLost,
    ServerTooSlow,
    ServerError,
    NotFound,
    DiskFull,
    NoPermission,
    SignatureRefused,
    AnotherInstaller,
    VersionUnavailable,
};

// What a failure carries beyond its wording; zero where it does not say.
struct FailureFacts {
    Ferry::LogCode code = Ferry::lcGeneral;
    int curlCode = 0;
    int httpStatus = 0;
    int systemError = 0;  // errno
};

// The facts of `error`: its code, and the numbers the library's messages carry in their fixed
// forms ("CURL error 7", "HTTP return code 503", "error 28: ..."). A message that wraps another
// ("Source ... failed: ...") carries the inner one's numbers.
FailureFacts FactsOf(const std::exception& error);
FailureFacts FactsOfText(const std::string& text, Ferry::LogCode code);

// The error's code and numbers decide first; the words only for failures that carry neither,
// as messages that wrap another's text do.
FailureKind ClassifyFailure(const FailureFacts& facts, const std::string& text);

struct PlayerMessage {
    std::string headline;  // what happened
    std::string kept;      // what is kept
    std::string advice;    // what to do
};

// `keptBytes`: the downloads an interrupted installation keeps for the next start. `again` says
// how to try again where the failure is shown ("press START again", "run the installer again").
// Empty for FailureKind::Other.
PlayerMessage MessageFor(FailureKind kind, uint64_t keptBytes, const std::string& again);

// "4.3 MB", "745 kB", decimal like the Version page.
std::string FormatKeptBytes(uint64_t bytes);

// The three lines of a message, or `details` alone for FailureKind::Other.
std::string PlayerText(const PlayerMessage& message, const std::string& details);

}  // namespace Actions
