/*
 * Formats log messages, hands them to the current logger and turns errors into exceptions. The
 * printf-style methods all end in logv, which writes the message and then returns, throws
 * ErrorException or terminates, depending on severity. A per-thread counter, raised by
 * ErrorsHeldHere, makes logv throw errors unwritten instead; Rethrow later writes such an error on
 * a thread that holds none.
 */
#include "ferry/base/Logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace Ferry {

namespace {

constexpr size_t MESSAGE_BUFFER_SIZE = 16384;
// A count rather than a flag, so that the end of an inner scope does not release errors an outer
// one still holds.
thread_local int t_errorsHeld = 0;

// Workers log too (warnings, progress lines): one message at a time reaches the logger.
void Write(LogCode code, Severity severity, const char* message) {
    // Recursive, so that a logger whose Message logs something itself does not deadlock on its own
    // thread.
    static std::recursive_mutex lock;
    std::lock_guard<std::recursive_mutex> guard(lock);
    g_logger->Message(code, severity, message);
}

}  // namespace

Logger* g_logger = new LoggerConsole();

const char* SeverityPrefix(Severity severity) {
    switch (severity) {
    case sevWarning:
        return "Warning: ";
    case sevError:
        return "ERROR: ";
    case sevFatal:
        return "FATAL: ";
    default:
        return "";
    }
}

void Logger::logv(Severity severity, LogCode code, const char* format, va_list args) {
    char buffer[MESSAGE_BUFFER_SIZE];
    vsnprintf(buffer, sizeof(buffer), format, args);
    buffer[sizeof(buffer) - 1] = 0;
    // Only errors are held: a fatal message ends the process below, so nobody could write it
    // later.
    if (severity == sevError && t_errorsHeld > 0) {
        ErrorException error(buffer, code);
        error.unwritten = true;
        throw error;
    }
    // The lock guards g_logger alone; any other Logger gets its message directly, without
    // serialization.
    if (this == g_logger) {
        Write(code, severity, buffer);
    } else {
        Message(code, severity, buffer);
    }
    if (severity == sevFatal)
        std::terminate();
    if (severity == sevError)
        throw ErrorException(buffer, code);
}

ErrorsHeldHere::ErrorsHeldHere() {
    t_errorsHeld++;
}

ErrorsHeldHere::~ErrorsHeldHere() {
    t_errorsHeld--;
}

bool ErrorsAreHeldHere() {
    return t_errorsHeld > 0;
}

void Rethrow(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (ErrorException& e) {
        if (e.unwritten && t_errorsHeld == 0) {
            // The exception is caught by reference and rethrown with a bare throw, so the cleared
            // flag stays with the object and a second Rethrow of it writes nothing.
            e.unwritten = false;
            Write(e.code, sevError, e.what());
        }
        throw;
    }
}

void Logger::logf(Severity severity, LogCode code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        logv(severity, code, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

// Each variant forwards its arguments to logv; errors leave logv by throwing, so va_end
// must run on that path too.
#define FERRY_LOG_BODY(severity, code)      \
    va_list args;                           \
    va_start(args, format);                 \
    try {                                   \
        logv(severity, code, format, args); \
    } catch (...) {                         \
        va_end(args);                       \
        throw;                              \
    }                                       \
    va_end(args);                           \
    if (severity >= sevError)               \
        abort();
// logv does not return for errors and fatal messages; the abort in the body keeps the [[noreturn]]
// promise of errorf and fatalf.
#define FERRY_DEFINE_LOG_WITH_CODE(name, severity)             \
    void Logger::name(LogCode code, const char* format, ...) { \
        FERRY_LOG_BODY(severity, code)                         \
    }
#define FERRY_DEFINE_LOG(name, severity)         \
    void Logger::name(const char* format, ...) { \
        FERRY_LOG_BODY(severity, lcGeneral)      \
    }

FERRY_DEFINE_LOG_WITH_CODE(verbosef, sevVerbose)
FERRY_DEFINE_LOG_WITH_CODE(debugf, sevDebug)
FERRY_DEFINE_LOG_WITH_CODE(infof, sevInfo)
FERRY_DEFINE_LOG_WITH_CODE(warningf, sevWarning)
FERRY_DEFINE_LOG_WITH_CODE(errorf, sevError)
FERRY_DEFINE_LOG_WITH_CODE(fatalf, sevFatal)
FERRY_DEFINE_LOG(verbosef, sevVerbose)
FERRY_DEFINE_LOG(debugf, sevDebug)
FERRY_DEFINE_LOG(infof, sevInfo)
FERRY_DEFINE_LOG(warningf, sevWarning)
FERRY_DEFINE_LOG(errorf, sevError)
FERRY_DEFINE_LOG(fatalf, sevFatal)

void LoggerConsole::Message(LogCode, Severity severity, const char* message) {
    // The message is already formatted, so it goes in as an argument: a percent sign in it must
    // not be expanded again.
    printf("%s%s\n", SeverityPrefix(severity), message);
}

std::string formatMessage(const char* format, ...) {
    char buffer[MESSAGE_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    buffer[sizeof(buffer) - 1] = 0;
    return buffer;
}

std::string assertFailedMessage(const char* expression, const char* file, int line) {
    return formatMessage("Assertion %s failed in %s on line %d", expression, file, line);
}

// strerror may reuse its buffer, so the text is copied into the returned string at once.
std::string SystemErrorText(int error) {
    return formatMessage("error %d: %s", error, strerror(error));
}

}  // namespace Ferry
