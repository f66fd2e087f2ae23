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

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace testing_support {

// One request as the server logged it.
struct HttpRequestRecord {
    std::string path;             // request URI, query included where the server logs it
    std::string range;            // the Range header as received, "-" when there was none
    std::string userAgent = "-";  // likewise the User-Agent header
    uint64_t bodyBytes = 0;       // body bytes sent (nginx only; also for a client that went away)
    std::string protocol;         // "HTTP/1.1", "HTTP/2.0" (nginx only)
    std::string connection;       // the connection's serial number (nginx only)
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

class LighttpdServer;

// nginx serving `rootDir` (files are read from there at request time), or in front of another
// server as a reverse proxy, with or without a cache, over http or https.
class NginxServer {
public:
    struct Options {
        int maxRanges = -1;  // the max_ranges directive; -1 leaves nginx's default (no limit)
        int keepaliveRequests = 100000;
        int port = 0;             // 0 picks a free port; otherwise this one, failing when it is taken
        int limitRate = 0;        // bytes per second and connection (nginx's limit_rate); 0: no limit
        std::string proxyTo;      // base URL of the server to pass every request to; rootDir is then unused
        bool proxyCache = false;  // with proxyTo: cache the answers (proxy_cache)
        // https with this certificate chain and key (PEM files) instead of http.
        std::string tlsCertificate, tlsKey;
        bool http2 = false;  // with a certificate: HTTP/2 offered in the TLS handshake (ALPN)
        // Redirects (return CODE URL) by exact path, e.g. {"/old.bin", "301 http://127.0.0.1:9/new.bin"}.
        std::vector<std::pair<std::string, std::string>> redirects;
    };
    explicit NginxServer(const std::string& rootDir) : NginxServer(rootDir, Options()) {}
    NginxServer(const std::string& rootDir, const Options& options);

    int Port() const { return _port; }
    // "http://127.0.0.1:PORT/" + relPath ("https://" with a certificate)
    std::string Url(const std::string& relPath = "") const;
    // The requests served so far, in order: once no request is in progress (WaitUntilIdle), and
    // (up to 2 s) at least `atLeast` are logged.
    std::vector<HttpRequestRecord> Requests(size_t atLeast = 0) const;
    // Returns once every request the server has begun is finished and logged, so that a client
    // done with its answers finds them all in Requests(); throws if that takes over 20 s.
    void WaitUntilIdle() const;
    // The body bytes of every request served so far.
    uint64_t BodyBytesSent() const;
    // Ends the server as when it goes away: open connections close, later ones are refused.
    void Stop() { _process.Stop(); }

private:
    ScopedTempDir _dir;
    int _port = 0;
    bool _tls = false;
    ChildProcess _process;
};

// A test certificate authority made with the openssl tool, and a certificate it signed for
// 127.0.0.1 and localhost; `other` signs with an authority of its own that nobody trusts.
struct TestCertificates {
    TestCertificates();
    std::string caFile;                    // the authority's certificate (PEM)
    std::string certificateFile, keyFile;  // the server's
    ScopedTempDir dir;
};

// The setups that mirror operators put in front of files, each a real server from Debian's
// packages on 127.0.0.1 with its own configuration, serving `rootDir`.
enum class ServerSetup {
    Nginx,
    NginxTls,    // https with a certificate of TestCertificates
    NginxHttp2,  // the same, HTTP/2 offered in the TLS handshake
    Apache,
    Lighttpd,
    Caddy,
    VarnishOverNginx,     // 416 for every multi-range request
    SquidOverNginx,       // squid as a plain reverse proxy
    SquidCacheOverNginx,  // squid as a caching accelerator: quoted multipart boundaries
    NginxCacheOverNginx,  // proxy_cache: 200 and the whole file for multi-range misses
    Busybox,              // 200 for multi-range requests
    PythonHttpServer,     // ignores Range altogether
};
const char* SetupName(ServerSetup setup);
// The name with every character that a test name cannot hold made '_'.
std::string SetupTestName(ServerSetup setup);
// Test listings show the setup's name.
void PrintTo(ServerSetup setup, std::ostream* out);

class RunningSetup {
public:
    // `originLimitRate`: bytes per second and connection that the nginx origin behind a cache
    // sends (its limit_rate), so that the cache takes its time to fetch a file; 0: no limit.
    RunningSetup(ServerSetup setup, const std::string& rootDir, int originLimitRate = 0);
    ~RunningSetup();
    std::string Url(const std::string& relPath = "") const { return _baseUrl + relPath; }
    // The CA file that verifies an https setup; empty for http.
    std::string CaFile() const;
    // What the nginx origin behind a proxy was asked, and the body bytes it has sent, read from
    // its log once it is idle; throw for a setup without one.
    std::vector<HttpRequestRecord> OriginRequests() const;
    // What the nginx that answers the client was asked; throws for a setup without one in front.
    std::vector<HttpRequestRecord> Requests() const;
    uint64_t OriginBytesSent() const;

private:
    std::unique_ptr<TestCertificates> _certificates;
    std::unique_ptr<NginxServer> _origin, _nginx;
    std::unique_ptr<LighttpdServer> _lighttpd;
    ScopedTempDir _dir;
    ChildProcess _process;
    std::string _baseUrl;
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

// tinyproxy as a forward proxy on 127.0.0.1: plain http requests are passed on, https goes
// through a CONNECT tunnel (answered "HTTP/1.0 200 Connection established").
class TinyproxyServer {
public:
    TinyproxyServer();

    int Port() const { return _port; }
    // "http://127.0.0.1:PORT", as http_proxy and https_proxy take it
    std::string Url() const;
    // The request lines the proxy logged ("CONNECT 127.0.0.1:PORT" for tunnels).
    std::vector<std::string> RequestLines() const;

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
//   status500    500;  status404  404 with a body;  status403, status408, status429, status502  that status
//   reset        correct headers, half the body, then a TCP reset
//   endless      206 with the requested Content-Range and a body that never ends
//   endless200   200 without Content-Length: the file, then bytes without end
//   huge200-N    200 announcing 10^9 bytes, then the file at N bytes per second (default 2000)
//   hugeheader   a 200 KiB header line before the usual headers
//   nopartrange  multipart whose first part has no Content-Range
//   noheaderend  multipart whose last part's headers run into the closing delimiter (no empty line)
//   latestart    every range answered from 5 bytes after its requested begin
//   longboundary multipart with a 200-character boundary
//   wrongbytes   correct framing, the middle and last byte of every part (or whole answer) changed
//   wrongheader  correct framing, byte 30 of every part (a local header's file name) changed
//   truncate     every part carries only the first half of the bytes its Content-Range names
//   slowat-N     slow for every request whose first range begins at byte N, correct otherwise:
//                which of two requests sent at once is slow does not depend on their arrival
//   stall        headers of a correct answer, then no body byte until the client hangs up
//   cutoff-N     correct answers until the server has sent N body bytes in all, then the answer
//                under way is cut there and reset, and so is every later one (N is a byte budget,
//                not a number of requests)
//   cutonce-N    correct answers, but for the one under way when the server has sent N body bytes in
//                all: cut there and reset, once (a line that drops once)
//   holdafter-N  correct answers until the server has sent N body bytes in all (the answer that
//                crosses N whole); every later answer sends its headers and no body byte, held
//                open until the client hangs up: a download stopped where the test knows
//                (Holding()), with every answer it got complete, until Release()
//   holdbyteafter-N  the same, but every held answer sends its first body byte before it holds:
//                a transfer under way that stalls, whose client keeps reporting progress
//   holdat-N     correct answers until the server has sent N body bytes in all, then every answer
//                stops exactly there, in the middle of its body, and holds like holdafter; bodies
//                go out one at a time, so only the answer N falls in is cut
//   cap3         multipart with at most 3 parts, the ranges after them dropped (lighttpd caps 10)
//   multi416     416 with "bytes */SIZE" for multi-range requests, single ranges correct (varnish)
//   multi200     200 with the whole file for multi-range requests, single ranges correct (busybox)
//   redirect     302 to /ok/NAME;  redirectloop  302 to itself;  manyredirects  302 without end
// "MODE-N" misbehaves for the first N requests of that URL and answers like "ok" afterwards.
// "MODE@archives" (or @manifests, @config) misbehaves only for .pk4/.zip (.iniz, .ini) files;
// "MODE@TEXT" with any other TEXT only for the files whose name ends in TEXT.
// A request without a usable Range header gets 200 with the whole file (except in the
// status and endless modes). norange answers 200 with the whole file to everything (python3's
// http.server).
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
    // Body bytes of every answer so far, counted before they are sent (headers not included).
    uint64_t BodyBytesSent() const;
    // Whether a holdafter-N (holdat-N) answer holds: the client then has every byte it will get.
    bool Holding() const;
    // Ends every hold: held answers send the rest of their bodies, and no later answer holds.
    void Release();

private:
    ScopedTempDir _dir;
    int _port = 0;
    ChildProcess _process;
};

}  // namespace testing_support
