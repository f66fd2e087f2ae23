/*
 * Gives the tests their shared helpers: temporary directories, log capture, file access, shell
 * commands and memory measurement. Command lines are assembled as text, with ShellQuote around
 * paths and scripts, and then handed to RunCommand. File and process helpers throw
 * std::runtime_error when they cannot start their work, while a command's own failure is reported
 * only through its exit code.
 */
#include "support/TestSupport.h"

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testing_support {

Ferry::Executor& TestExecutor(int threads) {
    static std::mutex lock;
    static std::map<int, std::unique_ptr<Ferry::Executor>> executors;
    std::lock_guard<std::mutex> guard(lock);
    // Creates an empty slot for a count not seen before, which is then filled under the lock. The
    // map owns executors through pointers, so returned references stay valid as it grows.
    std::unique_ptr<Ferry::Executor>& executor = executors[threads];
    if (!executor)
        executor = std::make_unique<Ferry::Executor>(threads);
    return *executor;
}

ScopedTempDir::ScopedTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "glr_test_XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

ScopedTempDir::~ScopedTempDir() {
    std::error_code ignored;
    // A test may have taken the owner's rights from the directory, which would stop remove_all.
    // Errors are dropped in both calls because a destructor must not throw.
    std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(_path, ignored);
}

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Ferry::ErrorException& e) {
        return e.what();
    }
    return "<no error>";
}

// Installs itself globally, so nested captures must end in reverse order, as scoped objects do,
// for the right logger to come back.
CapturingLogger::CapturingLogger() : _previous(Ferry::g_logger) {
    Ferry::g_logger = this;
}

CapturingLogger::~CapturingLogger() {
    Ferry::g_logger = _previous;
}

void CapturingLogger::Message(Ferry::LogCode code, Ferry::Severity severity, const char* message) {
    lines.push_back({code, severity, message});
}

bool CapturingLogger::Contains(const std::string& text) const {
    for (const Line& line : lines)
        if (line.text.find(text) != std::string::npos)
            return true;
    return false;
}

int CapturingLogger::Count(const std::string& text, Ferry::Severity severity) const {
    int count = 0;
    for (const Line& line : lines)
        if (line.severity == severity && line.text.find(text) != std::string::npos)
            count++;
    return count;
}

void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string RunCommand(const std::string& command, int* exitCode) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed: " + command);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    // A shell ended by a signal has no exit status and gives -1, which no normal exit can produce.
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

std::string PeakMemoryWrapper(const std::string& reportFile) {
    const char* const script =
        "import resource, subprocess, sys\n"
        "code = subprocess.call(sys.argv[2:])\n"
        "with open(sys.argv[1], 'w') as report:\n"
        "    report.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
        "sys.exit(code if code >= 0 else 128 - code)\n";
    return "python3 -c " + ShellQuote(script) + " " + ShellQuote(reportFile);
}

long ReadPeakMemoryKb(const std::string& reportFile) {
    std::ifstream in(reportFile);
    long kb = -1;
    in >> kb;
    // A missing, empty or non-numeric report leaves the stream failed.
    return in ? kb : -1;
}

std::string ShellQuote(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            result += "'\\''";
        else
            result += c;
    }
    return result + "'";
}

}  // namespace testing_support
