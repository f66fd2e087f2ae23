/*
 * Sorts a failed action into a kind the player can act on and words a message for it. FactsOf and
 * FactsOfText pull numbers out of the failure's text, ClassifyFailure weighs those numbers, the
 * log code and the wording, and MessageFor turns the resulting kind into lines that PlayerText
 * joins. ClassifyFailure is a chain in which the first match wins, so moving a test changes the
 * outcome for texts that fit several. No state is kept between calls.
 */
#include "actions/FailureKind.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ferry/base/Logging.h"

namespace Actions {

namespace {

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The number right after the first `marker` in `text`, or 0.
int NumberAfter(const std::string& text, const char* marker) {
    // Only the first occurrence counts: when no number follows it, later ones are not tried.
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return 0;
    const char* digits = text.c_str() + at + strlen(marker);
    char* end = nullptr;
    const long value = strtol(digits, &end, 10);
    // No digits, zero, a negative number and anything from 100000 up all give 0, which callers
    // read as "not stated". In "error 28: No space left" the parse stops at the colon and gives
    // 28.
    return end != digits && value > 0 && value < 100000 ? int(value) : 0;
}

// curl's codes (curl/curl.h), named here so that the classification does not need the library.
enum CurlCode {
    CURL_COULDNT_RESOLVE_PROXY = 5,
    CURL_COULDNT_RESOLVE_HOST = 6,
    CURL_COULDNT_CONNECT = 7,
    CURL_HTTP2 = 16,
    CURL_PARTIAL_FILE = 18,
    CURL_OPERATION_TIMEDOUT = 28,
    CURL_GOT_NOTHING = 52,
    CURL_SEND_ERROR = 55,
    CURL_RECV_ERROR = 56,
    CURL_HTTP2_STREAM = 92,
};

// Code 0 (no curl number in the text) and codes not listed give Other, which tells ClassifyFailure
// to go on to its next test.
FailureKind KindOfCurlCode(int code) {
    switch (code) {
    case CURL_COULDNT_RESOLVE_PROXY:
    case CURL_COULDNT_RESOLVE_HOST:
    case CURL_COULDNT_CONNECT:
        return FailureKind::ServerUnreachable;
    case CURL_HTTP2:
    case CURL_PARTIAL_FILE:
    case CURL_GOT_NOTHING:
    case CURL_SEND_ERROR:
    case CURL_RECV_ERROR:
    case CURL_HTTP2_STREAM:
        return FailureKind::ConnectionLost;
    case CURL_OPERATION_TIMEDOUT:
        return FailureKind::ServerTooSlow;
    default:
        return FailureKind::Other;
    }
}

// A used-up quota (EDQUOT) counts as a full disk, and a read-only file system as missing
// permission, since the player's remedy is the same. Zero gives Other.
FailureKind KindOfSystemError(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return FailureKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
        return FailureKind::NoPermission;
    default:
        return FailureKind::Other;
    }
}

}  // namespace

FailureFacts FactsOfText(const std::string& text, Ferry::LogCode code) {
    FailureFacts facts;
    facts.code = code;
    facts.curlCode = NumberAfter(text, "CURL error ");
    facts.httpStatus = NumberAfter(text, "HTTP return code ");
    // The second form is tried only when the first gave nothing, so "HTTP return code 503" wins
    // over a later "(HTTP 404".
    if (!facts.httpStatus)
        facts.httpStatus = NumberAfter(text, "(HTTP ");
    // This wording carries no number, so it is given the status that leads to NotFound.
    if (!facts.httpStatus && Contains(text, "Not found result for URL"))
        facts.httpStatus = 404;
    // The library writes a system error as "error 28: No space left on device".
    facts.systemError = NumberAfter(text, "(error ");
    // The "(" or ": " in front of "error" keeps "CURL error 7" from being read as system error 7
    // too.
    if (!facts.systemError)
        facts.systemError = NumberAfter(text, ": error ");
    return facts;
}

FailureFacts FactsOf(const std::exception& error) {
    // The pointer form of the cast gives null for other exceptions instead of throwing; these get
    // the general code, and their numbers are still read from what().
    const Ferry::ErrorException* failure = dynamic_cast<const Ferry::ErrorException*>(&error);
    return FactsOfText(error.what(), failure ? failure->code : Ferry::lcGeneral);
}

FailureKind ClassifyFailure(const FailureFacts& facts, const std::string& text) {
    // Tested before everything else, so that a stop by the user is not sorted by a number its text
    // happens to quote.
    if (facts.code == Ferry::lcUserInterrupt || Contains(text, "Interrupted by user"))
        return FailureKind::Stopped;
    // Refusals whose cause says more than any number they quote (a signature missing because the
    // server is unreachable is the server's failure, though).
    if (facts.code == Ferry::lcAnotherRun || Contains(text, "Another update is running in"))
        return FailureKind::AnotherInstaller;
    // The refusal code alone is not enough: with "CURL error 7" in the text KindOfCurlCode gives
    // ServerUnreachable, this test fails, and the curl test below returns that kind. A missing
    // signature with status 404 counts as refused whatever the code.
    if (Contains(text, "does not match the release key") ||
        (facts.code == Ferry::lcSignatureRefused && KindOfCurlCode(facts.curlCode) == FailureKind::Other) ||
        (Contains(text, "Signature of ") && Contains(text, " is missing") && facts.httpStatus == 404))
        return FailureKind::SignatureRefused;
    if (Contains(text, "Cannot write anything in installation directory"))
        return FailureKind::NoPermission;
    if (Contains(text, "MB of free space is available in installation directory"))
        return FailureKind::DiskFull;

    // The local cause goes before the network one: a text with system error 28 (ENOSPC on Linux)
    // and CURL error 56 becomes DiskFull, not ConnectionLost. An errno outside the table falls
    // through.
    if (FailureKind kind = KindOfSystemError(facts.systemError); kind != FailureKind::Other)
        return kind;
    if (FailureKind kind = KindOfCurlCode(facts.curlCode); kind != FailureKind::Other)
        return kind;
    // Reached only when neither the system error nor the curl code settled the kind. A status such
    // as 403 fits neither this range nor the next and is left to the wording.
    if (facts.httpStatus == 404 || facts.httpStatus == 410)
        return FailureKind::NotFound;
    if (facts.httpStatus >= 500 && facts.httpStatus <= 599)
        return FailureKind::ServerError;
    // A curl timeout has already returned above; this catches timeouts known only by log code or
    // wording.
    if (facts.code == Ferry::lcRequestTimeout || Contains(text, " as too slow") ||
        Contains(text, "Repeated timeout on URL"))
        return FailureKind::ServerTooSlow;
    if (facts.code == Ferry::lcVersionUnavailable || Contains(text, "cannot be installed") ||
        Contains(text, "Update plan is incomplete") || Contains(text, "are available nowhere") ||
        Contains(text, "cannot be used with base version") ||
        (Contains(text, "Specified version ") && Contains(text, " not found")))
        return FailureKind::VersionUnavailable;
    return FailureKind::Other;
}

std::string FormatKeptBytes(uint64_t bytes) {
    char text[64];
    // Units are decimal: 744200 bytes give "745 kB", 4300000 give "4.3 MB" and 12600000 give "13
    // MB". Just under a megabyte, 999999 bytes round up to "1000 kB".
    const double megabytes = double(bytes) * 1e-6;
    // Rounded up below 1 MB: a kept byte is never "0 kB".
    if (megabytes < 1.0)
        snprintf(text, sizeof(text), "%llu kB", (unsigned long long)(bytes + 999) / 1000);
    else if (megabytes < 10.0)
        snprintf(text, sizeof(text), "%.1f MB", megabytes);
    else
        snprintf(text, sizeof(text), "%.0f MB", megabytes);
    return text;
}

PlayerMessage MessageFor(FailureKind kind, uint64_t keptBytes, const std::string& again) {
    // Two forms of the same phrase: `again` goes inside a sentence, `Again` begins one, as in
    // "Press START again to go on from where it stopped."
    std::string Again = again;
    // The cast matters because toupper takes only unsigned char values or EOF, and a non-ASCII
    // char may be negative.
    if (!Again.empty())
        Again[0] = char(toupper((unsigned char)Again[0]));
    PlayerMessage message;
    // Set once for the kinds below; a case that needs another line overwrites it.
    message.kept = keptBytes > 0 ? FormatKeptBytes(keptBytes) + " already downloaded are kept."
                                 : "The game's files already installed are left as they were.";
    switch (kind) {
    case FailureKind::Other:
        // A fresh message rather than `message`, whose kept line is already filled: PlayerText
        // knows this kind by its empty headline.
        return PlayerMessage();
    case FailureKind::Stopped:
        message.headline = "The installation was stopped.";
        message.advice = Again + " to go on from where it stopped.";
        break;
    case FailureKind::ServerUnreachable:
        message.headline = "The game's server could not be reached.";
        message.advice = "Check the internet connection, then " + again + ".";
        break;
    case FailureKind::ConnectionLost:
        message.headline = "The connection to the server was lost during the download.";
        message.advice = "Check the internet connection, then " + again + ": the download goes on where it stopped.";
        break;
    case FailureKind::ServerTooSlow:
        message.headline = "The server stopped sending data.";
        message.advice = "Wait a few minutes, then " + again + ".";
        break;
    case FailureKind::ServerError:
        message.headline = "The server could not answer right now.";
        message.advice = "Wait a few minutes, then " + again + ".";
        break;
    case FailureKind::NotFound:
        message.headline = "A file of this version is missing on the server.";
        message.advice = "Try again later, or choose another version under \"Get custom version\".";
        break;
    case FailureKind::DiskFull:
        message.headline = "The disk is full.";
        message.advice = "Free some space on the disk of the install directory, then " + again + ".";
        break;
    case FailureKind::NoPermission:
        message.headline = "The installer may not write to the install directory.";
        message.advice = "Choose a directory your user can write to, such as ~/Games/Gloamreach.";
        break;
    case FailureKind::SignatureRefused:
        message.headline = "A download did not carry the game's valid signature, so it was refused.";
        message.advice = "Nothing of it was used. Try again later; if this goes on, tell the game's team.";
        break;
    case FailureKind::AnotherInstaller:
        message.headline = "Another installer is already working in this directory.";
        // Replaces the common line, so kept bytes are not mentioned for this kind even when
        // keptBytes is above zero.
        message.kept = "Nothing was changed.";
        message.advice = "Wait until it has finished, then start again.";
        break;
    case FailureKind::VersionUnavailable:
        message.headline = "This version cannot be installed from the servers now.";
        message.advice = "Choose another version, or try again later.";
        break;
    }
    return message;
}

std::string PlayerText(const PlayerMessage& message, const std::string& details) {
    // Every kind but Other sets a headline. For those the details are left out of the result, so a
    // caller that wants them shown must do so itself.
    if (message.headline.empty())
        return details;
    return message.headline + "\n" + message.kept + "\n" + message.advice;
}

}  // namespace Actions
