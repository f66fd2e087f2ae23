// ferry fetch against nginx: ranges from a list, checked against a local copy.
#include <gtest/gtest.h>

#include <string>

#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Seeds 7 and 8 give different bytes at every position, such as 7 and 8 at 0 or 138 and 139 at 1,
// so any range of the two files differs. The bytes repeat after 251, so data read from a wrong
// offset shows unless the shift is a multiple of 251.
std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = char((i * 131 + seed) % 251);
    return bytes;
}

class FerryFetch : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(files / "data.bin", Pattern(100000, 7));
        WriteFile(files / "other.bin", Pattern(100000, 8));
        // Out of order on purpose, with END exclusive: 100 + 10 + 10000 = 10110 bytes, the total
        // the tests expect.
        WriteFile(files / "ranges.txt", "5000 5100\n0 10\n90000 100000\n");
        nginx.reset(new NginxServer(files.path()));
    }

    // Standard output, or standard error when `errors` is set.
    std::string Fetch(const std::string& arguments, int* exitCode, bool errors = false,
                      const std::string& globalOptions = "") {
        // The order of the redirections counts: standard error is first pointed at the pipe, then
        // standard output is dropped. The other way round, both would be lost. Global options
        // stand before the command and bring their own leading space.
        return RunCommand(ShellQuote(FERRY_TOOL_PATH) + globalOptions + " fetch " + arguments +
                              (errors ? " 2>&1 >/dev/null" : " 2>/dev/null"),
                          exitCode);
    }

    // Naming other.bin as the copy to check against makes the comparison fail although the
    // download itself works.
    std::string Args(const std::string& options, const std::string& check = "data.bin") {
        return nginx->Url("data.bin") + " " + ShellQuote(files / "ranges.txt") + " --check " +
               ShellQuote(files / check) + " " + options;
    }

    // Declared before the server, so the server is destroyed first and never outlives the
    // directory it serves.
    ScopedTempDir files;
    std::unique_ptr<NginxServer> nginx;
};

}  // namespace

TEST_F(FerryFetch, CountsRequestedAndReceivedBytes) {
    int exitCode = -1;
    // One multipart answer carries framing around the 10110 bytes; one range per request carries none.
    std::string multipart = Fetch(Args(""), &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(multipart.rfind("ranges 3\nrequested 10110\nreceived ", 0), 0u) << multipart;
    // Takes the number after the last space; stoul stops at the line end.
    EXPECT_GT(std::stoul(multipart.substr(multipart.rfind(' ') + 1)), 10110u);
    EXPECT_EQ(Fetch(Args("--no-multipart"), &exitCode), "ranges 3\nrequested 10110\nreceived 10110\n");
    EXPECT_EQ(exitCode, 0);
    // One request for the multipart run and three for the run with single ranges.
    EXPECT_EQ(nginx->Requests(4).size(), 4u);
}

TEST_F(FerryFetch, Errors) {
    // With an exclusive END, 20 20 is an empty range and is refused.
    WriteFile(files / "bad.txt", "0 10\n20 20\n");
    // Read as unsigned long long, "-18446744073709551606" was 10.
    WriteFile(files / "signed.txt", "0 10\n-18446744073709551606 20\n");
    // These are 2^32 + 10 and 2^32 + 20. Cut to 32 bits they would pass as the valid range 10 20.
    WriteFile(files / "wide.txt", "0 10\n4294967306 4294967316\n");
    const std::string FETCH_USAGE = RunCommand(ShellQuote(FERRY_TOOL_PATH) + " fetch --help");
    // "0 99" and "1000 1099" read as inclusive would surprise by one byte each.
    EXPECT_NE(FETCH_USAGE.find("END is exclusive"), std::string::npos) << FETCH_USAGE;
    // Status 1 means that the transfer, the list or the comparison failed, and 2 that the command
    // line was wrong.
    struct Row {
        std::string arguments;
        int exitCode;
        std::string errors;
    } rows[] = {
        {Args("", "other.bin"), 1, "ERROR: 3 of 3 ranges differ from \"" + files / "other.bin" + "\"\n"},
        {nginx->Url("data.bin") + " " + ShellQuote(files / "bad.txt"), 1,
         "ERROR: Bad range on line 2 of \"" + files / "bad.txt" + "\": 20 20\n\n"},
        {nginx->Url("data.bin") + " " + ShellQuote(files / "signed.txt"), 1,
         "ERROR: Bad range on line 2 of \"" + files / "signed.txt" + "\": -18446744073709551606 20\n\n"},
        {nginx->Url("data.bin") + " " + ShellQuote(files / "wide.txt"), 1,
         "ERROR: Bad range on line 2 of \"" + files / "wide.txt" + "\": 4294967306 4294967316\n\n"},
        {nginx->Url("data.bin"), 2, "ferry fetch: too few arguments\n"},
        {Args("--fast"), 2, "ferry fetch: unknown option --fast\n"},
        {"ftp://localhost/data.bin " + ShellQuote(files / "bad.txt"), 2,
         "ferry fetch: unsupported URL scheme 'ftp' in ftp://localhost/data.bin (only http:// and https:// URLs are "
         "fetched)\n"},
        {ShellQuote(files / "data.bin") + " " + ShellQuote(files / "bad.txt"), 2,
         "ferry fetch: not an http:// or https:// URL: " + files / "data.bin" + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        int exitCode = -1;
        // Asks for standard error alone, so counts printed on standard output cannot mix with the
        // messages.
        const std::string errors = Fetch(row.arguments, &exitCode, true);
        // A usage error ends with the usage, after the line that names the fault.
        if (row.exitCode == 2)
            EXPECT_EQ(errors, row.errors + "\n" + FETCH_USAGE);
        else
            EXPECT_EQ(errors, row.errors);
        EXPECT_EQ(exitCode, row.exitCode);
    }
}

TEST_F(FerryFetch, DebugMessagesOnlyWhenVerbose) {
    // The flags carry a leading space because they are pasted directly behind the tool's path.
    for (const char* verbose : {"", " -v", " --verbose"}) {
        SCOPED_TRACE(verbose);
        int exitCode = -1;
        std::string errors = Fetch(Args(""), &exitCode, true, verbose);
        EXPECT_EQ(exitCode, 0);
        // The empty string is the quiet run. In the verbose ones the list is sorted and turned
        // into HTTP's inclusive ends, so 5000 5100 becomes 5000-5099.
        if (*verbose)
            EXPECT_EQ(errors.rfind("[curl-cmd] curl " + nginx->Url("data.bin") + " -r 0-9,5000-5099,90000-99999 ", 0),
                      0u)
                << errors;
        else
            EXPECT_EQ(errors, "");
    }
    int exitCode = -1;
    std::string help = RunCommand(ShellQuote(FERRY_TOOL_PATH) + " --help", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(help.find("-v, --verbose"), std::string::npos) << help;
    // A global option without a command is still a usage error.
    RunCommand(ShellQuote(FERRY_TOOL_PATH) + " -v 2>/dev/null", &exitCode);
    EXPECT_EQ(exitCode, 2);
}
