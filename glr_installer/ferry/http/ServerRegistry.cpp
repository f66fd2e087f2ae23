/*
 * Keeps what a run's downloads learn about servers and files, all of it under one mutex, so
 * downloaders on several threads can share one registry. Range modes and multiplexing are filed by
 * the origin that ServerOrigin builds, while fetched files and redirects are filed by the URL
 * exactly as given. Downgrade and MarkFetched write the state from which ModeOf later picks how a
 * file is asked for. Lookups return copies, so a caller holds no reference into the maps once the
 * lock is released.
 */
#include "ferry/http/ServerRegistry.h"

#include <cctype>

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

std::string LowerCase(std::string text) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
    // have.
    for (char& c : text) c = char(tolower((unsigned char)c));
    return text;
}

const char* ModeDescription(RangeMode mode) {
    switch (mode) {
    case RangeMode::Multipart:
        return "several ranges per request";
    case RangeMode::SingleRange:
        return "one range per request";
    case RangeMode::Stream:
        return "each file read once as a stream";
    }
    return "?";
}

}  // namespace

std::string ServerOrigin(const std::string& url) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return url;
    const std::string scheme = LowerCase(url.substr(0, schemeEnd));
    const size_t hostBegin = schemeEnd + 3;
    size_t hostEnd = url.find_first_of("/?#", hostBegin);
    if (hostEnd == std::string::npos)
        hostEnd = url.size();
    std::string host = LowerCase(url.substr(hostBegin, hostEnd - hostBegin));
    const size_t at = host.rfind('@');
    if (at != std::string::npos)
        host = host.substr(at + 1);  // user information names no server
    // A colon inside the brackets of an IPv6 address is no port separator: "[::1]" still gets a
    // default port, while "[::1]:8080" keeps its own.
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        host += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + host + "/";
}

// A server without an entry counts as Multipart, and asking does not create one.
RangeMode ServerRegistry::ModeOf(const std::string& url) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _servers.find(ServerOrigin(url));
    if (found == _servers.end())
        return RangeMode::Multipart;
    const ServerState& server = found->second;
    if (server.mode == RangeMode::SingleRange && server.onlyWholeFiles && _fetched.count(url) &&
        !_wholeAgain.count(url))
        return RangeMode::Multipart;
    return server.mode;
}

void ServerRegistry::Downgrade(const std::string& url, RangeMode mode, const std::string& behaviour, bool wholeFile) {
    const std::string origin = ServerOrigin(url);
    bool moved = false, again = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ServerState& known = _servers[origin];
        // The insert succeeds only the first time for a URL, so a file that repeats the behaviour
        // is not logged again.
        if (mode == RangeMode::SingleRange && wholeFile && _fetched.count(url))
            again = _wholeAgain.insert(url).second;
        // A file that came through it got the whole file once more: no cache keeps files there.
        if (again)
            known.onlyWholeFiles = false;
        // Nothing sets this flag back to true, so one downgrade for another reason ends the
        // whole-file exception for the server, even when the mode itself stays the same.
        if (!wholeFile || mode != RangeMode::SingleRange)
            known.onlyWholeFiles = false;
        // Relies on the order of the enum values: a late SingleRange (1) report leaves a server
        // already at Stream (2) where it is.
        if (known.mode < mode) {
            known.mode = mode;
            moved = true;
        }
    }
    // Both flags were settled under the lock, so of several threads reporting the same move just
    // one logs it, and the logging does not hold up the others.
    if (moved)
        g_logger->warningf("%s %s: %s from now on", origin.c_str(), behaviour.c_str(), ModeDescription(mode));
    else if (again)
        g_logger->infof("%s %s although it came through it before: %s for that file", origin.c_str(), behaviour.c_str(),
                        ModeDescription(mode));
}

bool ServerRegistry::InWholeFileFallback(const std::string& url) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _servers.find(ServerOrigin(url));
    return found != _servers.end() && found->second.mode == RangeMode::SingleRange && found->second.onlyWholeFiles;
}

void ServerRegistry::MarkFetched(const std::string& url) {
    std::lock_guard<std::mutex> lock(_mutex);
    _fetched.insert(url);
}

bool ServerRegistry::Fetched(const std::string& url) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _fetched.count(url) > 0;
}

ServerRegistry::Redirect ServerRegistry::RedirectOf(const std::string& url) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _redirects.find(url);
    return found == _redirects.end() ? Redirect() : found->second;
}

// Schemes are compared in lower case. A target without "://" is taken whole as its scheme and so
// refused, as is an empty one; http to https is kept. A later redirect for the same URL replaces
// the earlier one.
void ServerRegistry::RememberRedirect(const std::string& url, const Redirect& redirect) {
    const std::string from = LowerCase(url.substr(0, url.find("://")));
    const std::string to = LowerCase(redirect.finalUrl.substr(0, redirect.finalUrl.find("://")));
    if ((to != "http" && to != "https") || (from == "https" && to != "https"))
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    _redirects[url] = redirect;
}

void ServerRegistry::MarkMultiplexed(const std::string& url) {
    const std::string origin = ServerOrigin(url);
    std::lock_guard<std::mutex> lock(_mutex);
    _multiplexed.insert(origin);
}

bool ServerRegistry::Multiplexed(const std::string& url) const {
    const std::string origin = ServerOrigin(url);
    std::lock_guard<std::mutex> lock(_mutex);
    return _multiplexed.count(origin) > 0;
}

void ServerRegistry::SetCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(_mutex);
    _caFile = path;
}

std::string ServerRegistry::CaFile() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _caFile;
}

}  // namespace Ferry
