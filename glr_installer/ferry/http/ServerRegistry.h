#pragma once

// What the downloads of one run have learned about its servers, and which certificates they
// trust: the installer and an update ask one server many times, each time with a new downloader.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Ferry {

// How a server is asked for the ranges of its files. A server starts at Multipart and moves
// down, never up, when its answers show it cannot do better; the choice lasts for the run.
enum class RangeMode {
    Multipart = 0,    // several ranges per request, answered multipart/byteranges
    SingleRange = 1,  // one range per request, several requests in flight
    Stream = 2,       // the server ignores Range: each file is read once from its start
};

// "scheme://host:port/" of a URL, the port always written: the key of a server's RangeMode.
std::string ServerOrigin(const std::string& url);

// Owned by whoever runs an update or a fetch and handed to each of its downloaders, which may
// run on different threads. Not copyable.
class ServerRegistry {
public:
    ServerRegistry() = default;
    ServerRegistry(const ServerRegistry&) = delete;
    ServerRegistry& operator=(const ServerRegistry&) = delete;

    // How the file `url` is asked: its server's mode, except that a server moved to one range
    // per request only for answering several ranges with the whole file (what a cache does on a
    // miss) is asked with several ranges again for a file once that file came through it.
    RangeMode ModeOf(const std::string& url) const;
    // Moves the server of `url` down to `mode` (never up) and logs once what it did.
    // `wholeFile`: it answered several ranges of `url` with the whole file.
    void Downgrade(const std::string& url, RangeMode mode, const std::string& behaviour, bool wholeFile = false);
    // One range per request only because the server answered several ranges with whole files.
    bool InWholeFileFallback(const std::string& url) const;
    // An answer for the file `url` came back complete.
    void MarkFetched(const std::string& url);
    bool Fetched(const std::string& url) const;
    // The server of `url` answered over HTTP/2: its requests can share one connection.
    void MarkMultiplexed(const std::string& url);
    bool Multiplexed(const std::string& url) const;

    // Where a URL's redirects ended, so that later requests for it go straight there: the final
    // URL and the redirect targets that led to it, as the server named them.
    struct Redirect {
        std::string finalUrl;
        std::vector<std::string> locations;
    };
    // The redirect remembered for `url`; an empty finalUrl when there is none.
    Redirect RedirectOf(const std::string& url) const;
    // Only an http or https target is kept, and from https only https.
    void RememberRedirect(const std::string& url, const Redirect& redirect);

    // Certificates of this file are trusted, instead of the system's store, by every downloader
    // made afterwards that is not given one of its own; empty restores the system's store.
    void SetCaFile(const std::string& path);
    std::string CaFile() const;

private:
    mutable std::mutex _mutex;
    struct ServerState {
        RangeMode mode = RangeMode::Multipart;
        bool onlyWholeFiles = true;  // every move to one range per request was for a whole-file answer
    };
    std::map<std::string, ServerState> _servers;
    std::set<std::string> _fetched;
    std::set<std::string> _multiplexed;  // server origins
    // Files that got the whole file for several ranges again after they came through once: no
    // cache keeps files there, and the server stays at one range per request.
    std::set<std::string> _wholeAgain;
    std::map<std::string, Redirect> _redirects;
    std::string _caFile;
};

}  // namespace Ferry
