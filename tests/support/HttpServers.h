#pragma once

// HTTP servers for tests, each a real process on 127.0.0.1 with a free port, its own temporary
// directory (configuration, pid, logs, temp paths) and a lifetime bound to the object: the
// destructor stops the process, so a failing test leaves nothing running. They work as root and
// as an ordinary user. Construction throws std::runtime_error (with the server's error log) when
// the server cannot be started.
//
//   testing_support::ScopedTempDir files;
//   testing_support::WriteFile(files / "a.bin", "...");
//   testing_support::NginxServer nginx(files.path());
//   std::string url = nginx.Url("a.bin");          // http://127.0.0.1:PORT/a.bin
//   ... download ...
//   auto requests = nginx.Requests(1);             // what the server saw, Range header included
//
//   testing_support::FaultServer faults(files.path());
//   faults.Url("merge", "a.bin");                  // http://127.0.0.1:PORT/merge/a.bin
//   faults.Url("slow-2", "a.bin");                 // slow for the first 2 requests, then correct

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testing_support {

// One request as the server logged it.
struct HttpRequestRecord {
    std::string path;             // request URI, query included where the server logs it
    std::string range;            // the Range header as received, "-" when there was none
    std::string userAgent = "-";  // likewise the User-Agent header
    uint64_t bodyBytes = 0;       // body bytes sent (nginx only; also for a client that went away)
};

// A child process started with execvp and stopped (SIGTERM, then SIGKILL) on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    // Standard output and error go to the given files.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Running();
    void Stop();

private:
    int _pid = -1;
};

// nginx serving `rootDir` (files are read from there at request time).
class NginxServer {
public:
    struct Options {
        int maxRanges = -1;  // the max_ranges directive; -1 leaves nginx's default (no limit)
        int keepaliveRequests = 100000;
        int port = 0;       // 0 picks a free port; otherwise this one, failing when it is taken
        int limitRate = 0;  // bytes per second and connection (nginx's limit_rate); 0: no limit
    };
    explicit NginxServer(const std::string& rootDir) : NginxServer(rootDir, Options()) {}
    NginxServer(const std::string& rootDir, const Options& options);

    int Port() const { return _port; }
    // "http://127.0.0.1:PORT/" + relPath
    std::string Url(const std::string& relPath = "") const;
    // The requests served so far, in order. nginx logs a request just after answering it, so
    // this waits (up to 2 s) until at least `atLeast` are logged.
    std::vector<HttpRequestRecord> Requests(size_t atLeast = 0) const;
    // The body bytes of every request served so far.
    uint64_t BodyBytesSent() const;

private:
    ScopedTempDir _dir;
    int _port = 0;
    ChildProcess _process;
};

// lighttpd serving `rootDir`. Unlike nginx it merges requested ranges that lie closer than
// 80 bytes, starts a multipart body with its first delimiter (no CR LF before it) and
// answers at most 10 parts, silently dropping the ranges after them.
class LighttpdServer {
public:
    explicit LighttpdServer(const std::string& rootDir);

    int Port() const { return _port; }
    std::string Url(const std::string& relPath = "") const;
    // lighttpd flushes its access log about once a second, so this waits (up to 8 s) until at
    // least `atLeast` requests are logged.
    std::vector<HttpRequestRecord> Requests(size_t atLeast = 0) const;

private:
    ScopedTempDir _dir;
    int _port = 0;
    ChildProcess _process;
};

// tests/servers/fault_server.py serving `rootDir`: the URL /MODE/NAME answers with file NAME
// misbehaving as MODE says. Modes:
//   ok           correct 206 answers, single range or multipart (the baseline)
//   slow         correct answer trickled at about 50 bytes per second (below the low-speed limit)
//   norange      200 with the whole file and no Content-Range
//   reorder      multipart with the parts in reverse order
//   merge        multipart with the first two ranges merged into one part
//   droppart     multipart without its second part
//   shortlast    multipart whose last part lacks 7 of the bytes its Content-Range names
//   nocrlf       multipart body beginning with its first delimiter, without CR LF
//   quoted       multipart whose boundary parameter is in double quotes
//   lower        lower-case header names (content-range: BYTES ...)
//   status500    500;  status404  404 with a body
//   reset        correct headers, half the body, then a TCP reset
//   endless      206 with the requested Content-Range and a body that never ends
//   hugeheader   a 200 KiB header line before the usual headers
//   nopartrange  multipart whose first part has no Content-Range
//   noheaderend  multipart whose last part's headers run into the closing delimiter (no empty line)
//   latestart    every range answered from 5 bytes after its requested begin
//   longboundary multipart with a 200-character boundary
//   wrongbytes   correct framing, the middle and last byte of every part (or whole answer) changed
//   wrongheader  correct framing, byte 30 of every part (a local header's file name) changed
//   truncate     every part carries only the first half of the bytes its Content-Range names
//   stall        headers of a correct answer, then no body byte until the client hangs up
//   cutoff-N     correct answers until the server has sent N body bytes in all, then the answer
//                under way is cut there and reset, and so is every later one (N is a byte budget,
//                not a number of requests)
// "MODE-N" misbehaves for the first N requests of that URL and answers like "ok" afterwards.
// "MODE@archives" (or @manifests, @config) misbehaves only for .pk4/.zip (.iniz, .ini) files;
// "MODE@TEXT" with any other TEXT only for the files whose name ends in TEXT.
// A request without a usable Range header gets 200 with the whole file (except in the
// status and endless modes).
class FaultServer {
public:
    struct Options {
        int port = 0;             // 0 lets the server pick a free port
        std::string defaultMode;  // when set, paths naming no mode (/ferry/x.ini) are served under it
    };
    explicit FaultServer(const std::string& rootDir) : FaultServer(rootDir, Options()) {}
    FaultServer(const std::string& rootDir, const Options& options);

    int Port() const { return _port; }
    // "http://127.0.0.1:PORT/" + mode + "/" + name
    std::string Url(const std::string& mode, const std::string& name) const;
    // Logged before each answer is sent, so it is complete once the client has its answer.
    std::vector<HttpRequestRecord> Requests() const;

private:
    ScopedTempDir _dir;
    int _port = 0;
    ChildProcess _process;
};

}  // namespace testing_support
