/*
 * Runs the ferry binary's hash command through the shell and compares its output and exit status
 * with digests obtained another way: from Python's hashlib, from a literal, or from the library
 * that wrote the test archives. FerryHash captures one output stream per call, so a test that
 * needs both streams runs the command again. Local files are hashed in full, while --remote takes
 * the digest out of checksummed zips served by a temporary nginx. The tests expect exit status 0
 * on success, 1 when some input failed and 2 for a usage error.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

#include "ferry/manifest/ChecksummedZip.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using testing_support::NginxServer;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;

namespace {

// Returns 64 hex digits plus the newline that Python's print adds, so callers cut the result to 64
// characters. The path travels as sys.argv[1] instead of being pasted into the script, so a quote
// in it cannot break the Python code.
std::string PythonBlake2s(const std::string& path) {
    int exitCode = -1;
    std::string script = "import hashlib,sys; print(hashlib.blake2s(open(sys.argv[1],'rb').read()).hexdigest())";
    std::string out = RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(path), &exitCode);
    EXPECT_EQ(exitCode, 0);
    return out;
}

// The tool's standard output, or its standard error when `errors` is set.
std::string FerryHash(const std::string& arguments, int* exitCode, bool errors = false) {
    // The order of the redirections matters: `2>&1 >/dev/null` first points standard error at the
    // captured stream and only then discards standard output. Swapped, both would be discarded.
    return RunCommand(
        ShellQuote(FERRY_TOOL_PATH) + " hash " + arguments + (errors ? " 2>&1 >/dev/null" : " 2>/dev/null"), exitCode);
}

// The fixed seed yields the same bytes on every call, so failures repeat, and a shorter result is
// a prefix of a longer one.
std::string RandomBytes(size_t size) {
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(generator());
    return bytes;
}

}  // namespace

TEST(FerryHash, AgreesWithPythonHashlib) {
    ScopedTempDir dir;
    struct Case {
        const char* name;
        std::string contents;
    };
    // The large file spans many read chunks and ends in a partial one.
    const Case cases[] = {{"empty", ""}, {"small", "abc"}, {"large", RandomBytes(5 * 1024 * 1024 + 12345)}};
    // All three files go to a single invocation, so the comparison also pins the order of the
    // output lines to the order of the arguments.
    std::string arguments, expected;
    for (const Case& c : cases) {
        std::string path = dir / c.name;
        WriteFile(path, c.contents);
        std::string digest = PythonBlake2s(path);
        ASSERT_EQ(digest.size(), 65u);
        arguments += " " + ShellQuote(path);
        expected += digest.substr(0, 64) + "  " + path + "\n";
    }
    int exitCode = -1;
    EXPECT_EQ(FerryHash(arguments, &exitCode), expected);
    EXPECT_EQ(exitCode, 0);
}

TEST(FerryHash, UnreadableFileIsReportedAndOthersStillHashed) {
    ScopedTempDir dir;
    WriteFile(dir / "abc", "abc");
    std::string missing = dir / "missing";
    int exitCode = -1;
    // The readable file stands between two that fail, so the command has to carry on after an
    // error and still exit with 1.
    std::string out =
        FerryHash(ShellQuote(missing) + " " + ShellQuote(dir / "abc") + " " + ShellQuote(dir.path()), &exitCode);
    EXPECT_EQ(out, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982  " + (dir / "abc") + "\n");
    EXPECT_EQ(exitCode, 1);

    std::string errors = FerryHash(ShellQuote(missing) + " " + ShellQuote(dir.path()), &exitCode, true);
    // A directory can be opened but not read, which is why its message differs from that of the
    // missing file.
    EXPECT_EQ(errors, "ferry hash: cannot open " + missing + ": No such file or directory\n" +
                          "ferry hash: cannot read " + dir.path() + ": Is a directory\n");
    EXPECT_EQ(exitCode, 1);
}

// Usage errors name the fault, then give the usage; a remote digest is only read over HTTP(S).
TEST(FerryHash, UsageErrors) {
    const std::string usage = RunCommand(ShellQuote(FERRY_TOOL_PATH) + " hash --help");
    // The captured help text is the expected tail of each error below, so stop here if it is not
    // really the usage.
    ASSERT_EQ(usage.rfind("Usage: ferry hash FILE...\n       ferry hash --remote URL...\n", 0), 0u) << usage;
    const std::pair<const char*, const char*> cases[] = {
        {"", "missing arguments"},
        {"--remote", "missing arguments"},
        {"--remote ftp://localhost/a.iniz",
         "unsupported URL scheme 'ftp' in ftp://localhost/a.iniz (only http:// and https:// URLs are fetched)"},
        {"--remote a.iniz", "not an http:// or https:// URL: a.iniz"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args);
        int exitCode = -1;
        EXPECT_EQ(FerryHash(args, &exitCode, true), "ferry hash: " + std::string(message) + "\n\n" + usage);
        EXPECT_EQ(exitCode, 2);
    }
    // After "--" a name that looks like an option is a file.
    ScopedTempDir dir;
    WriteFile(dir / "--help", "abc");
    int exitCode = -1;
    const std::string out = RunCommand(
        "cd " + ShellQuote(dir.path()) + " && " + ShellQuote(FERRY_TOOL_PATH) + " hash -- --help 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(out, PythonBlake2s(dir / "--help").substr(0, 64) + "  --help\n");
}

// The digest stored in each remote checksummed zip, from its first 128 bytes; the zero digest
// and exit code 1 for a URL that is missing or carries no digest, while the others still print.
TEST(FerryHash, RemoteChecksummedZips) {
    ScopedTempDir files;
    const std::string zero(64, '0');
    std::string expectedHex[2];
    const char* names[2] = {"a.iniz", "b.iniz"};
    for (int i = 0; i < 2; i++) {
        // RandomBytes(3000) is identical in both rounds; the name in front makes the payloads
        // differ, so digests printed for the wrong URL would be noticed.
        std::string payload = std::string(names[i]) + RandomBytes(3000);
        std::string path = files / names[i];
        Ferry::WriteChecksummedZip(path.c_str(), payload.data(), uint32_t(payload.size()), "data.ini");
        expectedHex[i] = Ferry::GetHashOfChecksummedZip(path.c_str()).Hex();
    }
    WriteFile(files / "plain.bin", RandomBytes(1000));
    NginxServer nginx(files.path());
    const std::string a = nginx.Url("a.iniz"), b = nginx.Url("b.iniz");
    const std::string missing = nginx.Url("missing.iniz"), plain = nginx.Url("plain.bin");

    int exitCode = -1;
    EXPECT_EQ(FerryHash("--remote " + a + " " + b, &exitCode),
              expectedHex[0] + "  " + a + "\n" + expectedHex[1] + "  " + b + "\n");
    EXPECT_EQ(exitCode, 0);

    EXPECT_EQ(FerryHash("--remote " + missing + " " + b + " " + plain, &exitCode),
              zero + "  " + missing + "\n" + expectedHex[1] + "  " + b + "\n" + zero + "  " + plain + "\n");
    EXPECT_EQ(exitCode, 1);
    std::string errors = FerryHash("--remote " + missing + " " + plain, &exitCode, true);
    EXPECT_NE(errors.find("ERROR: Not found result for URL " + missing + "\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("ferry hash: no digest learned from " + missing + "\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("ferry hash: no digest learned from " + plain + "\n"), std::string::npos) << errors;
    EXPECT_EQ(exitCode, 1);

    // The three runs above name 2, 3 and 2 URLs, 7 requests in total. Each must ask for the first
    // 128 bytes only, including those for the missing and the plain file.
    for (const testing_support::HttpRequestRecord& request : nginx.Requests(7)) EXPECT_EQ(request.range, "bytes=0-127");
}
