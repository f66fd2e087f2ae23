#pragma once

#include <cstdarg>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Ferry {

enum Severity {
    sevVerbose = 1,
    sevDebug = 2,
    sevInfo = 3,
    sevWarning = 4,
    sevError = 5,  // throws ErrorException after the message is written
    sevFatal = 6,  // terminates the process after the message is written
};

// Classifies a message for whoever reads the log or catches the error; nothing branches on it.
enum LogCode {
    lcGeneral = 0,
    lcFailure = 1,
    lcCantOpenFile = 2,
    lcMinizipError = 3,
    lcUserInterrupt = 4,
    lcRequestTimeout = 5,
    lcRenameZipWithoutRepack = 6,
    lcRepackZip = 7,
};

// The one exception type of the system: every error-severity log message throws it.
class ErrorException : public std::runtime_error {
public:
    ErrorException(const std::string& message, LogCode code_) : std::runtime_error(message), code(code_) {}
    LogCode code;
};

#define FERRY_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

class Logger {
public:
    virtual ~Logger() = default;
    virtual void Message(LogCode code, Severity severity, const char* message) = 0;

    void logv(Severity severity, LogCode code, const char* format, va_list args);
    void logf(Severity severity, LogCode code, const char* format, ...) FERRY_PRINTF_LIKE(4, 5);

    void verbosef(LogCode code, const char* format, ...) FERRY_PRINTF_LIKE(3, 4);
    void debugf(LogCode code, const char* format, ...) FERRY_PRINTF_LIKE(3, 4);
    void infof(LogCode code, const char* format, ...) FERRY_PRINTF_LIKE(3, 4);
    void warningf(LogCode code, const char* format, ...) FERRY_PRINTF_LIKE(3, 4);
    [[noreturn]] void errorf(LogCode code, const char* format, ...) FERRY_PRINTF_LIKE(3, 4);
    [[noreturn]] void fatalf(LogCode code, const char* format, ...) FERRY_PRINTF_LIKE(3, 4);

    void verbosef(const char* format, ...) FERRY_PRINTF_LIKE(2, 3);
    void debugf(const char* format, ...) FERRY_PRINTF_LIKE(2, 3);
    void infof(const char* format, ...) FERRY_PRINTF_LIKE(2, 3);
    void warningf(const char* format, ...) FERRY_PRINTF_LIKE(2, 3);
    [[noreturn]] void errorf(const char* format, ...) FERRY_PRINTF_LIKE(2, 3);
    [[noreturn]] void fatalf(const char* format, ...) FERRY_PRINTF_LIKE(2, 3);
};

// Prints to standard output with the severity prefix.
class LoggerConsole : public Logger {
public:
    void Message(LogCode code, Severity severity, const char* message) override;
};

extern Logger* g_logger;

// While alive, keeps error messages back (they are thrown anyway, for the catcher to report or
// excuse) and passes every other message on to the logger it replaced. Safe to log through from
// several threads at once.
class ErrorsHeld : public Logger {
public:
    ErrorsHeld() : _previous(g_logger) { g_logger = this; }
    ~ErrorsHeld() override { g_logger = _previous; }
    ErrorsHeld(const ErrorsHeld&) = delete;
    ErrorsHeld& operator=(const ErrorsHeld&) = delete;
    void Message(LogCode code, Severity severity, const char* message) override {
        if (severity == sevError)
            return;
        std::lock_guard<std::mutex> guard(_lock);
        _previous->Message(code, severity, message);
    }

private:
    Logger* _previous;
    std::mutex _lock;
};

// Prefix of a log line for a severity: "Warning: ", "ERROR: ", "FATAL: " or empty.
const char* SeverityPrefix(Severity severity);

// printf into a 16 KiB buffer; longer results are cut at 16,383 characters.
std::string formatMessage(const char* format, ...) FERRY_PRINTF_LIKE(1, 2);
std::string assertFailedMessage(const char* expression, const char* file, int line);
// "error N: text" for an errno value, the tail of every message about a failed system call.
std::string SystemErrorText(int error);

}  // namespace Ferry

// Never compiled out: a failed check logs an error, which throws ErrorException(lcFailure).
#define FERRY_ASSERT(expr)                                                                              \
    do {                                                                                                \
        if (!(expr))                                                                                    \
            ::Ferry::g_logger->errorf(::Ferry::lcFailure, "%s",                                         \
                                      ::Ferry::assertFailedMessage(#expr, __FILE__, __LINE__).c_str()); \
    } while (0)
