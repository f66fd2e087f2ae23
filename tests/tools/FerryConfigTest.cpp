// ferry config check: every problem of a configuration named with its section and key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigCheck.h"
#include "ferry/base/Ini.h"
#include "support/TestSupport.h"

using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;

namespace {

const char ROOT[] = "http://updates.example.org/";

// Two mirrors and three versions in two folders, as published.
const std::string GOOD =
    "# comment\n"
    "[Release]\nnumber=7\n"
    "[Mirror north]\nurl=http://north.example.net/gloam/\nweight=1\n"
    "[Mirror backstage]\nurl=https://backstage.example.net/\nweight=0\nhidden=\n"
    "[Version 1.0]\nfolder=release\nmanifestUrl=http://updates.example.org/versions/1.0/manifest.iniz\n"
    "manifestUrl_m=${MIRROR}versions/1.0/manifest.iniz\n"
    "[Version 1.1]\nfolder=release\ndefault=\nmanifestUrl=http://updates.example.org/versions/1.1/manifest.iniz\n"
    "depends=1.0\n"
    "[Version 1.2-beta]\nfolder=beta/next\nmanifestUrl=http://updates.example.org/versions/1.2/manifest.iniz\n"
    "depends=1.1\ndepends_also=1.0\n";

// Checks the text in this process, without the tool. Leaving out lastRelease means no published
// number is known, and then a configuration without a release number passes.
std::vector<std::string> Problems(const std::string& text, std::optional<uint64_t> lastRelease = std::nullopt) {
    Ferry::IniData ini = Ferry::ParseIniText(text.data(), text.size());
    return ConfigProblems(ini, {ROOT, lastRelease});
}

// Replaces the first occurrence of `from` in GOOD.
std::string GoodWith(const std::string& from, const std::string& to) {
    std::string text = GOOD;
    // A text that is not found is reported here, and replace then throws std::out_of_range, so a
    // mistyped edit cannot go on as an unchanged configuration. EXPECT is needed because ASSERT
    // does not compile in a function that returns a value.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(FerryConfigCheck, AGoodConfigurationHasNoProblem) {
    EXPECT_EQ(Problems(GOOD), std::vector<std::string>{});
    // Release 7 is above 6. The equal number, 7 against 7, is refused in the table of the next
    // test.
    EXPECT_EQ(Problems(GOOD, 6), std::vector<std::string>{});
    // No [Release] section is fine while no published number is given.
    EXPECT_EQ(Problems(GoodWith("[Release]\nnumber=7\n", "")), std::vector<std::string>{});
}

// Each row edits GOOD or appends to it, and the whole list of problems is compared. A problem too
// many, one too few or a different order fails the row, so an edit must not cause side faults that
// the row does not list.
TEST(FerryConfigCheck, EachProblemNamesItsSectionAndKey) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> problems;
        // The default lets rows leave the number out; just the two rows that compare with a
        // published release give one.
        std::optional<uint64_t> lastRelease = std::nullopt;
    };
    // The manifest line of version 1.1. Rows use it to find the place to edit, and sections
    // appended to GOOD carry it so that a missing manifest URL does not add a problem of its own.
    const std::string u11 = "manifestUrl=http://updates.example.org/versions/1.1/manifest.iniz\n";
    // In the cycle row the edit lands in version 1.0, the first place where folder=release is
    // followed directly by manifestUrl. Then 1.0 needs 1.2-beta, which needs 1.1, which needs 1.0
    // again, and the problem is named under 1.1, whose line closes the chain. The foreign URL row
    // expects two problems because it replaces the sole URL of 1.1, while the https row keeps the
    // good one and expects one. In the folder name row, beta/next of version 1.2-beta already
    // makes a folder beta. The spellings wieght and Versoin are the input under test and must
    // stay.
    const Case cases[] = {
        {"no default",
         GoodWith("default=\n", ""),
         {"default: no version is the default (a default= line in one [Version] section)"}},
        {"two defaults",
         GoodWith("[Version 1.2-beta]\n", "[Version 1.2-beta]\ndefault=\n"),
         {"[Version 1.2-beta] default: a second default version (1.1 is one)"}},
        {"missing dependency",
         GoodWith("depends=1.0\n", "depends=0.9\n"),
         {"[Version 1.1] depends: no version 0.9 in the configuration"}},
        {"cycle",
         GoodWith("folder=release\nmanifestUrl", "folder=release\ndepends_back=1.2-beta\nmanifestUrl"),
         {"[Version 1.1] depends: a dependency cycle: 1.0 -> 1.2-beta -> 1.1 -> 1.0"}},
        {"depends on itself",
         GoodWith("depends=1.0\n", "depends=1.1\n"),
         {"[Version 1.1] depends: a dependency cycle: 1.1 -> 1.1"}},
        {"foreign manifest URL",
         GoodWith(u11, "manifestUrl=http://updates.example.org.evil/1.1.iniz\n"),
         {"[Version 1.1] manifestUrl: http://updates.example.org.evil/1.1.iniz is neither below the server root "
          "http://updates.example.org/ nor a ${MIRROR} URL",
          "[Version 1.1] manifestUrl: none below the server root http://updates.example.org/ (the installer trusts "
          "only those)"}},
        {"http root, https URL",
         GoodWith(u11, u11 + "manifestUrl_s=https://updates.example.org/v/1.1.iniz\n"),
         {"[Version 1.1] manifestUrl_s: https://updates.example.org/v/1.1.iniz is neither below the server root "
          "http://updates.example.org/ nor a ${MIRROR} URL"}},
        {"dot segments",
         GoodWith(u11, u11 + "manifestUrl_up=http://updates.example.org/../other/1.1.iniz\n"),
         {"[Version 1.1] manifestUrl_up: http://updates.example.org/../other/1.1.iniz has a '.' or '..' segment"}},
        {"mirror URL without mirrors",
         GoodWith("[Mirror north]\nurl=http://north.example.net/gloam/\nweight=1\n"
                  "[Mirror backstage]\nurl=https://backstage.example.net/\nweight=0\nhidden=\n",
                  ""),
         {"[Version 1.0] manifestUrl_m: ${MIRROR}versions/1.0/manifest.iniz names ${MIRROR}, but there is no "
          "[Mirror] section"}},
        {"mirror without weight",
         GoodWith("weight=1\n", ""),
         {"[Mirror north] weight: not set (every mirror needs a weight, 0 or more)"}},
        {"bad weights",
         GoodWith("weight=1\n", "weight=-1\n") + "[Mirror x]\nurl=http://x/\nweight=1e999\n" +
             "[Mirror y]\nurl=http://y/\nweight=2kg\n",
         {"[Mirror north] weight: \"-1\" is not a number of 0 or more",
          "[Mirror x] weight: \"1e999\" is not a number of 0 or more",
          "[Mirror y] weight: \"2kg\" is not a number of 0 or more"}},
        {"mirror URLs",
         GoodWith("url=http://north.example.net/gloam/\n", "url=http://north.example.net/gloam\n") +
             "[Mirror f]\nurl=ftp://f/\nweight=1\n[Mirror e]\nweight=1\n",
         {"[Mirror north] url: http://north.example.net/gloam does not end with '/' (manifest paths are appended to "
          "it)",
          "[Mirror f] url: not an http:// or https:// URL: \"ftp://f/\"", "[Mirror e] url: not set"}},
        {"release number not above the last",
         GOOD,
         {"[Release] number: 7 is not above 7, the release published "
          "last (installers that saw it refuse this one)"},
         7},
        {"release number missing",
         GoodWith("[Release]\nnumber=7\n", ""),
         {"[Release] number: missing; it must be above 3, the release published last"},
         3},
        {"release number not a number",
         GoodWith("number=7", "number=+7\nnumber=8"),
         {"[Release] number: \"+7\" is not a whole number below 10^18", "[Release] number: given twice"}},
        {"folder missing or empty",
         GoodWith("folder=beta/next\n", "folder=//\n") + "[Version 2]\n" + u11,
         {"[Version 1.2-beta] folder: \"//\" names no folder",
          "[Version 2] folder: not set (the version tree shows the version in it)"}},
        {"version named like a folder",
         GOOD + "[Version beta]\nfolder=old\n" + u11,
         {"[Version beta]: a folder of the version tree has the same name (in the folder of version 1.2-beta), so "
          "the version cannot be told from it"}},
        {"slash in a name",
         GOOD + "[Version 2/x]\nfolder=old\n" + u11,
         {"[Version 2/x]: the name holds '/' or '\\', which the version tree reads as folders"}},
        {"no manifest URL", GOOD + "[Version 3]\nfolder=old\n", {"[Version 3] manifestUrl: not set"}},
        {"unknown keys and sections",
         GoodWith("weight=1\n", "weight=1\nwieght=2\n") + "[Versoin 4]\n[Version 5]\n" + "folder=x\nfolders=y\n" + u11,
         {"[Mirror north] wieght: not a key of a mirror (url, weight, hidden)",
          "[Versoin 4]: not a section of the configuration ([Release], [Mirror NAME] or [Version NAME])",
          "[Version 5] folders: not a key of a version (folder, default, manifestUrl*, depends*, "
          "transferCopyUrl*)"}},
        {"transfer copy URLs",
         GoodWith(u11, u11 + "transferCopyUrl=ftp://x/1.1.iniz\ntransferCopyUrl_up=http://x/a/../b.iniz\n"),
         {"[Version 1.1] transferCopyUrl: not an http:// or https:// URL nor a ${MIRROR} URL: \"ftp://x/1.1.iniz\"",
          "[Version 1.1] transferCopyUrl_up: http://x/a/../b.iniz has a '.' or '..' segment"}},
        {"section twice", GOOD + "[Version 1.0]\nfolder=x\n" + u11, {"[Version 1.0]: described twice"}},
    };
    for (const Case& c : cases) {
        // The rows share one check, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Problems(c.text, c.lastRelease), c.problems);
    }
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the real tool, where the tests above call ConfigProblems directly. This covers what the
// command adds: finding the server root, the options, the output streams and the exit status.
class FerryConfigTool : public testing::Test {
protected:
    // The arguments are shell text, so callers quote their paths. Standard error is kept apart in
    // err.txt because the tests need to see which stream a message went to.
    Outcome Check(const std::string& args) {
        Outcome outcome;
        outcome.out =
            RunCommand(ShellQuote(FERRY_TOOL_PATH) + " config check " + args + " 2>" + ShellQuote(dir / "err.txt"),
                       &outcome.status);
        outcome.err = testing_support::ReadFile(dir / "err.txt");
        return outcome;
    }
    // GoogleTest builds a new fixture for each test, so no files carry over from one to the next.
    ScopedTempDir dir;
};

// Kept where the server serves it, the configuration shows the root by the manifests beside it.
TEST_F(FerryConfigTool, ReadsTheRootOffTheServersTree) {
    RunCommand("mkdir -p " + ShellQuote(dir / "www/ferry") + " " + ShellQuote(dir / "www/versions/1.1"));
    WriteFile(dir / "www/versions/1.1/manifest.iniz", "m");
    const std::string config = dir / "www/ferry/glr_installer.ini";
    WriteFile(config, GOOD);
    Outcome ok = Check(ShellQuote(config));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, config + ": ok (server root http://updates.example.org/)\n");
    EXPECT_EQ(ok.err, "");

    // A root given by option wins over the one the tree shows. Release 7 against 9 adds a second
    // kind of problem to the same run.
    Outcome other = Check(ShellQuote(config) + " --root http://other.example.org/ --last-release 9");
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "");
    // Searched for rather than compared whole, since the other versions' URLs are not below this
    // root either and bring further lines.
    EXPECT_NE(other.err.find(config + ": [Release] number: 7 is not above 9"), std::string::npos) << other.err;
    EXPECT_NE(other.err.find(config + ": [Version 1.1] manifestUrl: none below the server root "
                                      "http://other.example.org/"),
              std::string::npos)
        << other.err;
}

TEST_F(FerryConfigTool, RefusalsAndUsage) {
    // No manifest lies near this copy, so the root cannot be read off the tree and has to come
    // from --root.
    WriteFile(dir / "c.ini", GOOD);
    const std::string c = ShellQuote(dir / "c.ini");
    struct Case {
        std::string args;
        int status;
        std::string err;  // its first line
    };
    const Case cases[] = {
        {c, 1,
         "ERROR: " + (dir / "c.ini") + ": no manifest URL names a file beside it to show the server root; give --root"},
        {c + " --root http://x", 2,
         "ferry config: --root: not \"http://\" or \"https://\", a host and a trailing "
         "'/': http://x"},
        {c + " --last-release x --root " + ROOT, 2, "ferry config: --last-release: not a whole number: x"},
        {ShellQuote(dir / "none.ini") + " --root " + ROOT, 1, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        Outcome outcome = Check(k.args);
        EXPECT_EQ(outcome.status, k.status);
        if (!k.err.empty()) {
            // Cuts at the first line end, so text after the message does not matter. Without a
            // line end, find returns npos and substr keeps the whole text.
            EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), k.err);
        }
    }
    // Starts at a value the check does not accept, so the 2 has to come from the run. The action
    // verify does not exist, which counts as a usage error.
    int status = -1;
    RunCommand(ShellQuote(FERRY_TOOL_PATH) + " config verify " + c + " 2>/dev/null", &status);
    EXPECT_EQ(status, 2);
}

}  // namespace
