// ferry publish: a release from a version directory to a signed, checked configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ConfigEdit.h"
#include "ferry/zip/MinizipArchiveFixture.h"
#include "support/TestSupport.h"

using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::ScopedTempDir;
using testing_support::ShellQuote;
using testing_support::WriteFile;
using testing_support::WriteMinizipArchive;

namespace {

// Result of one run of the tool, with the two output streams kept apart.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

const std::string CONFIG =
    "# The demo server.\n"
    "\n"
    "[Release]\n"
    "number=4\n"
    "\n"
    "[Mirror north]\n"
    "url=http://127.0.0.1:2/\n"
    "weight=1\n"
    "\n"
    "# The first one.\n"
    "[Version 1.0]\n"
    "folder=release\n"
    "default=\n"
    "manifestUrl=http://127.0.0.1:1/versions/1.0/manifest.iniz\n";

// A server's root directory: the configuration, a published version 1.0, and a version 1.1 to
// publish with one archive in the normalized shape and one straight from `zip`.
class FerryPublish : public testing::Test {
protected:
    // Builds the tree afresh for each test. Files the tool is to publish go below www; keys,
    // captured errors and the source of the zipped file stay in scratch, outside the server root.
    void SetUp() override {
        RunCommand("mkdir -p " + ShellQuote(www / "ferry") + " " + ShellQuote(www / "versions/1.0") + " " +
                   ShellQuote(www / "versions/1.1/base") + " " + ShellQuote(scratch / "d"));
        WriteFile(config, CONFIG);
        WriteFile(www / "versions/1.0/manifest.iniz", "published before");
        WriteMinizipArchive(www / "versions/1.1/base/shaped.pk4", {{"a.txt", std::string(500, 'a'), 8}});
        WriteFile(scratch / "d/b.txt", "bee");
        int status = -1;
        // zip runs inside scratch with a relative path so that the entry is stored as d/b.txt, the
        // name the manifest is later expected to list.
        RunCommand("cd " + ShellQuote(scratch.path()) + " && zip -q " + ShellQuote(www / "versions/1.1/zipped.zip") +
                       " d/b.txt",
                   &status);
        // A failure here, for example because zip is not installed, skips the test body instead of
        // letting it fail in confusing ways.
        ASSERT_EQ(status, 0);
        ASSERT_EQ(Ferry("keygen " + ShellQuote(scratch / "k.sec") + " " + ShellQuote(scratch / "k.pub")).status, 0);
    }

    // RunCommand returns only standard output, so standard error takes a detour through a file in
    // scratch. Each call overwrites that file, which is why it is read before returning.
    Outcome Ferry(const std::string& args) {
        Outcome outcome;
        outcome.out = RunCommand(ShellQuote(FERRY_TOOL_PATH) + " " + args + " 2>" + ShellQuote(scratch / "err.txt"),
                                 &outcome.status);
        outcome.err = ReadFile(scratch / "err.txt");
        return outcome;
    }
    // The extra arguments come last, so a trailing option without a value is really the end of the
    // command line; the "--config" case below relies on that.
    Outcome Publish(const std::string& args) {
        return Ferry("publish " + ShellQuote(www / "versions/1.1") + " --config " + ShellQuote(config) + " " + args);
    }

    // Must be declared before config, which is initialized from it: members are constructed in
    // declaration order.
    ScopedTempDir www;
    ScopedTempDir scratch;
    // Lies one directory below www; the tool's messages name files relative to www, as in
    // ferry/glr_installer.ini.
    const std::string config = www / "ferry/glr_installer.ini";
};

TEST_F(FerryPublish, PublishesANewVersionAndSignsWhatItWrote) {
    // Taken before publishing: this archive is already in the normalized shape, so the tool must
    // not rewrite it.
    const std::string shaped = ReadFile(www / "versions/1.1/base/shaped.pk4");
    Outcome result = Publish("--folder release/1.x --depends 1.0 --default --key " + ShellQuote(scratch / "k.sec"));
    ASSERT_EQ(result.status, 0) << result.err;
    // The whole output is pinned, including its order: normalizing comes before the manifest, and
    // signing comes after the last change to the configuration. The 3 manifest URLs are the one of
    // version 1.0 and two for 1.1, the official one and the mirror one.
    EXPECT_EQ(result.out,
              "normalized versions/1.1/zipped.zip\n"
              "analysed 2 archives of versions/1.1: 2 files\n"
              "wrote versions/1.1/manifest.iniz\n"
              "listed the digests of 3 manifest URLs\n"
              "added [Version 1.1] in ferry/glr_installer.ini; release 5\n"
              "signed versions/1.1/manifest.iniz\n"
              "signed ferry/glr_installer.ini\n"
              "checked ferry/glr_installer.ini: ok (server root http://127.0.0.1:1/)\n");
    // Comments and order stay; the default moves; the mirror gets its manifest URL; the digests of
    // every manifest named stand before the first section.
    const std::string text = ReadFile(config);
    for (const char* listed :
         {"http://127.0.0.1:1/versions/1.0/manifest.iniz", "http://127.0.0.1:1/versions/1.1/manifest.iniz",
          "${MIRROR}versions/1.1/manifest.iniz"}) {
        const std::string url = listed;
        const std::string file = www / url.substr(url.find("versions/"));
        const std::string digest = Ferry("hash " + ShellQuote(file)).out.substr(0, 64);
        const std::string line = "manifest=" + digest + " " + std::to_string(ReadFile(file).size()) + " " + url + "\n";
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
        EXPECT_LT(text.find(line), text.find("[Release]"));
    }
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "# The demo server.\n");
    // Compares everything from [Release] to the end of the file, so a stray edit there fails as
    // well. The default= line has left version 1.0, and the new section follows the last one.
    EXPECT_EQ(text.substr(text.find("\n\n[Release]")),
              "\n\n[Release]\nnumber=5\n\n[Mirror north]\nurl=http://127.0.0.1:2/\nweight=1\n\n"
              "# The first one.\n[Version 1.0]\nfolder=release\n"
              "manifestUrl=http://127.0.0.1:1/versions/1.0/manifest.iniz\n\n"
              "[Version 1.1]\nfolder=release/1.x\ndefault=\nmanifestUrl=http://127.0.0.1:1/versions/1.1/manifest.iniz\n"
              "manifestUrl_mirrors=${MIRROR}versions/1.1/manifest.iniz\ndepends=1.0\n");
    EXPECT_EQ(ReadFile(www / "versions/1.1/base/shaped.pk4"), shaped);
    // One call checks both signed files against the public half of the key pair made in SetUp.
    Outcome verified = Ferry("verify " + ShellQuote(scratch / "k.pub") + " " + ShellQuote(config) + " " +
                             ShellQuote(www / "versions/1.1/manifest.iniz"));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    Outcome manifest = Ferry("checksummed unpack " + ShellQuote(www / "versions/1.1/manifest.iniz") + " -");
    EXPECT_NE(manifest.out.find("[File base/shaped.pk4||a.txt]"), std::string::npos) << manifest.out;
    EXPECT_NE(manifest.out.find("[File zipped.zip||d/b.txt]"), std::string::npos) << manifest.out;
    // The published file carries release 5, one above the last release given here.
    EXPECT_EQ(Ferry("config check " + ShellQuote(config) + " --last-release 4").status, 0);
}

// With --transfer-copy the version's copy goes to transfer/NAME/, announced where installers that
// predate transfer copies skip it, and signed with the rest.
TEST_F(FerryPublish, TransferCopyIsWrittenAnnouncedAndSigned) {
    Outcome result = Publish("--folder release/1.x --transfer-copy --key " + ShellQuote(scratch / "k.sec"));
    ASSERT_EQ(result.status, 0) << result.err;
    // The expected text stops after "2 archives, " so that the rest of that line is left open.
    EXPECT_NE(result.out.find("wrote versions/1.1/manifest.iniz\nwrote the transfer copy transfer/1.1: 2 archives, "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("signed transfer/1.1/manifest.iniz\n"), std::string::npos) << result.out;
    for (const char* archive : {"transfer/1.1/base/shaped.pk4", "transfer/1.1/zipped.zip"})
        EXPECT_TRUE(std::filesystem::is_regular_file(www / archive)) << archive;
    const std::string text = ReadFile(config);
    // Finds the first line that starts with a bracket; the line break in front keeps a bracket
    // inside a comment or value from matching.
    const size_t firstSection = text.find("\n[");
    for (const char* line : {"transferCopyUrl=1.1 http://127.0.0.1:1/transfer/1.1/manifest.iniz\n",
                             "transferCopyUrl=1.1 ${MIRROR}transfer/1.1/manifest.iniz\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
        EXPECT_LT(text.find(line), firstSection) << line;
    }
    Outcome verified = Ferry("verify " + ShellQuote(scratch / "k.pub") + " " + ShellQuote(config) + " " +
                             ShellQuote(www / "transfer/1.1/manifest.iniz"));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    Outcome manifest = Ferry("checksummed unpack " + ShellQuote(www / "transfer/1.1/manifest.iniz") + " -");
    EXPECT_NE(manifest.out.find("[File base/shaped.pk4||a.txt]"), std::string::npos) << manifest.out;

    // Again, without a change: the same copy, the version's lines replaced, not repeated.
    const std::string copied = ReadFile(www / "transfer/1.1/base/shaped.pk4");
    // No --folder this time: the section exists by now, and only a version new to the
    // configuration needs one.
    ASSERT_EQ(Publish("--transfer-copy --key " + ShellQuote(scratch / "k.sec")).status, 0);
    EXPECT_EQ(ReadFile(www / "transfer/1.1/base/shaped.pk4"), copied);
    const std::string again = ReadFile(config);
    const std::string official = "transferCopyUrl=1.1 http://127.0.0.1:1/transfer/1.1/manifest.iniz\n";
    // When the first and the last occurrence are at the same position, the line was not added a
    // second time.
    EXPECT_EQ(again.find(official), again.rfind(official)) << again;
}

// Publishing again leaves archives in shape byte for byte alone and updates the section in place.
TEST_F(FerryPublish, PublishingAgainUpdatesTheSection) {
    ASSERT_EQ(Publish("--folder beta --depends 1.0").status, 0);
    // Read after the first publish, which normalized this archive. The later run must find it in
    // shape and leave these bytes alone.
    const std::string zipped = ReadFile(www / "versions/1.1/zipped.zip");
    const std::string shaped = ReadFile(www / "versions/1.1/base/shaped.pk4");
    // The second --depends becomes the key depends_2, which the error names. Version 0.9 is not in
    // the configuration, so the run has to fail.
    Outcome again = Publish("--depends 1.0 --depends 0.9");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(
        again.err.find(config + " (as published): [Version 1.1] depends_2: no version 0.9 in the configuration\n"),
        std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find("ERROR: Not published: the configuration would have 1 problem\n"), std::string::npos);
    // The refused run must not have used up a release number: it is still 5 from the first
    // publish, and the next success makes it 6.
    const std::string published = ReadFile(config);
    EXPECT_NE(published.find("number=5\n"), std::string::npos);

    // Neither --folder nor --depends is given, so both must keep their values from the first
    // publish; the version 0.9 of the refused run must not show up.
    Outcome fixed = Publish("--default");
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    // Nothing is left to normalize, so the output must not mention it.
    EXPECT_EQ(fixed.out.find("normalized"), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find("updated [Version 1.1] in ferry/glr_installer.ini; release 6\n"), std::string::npos);
    EXPECT_EQ(ReadFile(www / "versions/1.1/zipped.zip"), zipped);
    EXPECT_EQ(ReadFile(www / "versions/1.1/base/shaped.pk4"), shaped);
    const std::string text = ReadFile(config);
    EXPECT_EQ(text.find("[Version 1.1]"), text.rfind("[Version 1.1]"));
    // In an existing section the new default= line goes to the end, while a new section has it
    // right after folder.
    EXPECT_NE(text.find("[Version 1.1]\nfolder=beta\nmanifestUrl=http://127.0.0.1:1/versions/1.1/manifest.iniz\n"
                        "manifestUrl_mirrors=${MIRROR}versions/1.1/manifest.iniz\ndepends=1.0\ndefault=\n"),
              std::string::npos)
        << text;
}

TEST_F(FerryPublish, RefusesWithoutWritingAnything) {
    RunCommand("mkdir -p " + ShellQuote(scratch / "elsewhere"));
    WriteMinizipArchive(scratch / "elsewhere/x.zip", {{"x", "x", 0}});
    struct Case {
        const char* what;
        std::string args;
        int status;
        std::string err;  // a line of standard error
    };
    // All cases share one fixture and the loop checks for leftovers after each, so a case that
    // wrote something would disturb those after it. Only the missing option value is a usage error
    // with status 2; the others reach the command's own checks and give 1.
    const Case cases[] = {
        {"new version without a folder", "", 1, "ERROR: Version 1.1 is new to " + config + ": give its --folder"},
        {"no configuration", "--config", 2, "ferry publish: option --config needs a value"},
        {"dependency missing", "--folder beta --depends 2.0", 1,
         config + " (as published): [Version 1.1] depends: no version 2.0 in the configuration"},
        {"root elsewhere", "--folder beta --root http://other/", 1,
         config + " (as published): [Version 1.0] manifestUrl: http://127.0.0.1:1/versions/1.0/manifest.iniz is "
                  "neither below the server root http://other/ nor a ${MIRROR} URL"},
        {"missing key", "--folder beta --key " + ShellQuote(scratch / "none.sec"), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome = Publish(c.args);
        EXPECT_EQ(outcome.status, c.status);
        // An empty expectation means that the wording is left open, as for the missing key; the
        // status and the untouched files are still checked.
        if (!c.err.empty()) {
            EXPECT_NE(outcome.err.find(c.err + "\n"), std::string::npos) << outcome.err;
        }
        EXPECT_EQ(ReadFile(config), CONFIG);
        // Publishing writes the manifest before it updates the configuration, so an unchanged
        // configuration alone would not prove that nothing was written.
        EXPECT_FALSE(std::filesystem::exists(www / "versions/1.1/manifest.iniz"));
    }

    // The directory lies in scratch while the configuration lies in www, so no URL below the
    // server root could be formed for it.
    Outcome outside =
        Ferry("publish " + ShellQuote(scratch / "elsewhere") + " --folder x --config " + ShellQuote(config));
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("is not below " + www.path()), std::string::npos) << outside.err;

    // Once signed, the configuration goes out only signed again.
    WriteFile(config + ".sig", "0000");
    // A .sig file beside the configuration is enough for the refusal, even with 0000 as its
    // content. Without a new signature the old one would no longer match the changed file.
    Outcome unsigned_ = Publish("--folder beta");
    EXPECT_EQ(unsigned_.status, 1);
    EXPECT_NE(unsigned_.err.find("ERROR: " + config + " is signed: give --key"), std::string::npos) << unsigned_.err;
    EXPECT_EQ(ReadFile(config), CONFIG);
    // With this signature gone, the next refusal can only come from the one beside the manifest.
    // The manifest itself does not exist at that point; its .sig file alone must be enough.
    RunCommand("rm " + ShellQuote(config + ".sig"));
    WriteFile(www / "versions/1.1/manifest.iniz.sig", "0000");
    unsigned_ = Publish("--folder beta");
    EXPECT_EQ(unsigned_.status, 1);
    EXPECT_NE(unsigned_.err.find("ERROR: " + (www / "versions/1.1/manifest.iniz") + " is signed: give --key"),
              std::string::npos)
        << unsigned_.err;
    EXPECT_EQ(ReadFile(config), CONFIG);
}

// The edits keep everything else of the file as it was.
TEST(ConfigText, EditsOnlyWhatTheyAreAbout) {
    // Input text, the release number to set, and the complete text expected afterwards, so that a
    // change anywhere else shows up.
    struct Case {
        const char* what;
        std::string text;
        uint64_t release;
        std::string expected;
    };
    // The cases differ in what already exists. An existing number is replaced below its own
    // comment; a missing one is added right after [Release]; a missing section goes below the
    // heading comments and before the first section. The second case also shows that a last line
    // without a line break gets one, and the empty file ends up with the section and a blank line.
    const Case cases[] = {
        {"number raised", "# top\n[Release]\n# why\nnumber=1\n\n[Mirror a]\n", 2,
         "# top\n[Release]\n# why\nnumber=2\n\n[Mirror a]\n"},
        {"section added below the heading comments", "# top\n\n[Mirror a]\nurl=x", 1,
         "# top\n\n[Release]\nnumber=1\n\n[Mirror a]\nurl=x\n"},
        {"section without number", "[Release]\n\n[Mirror a]\n", 3, "[Release]\nnumber=3\n\n[Mirror a]\n"},
        {"empty file", "", 1, "[Release]\nnumber=1\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigText text(c.text);
        text.SetReleaseNumber(c.release);
        EXPECT_EQ(text.Text(), c.expected);
        // Reads the number back through the same object, so the edit and the parser must agree on
        // where it stands.
        EXPECT_EQ(text.ReleaseNumber(), c.release);
    }
}

// A version's transfer-copy lines stand before the first section, in place of the version's old
// ones; other versions' lines stay.
TEST(ConfigText, TransferCopyLinesReplaceOnlyTheVersions) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The official URL and its mirror form, each of which becomes a line of its own in this order.
    const std::vector<std::string> urls = {"http://h/transfer/1.1/manifest.iniz",
                                           "${MIRROR}transfer/1.1/manifest.iniz"};
    // The block that must appear in each expected text, once and in one piece, even where an old
    // line was replaced.
    const std::string lines =
        "transferCopyUrl=1.1 http://h/transfer/1.1/manifest.iniz\n"
        "transferCopyUrl=1.1 ${MIRROR}transfer/1.1/manifest.iniz\n";
    // The third case has lines for 1.0 and for 1.1: the 1.0 line stays, the old 1.1 line goes, and
    // the new block takes its place ahead of the digest line. In the last case "1.10" begins with
    // "1.1" but is another version, so the name must be compared up to the space; a plain prefix
    // match would delete that line.
    const Case cases[] = {
        {"below the heading comments", "# top\n\n[Release]\nnumber=1\n", "# top\n" + lines + "\n[Release]\nnumber=1\n"},
        {"after the digest lines", "manifest=d 1 u\n\n[Release]\n", "manifest=d 1 u\n" + lines + "\n[Release]\n"},
        {"in place of the version's own, others kept",
         "transferCopyUrl=1.0 http://h/transfer/1.0/m.iniz\ntransferCopyUrl=1.1 http://old/m.iniz\nmanifest=d 1 "
         "u\n[Release]\n",
         "transferCopyUrl=1.0 http://h/transfer/1.0/m.iniz\n" + lines + "manifest=d 1 u\n[Release]\n"},
        {"a version whose name begins like it is another", "transferCopyUrl=1.10 http://h/x.iniz\n[Release]\n",
         "transferCopyUrl=1.10 http://h/x.iniz\n" + lines + "[Release]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigText text(c.text);
        // The version is passed separately from the URLs because it is the first word of each line
        // and decides which old lines are replaced.
        text.SetTransferCopyUrls("1.1", urls);
        EXPECT_EQ(text.Text(), c.expected);
    }
}

}  // namespace
