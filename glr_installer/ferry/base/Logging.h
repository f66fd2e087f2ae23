#pragma once

#include <cstdarg>
#include <exception>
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

// Classifies a message for whoever reads the log or catches the error; only the words told to
// the player (the installer's failure kinds) branch on it.
enum LogCode {
    lcGeneral = 0,
    lcFailure = 1,
    lcCantOpenFile = 2,
    lcMinizipError = 3,
    lcUserInterrupt = 4,
    lcRequestTimeout = 5,
    lcRenameZipWithoutRepack = 6,
    lcRepackZip = 7,
    lcAnotherRun = 8,           // another run holds the directory's lock
    lcSignatureRefused = 9,     // a signature is missing or does not match the release key
    lcVersionUnavailable = 10,  // no source provides some file of the chosen version
};

// The one exception type of the system: every error-severity log message throws it, and every
// other exception of the library derives from it.
class ErrorException : public std::runtime_error {
public:
    ErrorException(const std::string& message, LogCode code_) : std::runtime_error(message), code(code_) {}
    LogCode code;
    // Thrown while errors were held (ErrorsHeldHere) and not written yet: Rethrow writes it.
    bool unwritten = false;
};

#define FERRY_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

class Logger {
public:
    virtual ~Logger() = default;
    virtual void Message(LogCode code, Severity severity, const char* message) = 0;

    // Errors are written only on a thread that holds no errors (ErrorsHeldHere); thrown anyway.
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

// Messages reach it one at a time, whichever thread logs them.
extern Logger* g_logger;

// While alive, an error logged on this thread is thrown without being written (other messages
// are written as ever). Threads that do work for another run under one (the executor's workers,
// a pipeline's committer): the thread that owns the work rethrows the error (Rethrow), which
// writes it then, once. Nested scopes hold errors until the outermost one ends.
class ErrorsHeldHere {
public:
    ErrorsHeldHere();
    ~ErrorsHeldHere();
    ErrorsHeldHere(const ErrorsHeldHere&) = delete;
    ErrorsHeldHere& operator=(const ErrorsHeldHere&) = delete;
};
bool ErrorsAreHeldHere();

// Rethrows `error`, the same object; an ErrorException thrown unwritten is written first, unless
// errors are held on this thread too (its owner's thread writes it then).
[[noreturn]] void Rethrow(const std::exception_ptr& error);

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
