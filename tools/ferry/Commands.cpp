/*
 * Gives the tool's subcommands their shared front end: option parsing, checks of URL arguments and
 * a wrapper that turns exceptions into exit codes. Options are declared with Flag, Value, Values
 * or Threads, which store handlers through Add, and Parse runs each handler as soon as it reaches
 * the option. Handlers write through references to the caller's variables, so those must outlive
 * the Parse call. RunReportingErrors then covers the work itself, with a logger on standard error
 * in place while it runs.
 */
#include "Commands.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/http/SlowRequestPolicy.h"

namespace {

bool verboseMessages = false;

// Installs itself as the global logger for its lifetime and puts the previous one back, so nested
// instances must end in reverse order. Copying is barred because a copy's destructor would restore
// the pointer a second time.
class StderrLogger : public Ferry::Logger {
public:
    StderrLogger() : _previous(Ferry::g_logger) { Ferry::g_logger = this; }
    ~StderrLogger() override { Ferry::g_logger = _previous; }
    StderrLogger(const StderrLogger&) = delete;
    StderrLogger& operator=(const StderrLogger&) = delete;
    void Message(Ferry::LogCode, Ferry::Severity severity, const char* message) override {
        if (severity < Ferry::sevInfo && !verboseMessages)
            return;
        fprintf(stderr, "%s%s\n", Ferry::SeverityPrefix(severity), message);
    }

private:
    Ferry::Logger* _previous;
};

}  // namespace

void SetVerboseMessages(bool shown) {
    verboseMessages = shown;
}

std::string VersionText() {
#if defined(__clang__)
    const char* compiler = "clang ";
#elif defined(__GNUC__)
    const char* compiler = "gcc ";
#else
    const char* compiler = "";
#endif
    return std::string("ferry " FERRY_TOOL_VERSION " (") + FERRY_BUILD_TYPE + " build, " + compiler + __VERSION__ + ")";
}

void CommandLine::Add(const char* names, bool takesValue, std::function<bool(const char*)> handler) {
    // The dashes stay in the stored names, so Find can compare them with the argument as typed:
    // "-x|--long" gives "-x" and "--long".
    Option option{"", "", takesValue, std::move(handler)};
    const char* bar = strchr(names, '|');
    if (bar) {
        option.shortName.assign(names, bar);
        option.longName = bar + 1;
    } else {
        option.longName = names;
    }
    _options.push_back(std::move(option));
}

void CommandLine::Flag(const char* names, bool& set) {
    Add(names, false, [&set](const char*) { return set = true; });
}

void CommandLine::Value(const char* names, std::string& value) {
    // A repeated option overwrites the earlier value, so the last one wins; Values keeps them all.
    Add(names, true, [&value](const char* text) {
        value = text;
        return true;
    });
}

void CommandLine::Values(const char* names, std::vector<std::string>& values) {
    Add(names, true, [&values](const char* text) {
        values.push_back(text);
        return true;
    });
}

void CommandLine::Value(const char* names, std::function<bool(const char*)> handler) {
    Add(names, true, std::move(handler));
}

void CommandLine::Threads(int& threads) {
    // The handler captures this for _command and _usage, so the object must stay where it is until
    // Parse has run.
    Add("--threads", true, [this, &threads](const char* text) {
        if (ParseThreadsOption(_command, text, threads))
            return true;
        fprintf(stderr, "\n%s", _usage);
        return false;
    });
}

const CommandLine::Option* CommandLine::Find(const std::string& name) const {
    for (const Option& option : _options)
        if (name == option.longName || (!option.shortName.empty() && name == option.shortName))
            return &option;
    return nullptr;
}

bool CommandLine::Refuse(const std::string& message) const {
    fprintf(stderr, "ferry %s: %s\n\n%s", _command, message.c_str(), _usage);
    return false;
}

// Handlers take effect during the scan, so after a return of 2 the options before the refused one
// are already stored. Operands are appended without clearing the vector, and the bounds count
// whatever it held before.
int CommandLine::Parse(int argc, char** argv, std::vector<std::string>& operands, size_t minOperands,
                       size_t maxOperands) {
    bool optionsEnded = false;
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);  // "-" too: standard output or input where a command takes it
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            fputs(_usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("%s\n", VersionText().c_str());
            return 0;
        }
        // Only long options are split, at the first '=': "--out=a=b" gives the name "--out" and
        // the value "a=b", while "-x=3" is looked up whole.
        const size_t equals = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const Option* option = Find(name);
        if (!option) {
            Refuse("unknown option " + name);
            return 2;
        }
        if (!option->takesValue) {
            if (equals != std::string::npos) {
                Refuse("option " + name + " takes no value");
                return 2;
            }
            option->handler(nullptr);
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, so "--out --help" stores "--help"
            // as the value.
            value = argv[++i];
        } else {
            Refuse("option " + name + " needs a value");
            return 2;
        }
        if (!option->handler(value.c_str()))
            return 2;
    }
    if (operands.size() < minOperands) {
        Refuse(operands.empty() ? "missing arguments" : "too few arguments");
        return 2;
    }
    if (operands.size() > maxOperands) {
        // With maxOperands 2 and operands a, b and c, index 2 names c, the first one too many.
        Refuse("unexpected argument " + operands[maxOperands]);
        return 2;
    }
    return -1;
}

namespace {

// The scheme of "SCHEME://...", or empty when `text` has none (a local path).
std::string SchemeOf(const std::string& text) {
    const size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0 || !isalpha((unsigned char)text[0]))
        return "";
    for (size_t i = 1; i < colon; i++) {
        const unsigned char c = text[i];
        if (!isalnum(c) && c != '+' && c != '-' && c != '.')
            return "";
    }
    return text.substr(0, colon);
}

}  // namespace

std::string UnsupportedSchemeProblem(const std::string& text) {
    const std::string scheme = SchemeOf(text);
    if (scheme.empty() || scheme == "http" || scheme == "https")
        return "";
    return "unsupported URL scheme '" + scheme + "' in " + text + " (only http:// and https:// URLs are fetched)";
}

std::string NotHttpUrlProblem(const std::string& text) {
    const std::string problem = UnsupportedSchemeProblem(text);
    if (!problem.empty())
        return problem;
    if (SchemeOf(text).empty())
        return "not an http:// or https:// URL: " + text;
    return "";
}

bool ParseThreadsOption(const char* command, const char* text, int& threads) {
    constexpr uint64_t MAX_THREADS = 4096;
    uint64_t value = 0;
    if (Ferry::ParseDecimal(text, MAX_THREADS, value) != Ferry::NumberFault::None) {
        fprintf(stderr, "ferry %s: --threads wants a number from 0 to %d, not '%s'\n", command, int(MAX_THREADS), text);
        return false;
    }
    // The value is 4096 at most, so the conversion to int loses nothing; on a refusal threads
    // keeps its old value.
    threads = int(value);
    return true;
}

int RunReportingErrors(const std::function<void()>& work) {
    // Declared outside the try block so that it stays installed until a handler below has
    // finished.
    StderrLogger logger;
    try {
        Ferry::ApplySlowRequestEnvironment();
        work();
    } catch (const Ferry::ErrorException&) {
        return 1;  // the logger has printed the message
    } catch (const std::exception& e) {
        fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
    return 0;
}
