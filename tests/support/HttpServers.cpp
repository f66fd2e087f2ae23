/*
 * Starts real web servers and proxies as child processes on loopback for tests, and reads back
 * what they logged. Most servers go through StartOnFreePort, which picks a port, calls a lambda
 * that writes the configuration and forks, then polls until the port answers; the fault server
 * instead reports a port it bound itself. Test code and servers share no memory: ports, logs,
 * readiness and hold signals travel through files in the object's temporary directory, so paths
 * passed on a command line must match those read later. RunningSetup builds on the single-server
 * classes, starting an origin before the proxy that needs its port.
 */
#include "support/HttpServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TESTS_SOURCE_DIR
#error "TESTS_SOURCE_DIR must name the tests directory"
#endif

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A port that was free a moment ago. Another process may take it before the server binds it,
// which the callers handle by retrying with a new one.
int PickFreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for an unused port. The bind alone does not tell which one, so
    // getsockname then overwrites addr with the port in network byte order.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// A completed handshake is enough; no request is sent. Failing to create the socket counts as not
// listening, so the caller just polls again.
bool CanConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// A missing or unreadable file yields an empty string instead of an error, which lets callers poll
// logs that the server has not created yet.
std::string ReadIfExists(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Waits until the process accepts connections on `port`; false if it exited or took over 10 s.
// A connection alone may reach another test's server that took the same port first; a server
// that writes `readyFile` only once it is bound proves the port is its own.
bool WaitUntilListening(ChildProcess& process, int port, const std::string& readyFile = "") {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        // Checked on every round so that a server that exits at once, for instance because its
        // port was taken or its program is not installed, ends the wait immediately instead of
        // after 10 s.
        if (!process.Running())
            return false;
        if (CanConnect(port) && (readyFile.empty() || std::filesystem::exists(readyFile)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Lines "PATH<TAB>RANGE[<TAB>USER-AGENT[<TAB>BODY-BYTES[<TAB>PROTOCOL<TAB>CONNECTION]]]" of an access log.
std::vector<HttpRequestRecord> ParseRequestLog(const std::string& text) {
    std::vector<HttpRequestRecord> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        // Splits on tabs and keeps empty fields. "/a.bin<TAB>bytes=0-9" first gives "/a.bin" with
        // begin moved to 7, then finds no further tab and takes the rest, "bytes=0-9". An empty
        // line still gives one empty field.
        for (size_t begin = 0;;) {
            const size_t tab = line.find('\t', begin);
            fields.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
            if (tab == std::string::npos)
                break;
            begin = tab + 1;
        }
        // Path and range are the minimum for a record; blank lines and other text without a tab
        // are dropped here.
        if (fields.size() < 2)
            continue;
        HttpRequestRecord record;
        record.path = fields[0];
        record.range = fields[1];
        if (fields.size() > 2)
            record.userAgent = fields[2];
        if (fields.size() > 3)
            record.bodyBytes = std::strtoull(fields[3].c_str(), nullptr, 10);
        // Protocol and connection are taken together or not at all. Servers that log fewer
        // columns, such as lighttpd with three, leave the later members at their defaults.
        if (fields.size() > 5) {
            record.protocol = fields[4];
            record.connection = fields[5];
        }
        records.push_back(record);
    }
    return records;
}

// Rereads and reparses the whole log on each poll. On timeout it returns what it has instead of
// throwing, so a caller that needs `atLeast` records must check the size. With `atLeast` 0 it
// reads once and returns.
std::vector<HttpRequestRecord> WaitForRequests(const std::string& logPath, size_t atLeast, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<HttpRequestRecord> records = ParseRequestLog(ReadIfExists(logPath));
    while (records.size() < atLeast && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        records = ParseRequestLog(ReadIfExists(logPath));
    }
    return records;
}

// Starts a server on a fresh port, retrying when the port was taken meanwhile.
template <typename MakeProcess>
void StartOnFreePort(const std::string& what, const std::string& errorLog, int& port, ChildProcess& process,
                     MakeProcess makeProcess, int fixedPort = 0, const std::string& readyFile = "") {
    // A requested port gets a single attempt, because moving to another one would break a caller
    // that has already handed out the address.
    if (fixedPort) {
        port = fixedPort;
        process = makeProcess(port);
        if (WaitUntilListening(process, port, readyFile))
            return;
        process.Stop();
        throw std::runtime_error(what + " did not start on port " + std::to_string(fixedPort) + ": " +
                                 ReadIfExists(errorLog));
    }
    // Every attempt calls makeProcess again, so the lambda must write the port into a new
    // configuration each time and must not rely on a clean directory: files of the failed attempt
    // are still there. Each attempt may use the full 10 s of WaitUntilListening.
    for (int attempt = 0; attempt < 5; attempt++) {
        port = PickFreePort();
        // The move assignment stops whatever `process` still held before it takes over the new
        // child.
        process = makeProcess(port);
        if (WaitUntilListening(process, port, readyFile))
            return;
        process.Stop();
    }
    throw std::runtime_error(what + " did not start: " + ReadIfExists(errorLog));
}

std::string BaseUrl(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// nginx's stub_status, kept out of the access log so that it changes no test's request count.
const char* const NGINX_STATUS_PATH = "/__test_nginx_status";

// "Reading: R Writing: W Waiting: K" of the status page; false when it cannot be read.
bool NginxBusyCounts(const std::string& url, int* reading, int* writing) {
    // -k accepts the certificate of the test authority, which curl does not know. If curl fails,
    // the page lacks "Reading:" and the result is false, not a count of zero.
    std::string page = RunCommand("curl -sk --max-time 5 " + ShellQuote(url));
    size_t at = page.find("Reading:");
    // Both numbers must be converted. "Reading: 0 Writing: 1 Waiting: 3" stores 0 and 1 and gives
    // 2; the waiting count is ignored.
    return at != std::string::npos && sscanf(page.c_str() + at, "Reading: %d Writing: %d", reading, writing) == 2;
}

}  // namespace

// Only a failed fork throws. If the program cannot be executed, the constructor still succeeds and
// the child exits with 127, which the owner sees when Running() turns false.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                           const std::string& stderrPath) {
    std::vector<char*> args;
    // The pointers borrow the strings in `argv`, which outlive the exec call. The cast only
    // satisfies execvp's signature, which does not modify the arguments.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Standard output is truncated, so a retry starts with an empty file.
        int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error is appended to, so messages of earlier attempts survive for the exception
        // text. Several servers also use this same path as their own error log, and truncating or
        // writing at a fixed offset would overwrite those entries.
        int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out >= 0)
            dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        if (in >= 0)
            dup2(in, 0);
        execvp(args[0], args.data());
        // _exit, not exit: the child is a copy of the test process, and running its exit handlers
        // or flushing its inherited stdio buffers would repeat output that belongs to the parent.
        _exit(127);
    }
    _pid = pid;
}

ChildProcess::~ChildProcess() {
    Stop();
}

// The source gives up its pid, otherwise both destructors would signal and wait for the same
// child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : _pid(other._pid) {
    other._pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this check a self-move would stop the process and then keep -1.
    if (this != &other) {
        Stop();
        _pid = other._pid;
        other._pid = -1;
    }
    return *this;
}

// Not a pure query: when the child has exited, waitpid reaps it and the pid is forgotten. This
// matters because the kernel may give a reaped pid to an unrelated process, which a later Stop()
// would then signal.
bool ChildProcess::Running() {
    if (_pid <= 0)
        return false;
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        return false;
    }
    return true;
}

// Safe to call repeatedly, since the pid is -1 after the first call. It returns once the child is
// reaped, so the port's listening socket held by that process is closed by then.
void ChildProcess::Stop() {
    if (_pid <= 0)
        return;
    kill(_pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    // waitpid gives 0 while the child still runs. Its pid, or -1 on an error, ends the loop.
    while (waitpid(_pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            // SIGKILL cannot be caught or ignored, so the blocking wait that follows does not
            // depend on the server's cooperation.
            kill(_pid, SIGKILL);
            waitpid(_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    _pid = -1;
}

// _tls is set before the body because both the configuration lambda and Url() depend on it. _dir
// is declared before _process in the class, so on destruction the server is stopped while its
// directory still exists.
NginxServer::NginxServer(const std::string& rootDir, const Options& options) : _tls(!options.tlsCertificate.empty()) {
    const std::string& d = _dir.path();
    std::string errorLog = d + "/error.log";
    StartOnFreePort(
        "nginx", errorLog, _port, _process,
        [&](int port) {
            std::ostringstream conf;
            // In the foreground and without a master, nginx stays the very process that was
            // forked. Its pid is then the one to signal, and no separate worker can outlive it.
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n";
            if (geteuid() == 0)
                conf << "user root root;\n";  // the served files belong to the test's user
            // Pid, logs and all temporary paths point into the test's own directory, because the
            // built-in defaults usually need root and would be shared by servers running in
            // parallel. The order of the log_format columns must match what ParseRequestLog
            // expects.
            conf << "pid " << d << "/nginx.pid;\n"
                 << "error_log " << errorLog << " warn;\n"
                 << "events { worker_connections 64; }\n"
                 << "http {\n"
                 << "  log_format ferry "
                    "'$request_uri\t$http_range\t$http_user_agent\t$body_bytes_sent\t$server_protocol\t$connection';\n"
                 << "  access_log " << d << "/access.log ferry;\n"
                 << "  client_body_temp_path " << d << "/client_body;\n"
                 << "  proxy_temp_path " << d << "/proxy;\n"
                 << "  fastcgi_temp_path " << d << "/fastcgi;\n"
                 << "  uwsgi_temp_path " << d << "/uwsgi;\n"
                 << "  scgi_temp_path " << d << "/scgi;\n"
                 << "  types { }\n  default_type application/octet-stream;\n"
                 << "  keepalive_requests " << options.keepaliveRequests << ";\n";
            if (options.maxRanges >= 0)
                conf << "  max_ranges " << options.maxRanges << ";\n";
            // The cache zone has to be declared at http level; the location block further down
            // refers to it by the name "files".
            if (options.proxyCache)
                conf << "  proxy_cache_path " << d << "/cache levels=1:2 keys_zone=files:10m max_size=1g;\n";
            conf << "  server {\n";
            if (_tls)
                conf << "    listen 127.0.0.1:" << port << (options.http2 ? " ssl http2;\n" : " ssl;\n")
                     << "    ssl_certificate " << options.tlsCertificate << ";\n"
                     << "    ssl_certificate_key " << options.tlsKey << ";\n";
            else
                conf << "    listen 127.0.0.1:" << port << ";\n";
            // An exact-match location wins over the "/" prefix, so the status page is answered
            // here even when everything else is proxied.
            conf << "    location = " << NGINX_STATUS_PATH << " { stub_status; access_log off; }\n";
            for (const auto& [path, target] : options.redirects)
                conf << "    location = " << path << " { return " << target << "; }\n";
            if (!options.proxyTo.empty()) {
                conf << "    location / {\n      proxy_pass " << options.proxyTo << ";\n";
                if (options.proxyCache)
                    conf << "      proxy_cache files;\n      proxy_cache_valid 200 1h;\n";
                conf << "    }\n";
            } else {
                conf << "    root " << rootDir << ";\n";
            }
            // Written at server level, so the limit holds for files served from the root as well
            // as for proxied answers.
            if (options.limitRate > 0)
                conf << "    limit_rate " << options.limitRate << ";\n";
            conf << "  }\n}\n";
            WriteFile(d + "/nginx.conf", conf.str());
            // A pid file left by an earlier attempt would make WaitUntilListening accept a
            // connection to some other server on the new port.
            std::filesystem::remove(d + "/nginx.pid");  // nginx writes it once the port is bound
            // -e names the error log for the time before the configuration is read, so a
            // configuration error also lands in the file that the exception quotes.
            return ChildProcess({"nginx", "-p", d, "-e", errorLog, "-c", d + "/nginx.conf"}, d + "/stdout.log",
                                errorLog);
        },
        options.port, d + "/nginx.pid");
}

std::string NginxServer::Url(const std::string& relPath) const {
    return _tls ? "https://127.0.0.1:" + std::to_string(_port) + "/" + relPath : BaseUrl(_port) + relPath;
}

std::vector<HttpRequestRecord> NginxServer::Requests(size_t atLeast) const {
    // The order matters: once nginx is idle, its finished requests are in the log, and the wait
    // after it covers only a caller that expects more than that.
    WaitUntilIdle();
    return WaitForRequests(_dir.path() + "/access.log", atLeast, 2);
}

void NginxServer::WaitUntilIdle() const {
    // nginx logs a request when it finalizes it, which may come just after the client has the
    // last byte. Only the status request itself in progress means every other one is logged;
    // idle keep-alive connections do not count.
    const std::string url = Url(NGINX_STATUS_PATH + 1);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    int reading = 0, writing = 0;
    while (Clock::now() < deadline) {
        // The status request counts itself as one writer. Reading 0, writing 1 is therefore idle,
        // while writing 2 means one other answer is still under way. An unanswered status page
        // counts as busy, so after Stop() this loop runs to its deadline and throws.
        if (NginxBusyCounts(url, &reading, &writing) && reading == 0 && writing <= 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("nginx at " + Url() + " still has requests in progress: reading " +
                             std::to_string(reading) + ", writing " + std::to_string(writing));
}

uint64_t NginxServer::BodyBytesSent() const {
    uint64_t total = 0;
    for (const HttpRequestRecord& request : Requests()) total += request.bodyBytes;
    return total;
}

// Logs three columns, path, range and user agent, so the byte count, protocol and connection of
// its records keep their defaults. The empty key in mimetype.assign is the fallback that gives
// every file the same type.
LighttpdServer::LighttpdServer(const std::string& rootDir) {
    const std::string& d = _dir.path();
    std::string errorLog = d + "/error.log";
    StartOnFreePort("lighttpd", errorLog, _port, _process, [&](int port) {
        std::ostringstream conf;
        conf << "server.document-root = \"" << rootDir << "\"\n"
             << "server.bind = \"127.0.0.1\"\n"
             << "server.port = " << port << "\n"
             << "server.errorlog = \"" << errorLog << "\"\n"
             << "server.upload-dirs = ( \"" << d << "\" )\n"
             << "server.modules = ( \"mod_accesslog\" )\n"
             << "accesslog.filename = \"" << d << "/access.log\"\n"
             << "accesslog.format = \"%U\t%{Range}i\t%{User-Agent}i\"\n"
             << "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n";
        WriteFile(d + "/lighttpd.conf", conf.str());
        // -D keeps lighttpd in the foreground; a daemon would fork away from the pid that
        // ChildProcess holds, and the exit of the first process would look like a failed start.
        return ChildProcess({"lighttpd", "-D", "-f", d + "/lighttpd.conf"}, d + "/stdout.log", errorLog);
    });
}

TinyproxyServer::TinyproxyServer() {
    const std::string& d = _dir.path();
    // Without a LogFile a foreground tinyproxy logs to standard output (line-buffered here so that
    // a test reads what was logged): a file of its own would be opened only after dropping to
    // nobody, in a directory it cannot write.
    const std::string log = d + "/stdout.log";
    // The standard output file is passed as the error log, since that is where tinyproxy writes
    // its messages and so what a failed start should quote.
    StartOnFreePort("tinyproxy", log, _port, _process, [&](int port) {
        std::ostringstream conf;
        // No ConnectPort line: tunnels to every port, as the test servers pick theirs freely.
        conf << "Port " << port << "\n"
             << "Listen 127.0.0.1\n"
             << "Timeout 60\n"
             << "LogLevel Connect\n"
             << "MaxClients 50\n"
             << "Allow 127.0.0.1\n";
        if (geteuid() == 0)
            conf << "User nobody\nGroup nogroup\n";
        WriteFile(d + "/tinyproxy.conf", conf.str());
        // stdbuf sets up line buffering and then executes tinyproxy in its own place, so the pid
        // is still that of the proxy. -d keeps it in the foreground.
        return ChildProcess({"stdbuf", "-oL", "tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, log, d + "/stderr.log");
    });
}

std::string TinyproxyServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(_port);
}

std::vector<std::string> TinyproxyServer::RequestLines() const {
    std::vector<std::string> lines;
    std::istringstream log(ReadIfExists(_dir.path() + "/stdout.log"));
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find("Request (file descriptor");
        if (at == std::string::npos)
            continue;
        const size_t colon = line.find("): ", at);
        if (colon != std::string::npos)
            lines.push_back(line.substr(colon + 3));
    }
    return lines;
}

std::string LighttpdServer::Url(const std::string& relPath) const {
    return BaseUrl(_port) + relPath;
}

std::vector<HttpRequestRecord> LighttpdServer::Requests(size_t atLeast) const {
    // Does not throw when the 8 s pass; with the default `atLeast` of 0 it does not wait at all
    // and may miss requests that lighttpd has not flushed yet.
    return WaitForRequests(_dir.path() + "/access.log", atLeast, 8);
}

FaultServer::FaultServer(const std::string& rootDir, const Options& options) {
    const std::string& d = _dir.path();
    std::string portFile = d + "/port.txt";
    std::string errorLog = d + "/error.log";
    std::string script = std::string(TESTS_SOURCE_DIR) + "/servers/fault_server.py";
    // The server binds port 0 itself and reports the port, so there is no race to retry.
    std::vector<std::string> argv = {
        "python3", script,      "--root",    rootDir,        "--log",  d + "/requests.log",
        "--held",  d + "/held", "--release", d + "/release", "--port", std::to_string(options.port),
        "--sent",  d + "/sent"};
    if (!options.defaultMode.empty())
        argv.insert(argv.end(), {"--default-mode", options.defaultMode});
    // The child's standard output goes to the port file, which is how the chosen port gets back to
    // this process.
    _process = ChildProcess(argv, portFile, errorLog);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::string text = ReadIfExists(portFile);
        // The newline proves that the number is complete. Without this check a partial "43" of
        // "43211\n" would be taken as the port.
        if (!text.empty() && text.back() == '\n') {
            _port = std::atoi(text.c_str());
            if (WaitUntilListening(_process, _port))
                return;
            // The port was reported but did not accept connections, so reading the file again
            // would not help; this goes to the common failure path.
            break;
        }
        if (!_process.Running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _process.Stop();
    throw std::runtime_error("fault server did not start: " + ReadIfExists(errorLog));
}

std::string FaultServer::Url(const std::string& mode, const std::string& name) const {
    return BaseUrl(_port) + mode + "/" + name;
}

std::vector<HttpRequestRecord> FaultServer::Requests() const {
    // Reads the log once without waiting, which suffices because the entry is written before the
    // answer is sent.
    return ParseRequestLog(ReadIfExists(_dir.path() + "/requests.log"));
}

uint64_t FaultServer::BodyBytesSent() const {
    // A file that is missing or empty converts to 0, the right total before anything was sent.
    return std::strtoull(ReadIfExists(_dir.path() + "/sent").c_str(), nullptr, 10);
}

bool FaultServer::Holding() const {
    return std::filesystem::exists(_dir.path() + "/held");
}

void FaultServer::Release() {
    // The file carries its message by existing; its content is empty. Nothing here removes it, so
    // a release lasts for the life of the server.
    WriteFile(_dir.path() + "/release", "");
}

namespace {

void RunOrThrow(const std::string& command) {
    int status = 0;
    // Merging standard error into the output puts the tool's own explanation into the exception.
    std::string output = RunCommand(command + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error(command + " failed: " + output);
}

// Servers that drop their privileges to a system user must be able to reach their files.
void OpenToEveryone(const std::string& dir) {
    std::filesystem::permissions(dir, std::filesystem::perms::all);
}

// A served tree that a server running as another user can read: every directory on the way.
void OpenForReading(const std::string& rootDir) {
    // Walks from the root up through its parents, but changes only paths below /tmp. For
    // /tmp/x/files it opens /tmp/x/files and /tmp/x, and leaves /tmp and / alone. Outside /tmp the
    // directories on the way must already be accessible.
    for (std::filesystem::path p = rootDir; p.has_relative_path() && p != p.root_path(); p = p.parent_path())
        if (p.string().rfind("/tmp/", 0) == 0)
            std::filesystem::permissions(p, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
    // Directories also need the execute bit, without which their entries cannot be opened. Bits
    // are added to the existing ones, in a single pass: files created after this call are not
    // covered.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(rootDir))
        std::filesystem::permissions(entry.path(),
                                     entry.is_directory()
                                         ? std::filesystem::perms::others_read | std::filesystem::perms::others_exec
                                         : std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
}

// A proxy may accept connections before it can answer them (varnish's child, squid's peers).
void WaitUntilServing(const std::string& url) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::string code = RunCommand("curl -k -s -o /dev/null -w '%{http_code}' " + ShellQuote(url));
        // curl prints 000 when it got no HTTP answer, and 502 or 503 come from a proxy that cannot
        // reach its origin yet. Any other status, even 404, shows that requests are being handled.
        if (code != "000" && code != "503" && code != "502")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("server at " + url + " did not start answering");
}

}  // namespace

TestCertificates::TestCertificates() {
    const std::string& d = dir.path();
    caFile = d + "/ca.pem";
    certificateFile = d + "/server.pem";
    keyFile = d + "/server.key";
    // -nodes leaves the private keys unencrypted, so that nginx can load them without asking for a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    RunOrThrow("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + caFile +
               " -days 2 -subj '/CN=Ferry test authority'");
    WriteFile(d + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    RunOrThrow("openssl req" + ec + " -keyout " + keyFile + " -out " + d + "/server.csr -subj /CN=127.0.0.1");
    // Signs the request with the authority's key, so this must follow both earlier commands and
    // the extension file. -CAcreateserial creates the serial number file, which does not exist in
    // a fresh directory.
    RunOrThrow("openssl x509 -req -in " + d + "/server.csr -CA " + caFile + " -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + certificateFile);
}

const char* SetupName(ServerSetup setup) {
    // There is no default label, so a compiler with switch warnings can point out an enumerator
    // that has no name yet.
    switch (setup) {
    case ServerSetup::Nginx:
        return "nginx";
    case ServerSetup::NginxTls:
        return "nginx-tls";
    case ServerSetup::NginxHttp2:
        return "nginx-http2";
    case ServerSetup::Apache:
        return "apache2";
    case ServerSetup::Lighttpd:
        return "lighttpd";
    case ServerSetup::Caddy:
        return "caddy";
    case ServerSetup::VarnishOverNginx:
        return "varnish-nginx";
    case ServerSetup::SquidOverNginx:
        return "squid-nginx";
    case ServerSetup::SquidCacheOverNginx:
        return "squid-cache-nginx";
    case ServerSetup::NginxCacheOverNginx:
        return "nginx-cache-nginx";
    case ServerSetup::Busybox:
        return "busybox-httpd";
    case ServerSetup::PythonHttpServer:
        return "python3-http.server";
    }
    return "?";
}

std::string SetupTestName(ServerSetup setup) {
    std::string name = SetupName(setup);
    // "python3-http.server" becomes "python3_http_server". The cast is needed because isalnum is
    // undefined for negative char values.
    for (char& c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

void PrintTo(ServerSetup setup, std::ostream* out) {
    *out << SetupName(setup);
}

// Setups built on a server class of their own take its URL and return early. The others start a
// process into _process, leave its port in `port` and break, which leads to the shared wait at the
// end.
RunningSetup::RunningSetup(ServerSetup setup, const std::string& rootDir, int originLimitRate) {
    const std::string& d = _dir.path();
    const std::string errorLog = d + "/error.log";
    int port = 0;
    // Shared by both squid setups. The origin must be running first, since its port goes into
    // cache_peer. With `cache`, range_offset_limit none makes squid fetch the whole file even when
    // the client asks for a range, and the raised size limits let large files stay in memory;
    // without it nothing is stored.
    auto squid = [&](bool cache) {
        _origin.reset(new NginxServer(rootDir));
        OpenToEveryone(d);  // squid runs as the proxy user when started as root
        StartOnFreePort("squid", d + "/cache.log", port, _process, [&](int p) {
            std::ostringstream conf;
            conf << "http_port 127.0.0.1:" << p << " accel defaultsite=127.0.0.1 no-vhost\n"
                 << "cache_peer 127.0.0.1 parent " << _origin->Port() << " 0 no-query originserver name=origin\n"
                 << "cache_peer_access origin allow all\nhttp_access allow all\n"
                 << (cache ? "range_offset_limit none\ncache_mem 256 MB\nmaximum_object_size_in_memory 256 MB\n"
                             "maximum_object_size 256 MB\n"
                           : "cache deny all\n")
                 << "pid_filename " << d << "/squid.pid\naccess_log none\ncache_log " << d << "/cache.log\n"
                 << "cache_store_log none\ncoredump_dir " << d << "\nshutdown_lifetime 0 seconds\n";
            WriteFile(d + "/squid.conf", conf.str());
            // -N runs squid as a single foreground process, so stopping the child stops all of it.
            return ChildProcess({"squid", "-N", "-f", d + "/squid.conf"}, d + "/stdout.log", errorLog);
        });
    };
    switch (setup) {
    case ServerSetup::Nginx:
        _nginx.reset(new NginxServer(rootDir));
        _baseUrl = _nginx->Url();
        return;
    case ServerSetup::NginxTls:
    case ServerSetup::NginxHttp2: {
        // Held as a member because the configuration names the certificate files by path, and
        // CaFile() hands out the authority's file for as long as the setup lives.
        _certificates.reset(new TestCertificates());
        NginxServer::Options options;
        options.http2 = setup == ServerSetup::NginxHttp2;
        options.tlsCertificate = _certificates->certificateFile;
        options.tlsKey = _certificates->keyFile;
        _nginx.reset(new NginxServer(rootDir, options));
        _baseUrl = _nginx->Url();
        return;
    }
    case ServerSetup::Lighttpd:
        _lighttpd.reset(new LighttpdServer(rootDir));
        _baseUrl = _lighttpd->Url();
        return;
    case ServerSetup::NginxCacheOverNginx: {
        NginxServer::Options originOptions;
        // The limit applies to the origin alone: the cache fills slowly while the nginx in front
        // stays unthrottled.
        originOptions.limitRate = originLimitRate;
        _origin.reset(new NginxServer(rootDir, originOptions));
        NginxServer::Options options;
        options.proxyTo = _origin->Url();
        options.proxyCache = true;
        _nginx.reset(new NginxServer(rootDir, options));
        _baseUrl = _nginx->Url();
        return;
    }
    case ServerSetup::Apache:
        OpenToEveryone(d);  // apache serves as nobody when started as root
        OpenForReading(rootDir);
        StartOnFreePort("apache2", errorLog, port, _process, [&](int p) {
            std::ostringstream conf;
            // "Require all granted" further down comes from authz_core, and an event MPM is needed
            // to accept connections; both are loaded by the absolute paths of Debian's packages.
            conf << "ServerRoot " << d << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << p << "\n"
                 << "LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so\n"
                 << "LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so\n"
                 << "PidFile " << d << "/httpd.pid\nErrorLog " << errorLog << "\nDocumentRoot " << rootDir << "\n";
            if (geteuid() == 0)
                conf << "User nobody\nGroup nogroup\n";
            conf << "<Directory " << rootDir << ">\n  Require all granted\n</Directory>\n";
            WriteFile(d + "/httpd.conf", conf.str());
            // -X keeps apache in one foreground process instead of a daemon with children.
            return ChildProcess({"apache2", "-X", "-f", d + "/httpd.conf"}, d + "/stdout.log", errorLog);
        });
        break;
    case ServerSetup::Caddy:
        StartOnFreePort("caddy", errorLog, port, _process, [&](int p) {
            std::ostringstream conf;
            // The admin endpoint would otherwise listen on a fixed port, where servers of parallel
            // tests would collide. Turning automatic https off keeps caddy from obtaining
            // certificates or adding redirects.
            conf << "{\n\tadmin off\n\tauto_https off\n}\nhttp://127.0.0.1:" << p << " {\n\troot * " << rootDir
                 << "\n\tfile_server\n}\n";
            WriteFile(d + "/Caddyfile", conf.str());
            // Pointing the home and XDG directories at the test's own keeps caddy's state out of
            // the user's. env replaces itself with caddy, so the pid stays valid.
            return ChildProcess({"env", "HOME=" + d, "XDG_DATA_HOME=" + d, "XDG_CONFIG_HOME=" + d, "caddy", "run",
                                 "--config", d + "/Caddyfile", "--adapter", "caddyfile"},
                                d + "/stdout.log", errorLog);
        });
        break;
    case ServerSetup::VarnishOverNginx:
        _origin.reset(new NginxServer(rootDir));
        OpenToEveryone(d);
        StartOnFreePort("varnishd", errorLog, port, _process, [&](int p) {
            // Needs no configuration file: -b names the origin as the backend. -F stays in the
            // foreground, -j none avoids switching users, and -n gives the instance a working
            // directory of its own.
            return ChildProcess({"varnishd", "-F", "-j", "none", "-a", "127.0.0.1:" + std::to_string(p), "-b",
                                 "127.0.0.1:" + std::to_string(_origin->Port()), "-n", d + "/varnish", "-s",
                                 "malloc,256m", "-T", "none"},
                                d + "/stdout.log", errorLog);
        });
        break;
    case ServerSetup::SquidOverNginx:
        squid(false);
        break;
    case ServerSetup::SquidCacheOverNginx:
        squid(true);
        break;
    case ServerSetup::Busybox:
        StartOnFreePort("busybox httpd", errorLog, port, _process, [&](int p) {
            return ChildProcess({"busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(p), "-h", rootDir},
                                d + "/stdout.log", errorLog);
        });
        break;
    case ServerSetup::PythonHttpServer:
        StartOnFreePort("python3 -m http.server", errorLog, port, _process, [&](int p) {
            return ChildProcess(
                {"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1", "--directory", rootDir},
                d + "/stdout.log", errorLog);
        });
        break;
    }
    // Reached only by the cases that break. An accepted connection was enough for StartOnFreePort,
    // so the wait for a usable HTTP status comes on top.
    _baseUrl = BaseUrl(port);
    WaitUntilServing(_baseUrl);
}

RunningSetup::~RunningSetup() {
    // Ends the front server while its origin is still up; the members' destructors then stop the
    // remaining servers.
    _process.Stop();
}

std::vector<HttpRequestRecord> RunningSetup::OriginRequests() const {
    // Only the proxy setups fill _origin. Asking another setup is a mistake in the test, hence
    // logic_error and not an empty list that could pass for "no requests".
    if (!_origin)
        throw std::logic_error("this setup has no origin behind it");
    return _origin->Requests();
}

std::vector<HttpRequestRecord> RunningSetup::Requests() const {
    // _nginx is set only where nginx itself answers the client, so squid or varnish over an nginx
    // origin ends here as well.
    if (!_nginx)
        throw std::logic_error("this setup has no nginx in front");
    return _nginx->Requests();
}

uint64_t RunningSetup::OriginBytesSent() const {
    uint64_t total = 0;
    for (const HttpRequestRecord& request : OriginRequests()) total += request.bodyBytes;
    return total;
}

std::string RunningSetup::CaFile() const {
    return _certificates ? _certificates->caFile : "";
}

}  // namespace testing_support
