#include "support/HttpServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
        if (!process.Running())
            return false;
        if (CanConnect(port) && (readyFile.empty() || std::filesystem::exists(readyFile)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Lines "PATH<TAB>RANGE[<TAB>USER-AGENT[<TAB>BODY-BYTES]]" of an access log.
std::vector<HttpRequestRecord> ParseRequestLog(const std::string& text) {
    std::vector<HttpRequestRecord> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        size_t tab2 = line.find('\t', tab + 1);
        std::string range = line.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1);
        std::string agent = tab2 == std::string::npos ? "-" : line.substr(tab2 + 1);
        size_t tab3 = agent.find('\t');
        uint64_t bodyBytes = 0;
        if (tab3 != std::string::npos) {
            bodyBytes = std::strtoull(agent.c_str() + tab3 + 1, nullptr, 10);
            agent.resize(tab3);
        }
        records.push_back({line.substr(0, tab), range, agent, bodyBytes});
    }
    return records;
}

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
    if (fixedPort) {
        port = fixedPort;
        process = makeProcess(port);
        if (WaitUntilListening(process, port, readyFile))
            return;
        process.Stop();
        throw std::runtime_error(what + " did not start on port " + std::to_string(fixedPort) + ": " +
                                 ReadIfExists(errorLog));
    }
    for (int attempt = 0; attempt < 5; attempt++) {
        port = PickFreePort();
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

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                           const std::string& stderrPath) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out >= 0)
            dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        if (in >= 0)
            dup2(in, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    _pid = pid;
}

ChildProcess::~ChildProcess() {
    Stop();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : _pid(other._pid) {
    other._pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        Stop();
        _pid = other._pid;
        other._pid = -1;
    }
    return *this;
}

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

void ChildProcess::Stop() {
    if (_pid <= 0)
        return;
    kill(_pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (waitpid(_pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(_pid, SIGKILL);
            waitpid(_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    _pid = -1;
}

NginxServer::NginxServer(const std::string& rootDir, const Options& options) {
    const std::string& d = _dir.path();
    std::string errorLog = d + "/error.log";
    StartOnFreePort(
        "nginx", errorLog, _port, _process,
        [&](int port) {
            std::ostringstream conf;
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n";
            if (geteuid() == 0)
                conf << "user root root;\n";  // the served files belong to the test's user
            conf << "pid " << d << "/nginx.pid;\n"
                 << "error_log " << errorLog << " warn;\n"
                 << "events { worker_connections 64; }\n"
                 << "http {\n"
                 << "  log_format ferry '$request_uri\t$http_range\t$http_user_agent\t$body_bytes_sent';\n"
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
            conf << "  server {\n"
                 << "    listen 127.0.0.1:" << port << ";\n"
                 << "    root " << rootDir << ";\n";
            if (options.limitRate > 0)
                conf << "    limit_rate " << options.limitRate << ";\n";
            conf << "  }\n}\n";
            WriteFile(d + "/nginx.conf", conf.str());
            std::filesystem::remove(d + "/nginx.pid");  // nginx writes it once the port is bound
            return ChildProcess({"nginx", "-p", d, "-e", errorLog, "-c", d + "/nginx.conf"}, d + "/stdout.log",
                                errorLog);
        },
        options.port, d + "/nginx.pid");
}

std::string NginxServer::Url(const std::string& relPath) const {
    return BaseUrl(_port) + relPath;
}

std::vector<HttpRequestRecord> NginxServer::Requests(size_t atLeast) const {
    return WaitForRequests(_dir.path() + "/access.log", atLeast, 2);
}

uint64_t NginxServer::BodyBytesSent() const {
    uint64_t total = 0;
    for (const HttpRequestRecord& request : Requests()) total += request.bodyBytes;
    return total;
}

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
        return ChildProcess({"lighttpd", "-D", "-f", d + "/lighttpd.conf"}, d + "/stdout.log", errorLog);
    });
}

std::string LighttpdServer::Url(const std::string& relPath) const {
    return BaseUrl(_port) + relPath;
}

std::vector<HttpRequestRecord> LighttpdServer::Requests(size_t atLeast) const {
    return WaitForRequests(_dir.path() + "/access.log", atLeast, 8);
}

FaultServer::FaultServer(const std::string& rootDir, const Options& options) {
    const std::string& d = _dir.path();
    std::string portFile = d + "/port.txt";
    std::string errorLog = d + "/error.log";
    std::string script = std::string(TESTS_SOURCE_DIR) + "/servers/fault_server.py";
    // The server binds port 0 itself and reports the port, so there is no race to retry.
    std::vector<std::string> argv = {
        "python3", script, "--root", rootDir, "--log", d + "/requests.log", "--port", std::to_string(options.port)};
    if (!options.defaultMode.empty())
        argv.insert(argv.end(), {"--default-mode", options.defaultMode});
    _process = ChildProcess(argv, portFile, errorLog);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::string text = ReadIfExists(portFile);
        if (!text.empty() && text.back() == '\n') {
            _port = std::atoi(text.c_str());
            if (WaitUntilListening(_process, _port))
                return;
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
    return ParseRequestLog(ReadIfExists(_dir.path() + "/requests.log"));
}

}  // namespace testing_support
