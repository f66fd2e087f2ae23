/*
 * Checks how installer configurations are loaded, validated and queried: small INI texts are built
 * in memory, parsed and fed to an InstallerConfig, whose answers or error messages are then
 * compared exactly. Sections go in through InitFromIni first, and the transfer copy lines standing
 * before them follow through ReadPreamble, which needs the versions and mirrors already loaded.
 * Mirror choice draws on a random generator shared by the process, so the fixture seeds it before
 * each of its tests. The server root URL is also process-wide state, and a test that changes it
 * has to put it back.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "state/InstallerConfig.h"
#include "state/ServerRoot.h"
#include "support/TestSupport.h"

using testing_support::CapturingLogger;
using testing_support::ErrorOf;

namespace {

const std::string ROOT = SERVER_ROOT_URL;
const std::string UNTRUSTED = "http://mirror.example.net/";

// One valid default version, to be combined with the section under test.
const std::string DEFAULT_VERSION = "[Version 1.0]\nfolder=release\ndefault=\nmanifestUrl=" + ROOT + "m/1.0.zip\n";

// Yields the sections alone; lines ahead of the first header do not show up in the result, which
// is why ReadPreamble is given the raw text instead.
Ferry::IniData Parse(const std::string& text) {
    return Ferry::ParseIniText(text.data(), text.size());
}

// An ErrorException from InitFromIni passes straight through, so tests that expect a rejection
// call InitFromIni themselves or wrap the call in ErrorOf.
InstallerConfig Load(const std::string& text) {
    InstallerConfig config;
    config.InitFromIni(Parse(text));
    return config;
}

// As the installer reads a configuration: the sections, then the lines before them.
InstallerConfig LoadWithPreamble(const std::string& text) {
    // The sections must come first: ReadPreamble refuses a copy for a version that is not loaded
    // and expands ${MIRROR} from the loaded mirrors.
    InstallerConfig config = Load(text);
    config.ReadPreamble(text);
    return config;
}

// GoogleTest builds a new fixture object for each test, so captured log lines do not carry over
// from one test to the next.
class InstallerConfigTest : public ::testing::Test {
protected:
    // The generator outlives a single test. Seeding it here makes the draws of a test independent
    // of which tests ran before it, so the statistical limits below give the same verdict on each
    // run.
    void SetUp() override { MirrorChoosingRandom().seed(20261221); }

    // How often each URL is chosen in `draws` calls.
    static std::map<std::string, int> CountChoices(const InstallerConfig& config, const std::string& version,
                                                   bool trustedOnly, int draws,
                                                   const std::string& preferredMirror = "") {
        // Only URLs that were really drawn get an entry, so comparing the whole map with an
        // expected one also proves that nothing else was chosen.
        std::map<std::string, int> counts;
        for (int i = 0; i < draws; i++) counts[config.ChooseManifestUrl(version, trustedOnly, preferredMirror)]++;
        return counts;
    }

    // It is never handed to the configuration, yet receives the lines that RemoveFailingUrl logs.
    // As a member it exists for the whole test body.
    CapturingLogger _log;
};

// One faulty text with the complete message it must produce. The table for the sections and the
// one for the preamble lines share this type; "what" only labels a failure.
struct RejectedCase {
    const char* what;
    std::string ini;
    std::string error;
};

// Many texts break more than one rule on purpose, so the table also fixes the order of the checks:
// unknown keys while a section is read, then a mirror's url before its weight, a version's folder
// before its URLs, the default before the URLs of versions, and URLs before dependencies.
// Reordering checks in the loader changes which message the user sees.
TEST_F(InstallerConfigTest, RejectsInvalidFilesWithTheFirstViolation) {
    // A complete mirror body, so that the cases using it fail through their header, a repetition
    // or an added key and not through a missing url or weight.
    const std::string mirror = "url=" + ROOT + "a/\nweight=1\n";
    // Some values are picked for their arithmetic. NaN compares false with everything, so a plain
    // "weight < 0" would let it through. 10^18 is the first release number refused.
    // 18446744073709551621 is 2^64 + 5 and would wrap round to an acceptable 5 if the digits were
    // summed in 64 bits without an overflow check.
    const std::vector<RejectedCase> cases = {
        {"header without space", "[Mirror]\n" + mirror, "No space in INI section header: \"Mirror\""},
        {"header beginning with space", "[ Mirror a]\n" + mirror, "No space in INI section header: \" Mirror a\""},
        {"mirror with empty name", "[Mirror ]\n" + mirror, "Mirror with empty name"},
        {"mirror twice", "[Mirror a]\n" + mirror + "[Mirror a]\n" + mirror, "Mirror a: described in INI twice"},
        {"unknown mirror key", "[Mirror a]\n" + mirror + "speed=3\n", "Mirror a: unexpected key \"speed\""},
        {"unknown key comes before missing url", "[Mirror a]\nspeed=3\n", "Mirror a: unexpected key \"speed\""},
        {"mirror without url", "[Mirror a]\nweight=1\n", "Mirror a: url not set or empty"},
        {"mirror with empty url", "[Mirror a]\nurl=\nweight=1\n", "Mirror a: url not set or empty"},
        {"url is checked before weight", "[Mirror a]\n", "Mirror a: url not set or empty"},
        {"mirror without weight", "[Mirror a]\nurl=" + ROOT + "\n", "Mirror a: weight < 0 or not set"},
        {"negative weight", "[Mirror a]\nurl=" + ROOT + "\nweight=-0.5\n", "Mirror a: weight < 0 or not set"},
        {"nan weight", "[Mirror a]\nurl=" + ROOT + "\nweight=nan\n", "Mirror a: weight < 0 or not set"},
        {"later weight overwrites", "[Mirror a]\nurl=" + ROOT + "\nweight=1\nweight=-1\n",
         "Mirror a: weight < 0 or not set"},
        {"weight not a number", "[Mirror a]\nurl=" + ROOT + "\nweight=heavy\n",
         "Mirror a: cannot parse weight \"heavy\""},
        {"weight out of range", "[Mirror a]\nurl=" + ROOT + "\nweight=1e999\n",
         "Mirror a: cannot parse weight \"1e999\""},
        {"unknown class", DEFAULT_VERSION + "[Mirrors a]\n", "Unknown INI section class \"Mirrors\""},
        {"version twice", DEFAULT_VERSION + DEFAULT_VERSION, "Version 1.0: described in INI twice"},
        {"folder twice", "[Version 1.0]\nfolder=a\nfolder=b\n", "Version 1.0: folder described twice"},
        {"two defaults", DEFAULT_VERSION + "[Version 2.0]\ndefault=\n", "Two versions marked as default"},
        {"key names are case-sensitive", "[Version 1.0]\nmanifestURL=" + ROOT + "\n",
         "Version 1.0: unexpected key \"manifestURL\""},
        {"suffix needs an underscore", "[Version 1.0]\nmanifestUrl2=" + ROOT + "\n",
         "Version 1.0: unexpected key \"manifestUrl2\""},
        {"dependency suffix needs an underscore", "[Version 1.0]\ndependsOn=x\n",
         "Version 1.0: unexpected key \"dependsOn\""},
        {"no folder", "[Version 1.0]\ndefault=\nmanifestUrl=" + ROOT + "\n", "Version 1.0: folder not specified"},
        {"empty folder", "[Version 1.0]\nfolder=\nmanifestUrl=" + ROOT + "\n", "Version 1.0: folder not specified"},
        {"folder of slashes", "[Version 1.0]\nfolder=/\nmanifestUrl=" + ROOT + "\n",
         "Version 1.0: folder not specified"},
        {"folder is checked before urls", "[Version 1.0]\n", "Version 1.0: folder not specified"},
        {"no manifest url", "[Version 1.0]\nfolder=a\ndefault=\n", "Version 1.0: no manifestUrl-s"},
        {"no default", "[Version 1.0]\nfolder=a\nmanifestUrl=" + ROOT + "\n", "No default version specified in INI"},
        {"no default is checked before urls", "[Version 1.0]\nfolder=a\nmanifestUrl=https://x/\n",
         "No default version specified in INI"},
        {"ftp manifest url", DEFAULT_VERSION + "manifestUrl_2=ftp://" + ROOT.substr(7) + "m.zip\n",
         "Version 1.0: manifest URL is not recognized as HTTP"},
        // As installers that predate transfer copies refuse it, so that none is published.
        {"transfer copy key in a version section", DEFAULT_VERSION + "transferCopyUrl=" + ROOT + "t.zip\n",
         "Version 1.0: unexpected key \"transferCopyUrl\""},
        {"mirror of another scheme",
         "[Mirror a]\nurl=ftp://x/\nweight=1\n" + DEFAULT_VERSION + "manifestUrl_m=${MIRROR}m.zip\n",
         "Version 1.0: manifest URL is not recognized as HTTP"},
        {"only untrusted urls", "[Version 1.0]\nfolder=a\ndefault=\nmanifestUrl=" + UNTRUSTED + "m.zip\n",
         "Version 1.0: has no manifest URL at trusted location"},
        {"only untrusted mirrors",
         "[Mirror a]\nurl=" + UNTRUSTED + "\nweight=1\n[Version 1.0]\nfolder=a\ndefault=\n" +
             "manifestUrl=${MIRROR}m.zip\n",
         "Version 1.0: has no manifest URL at trusted location"},
        {"placeholder without mirrors", "[Version 1.0]\nfolder=a\ndefault=\nmanifestUrl=${MIRROR}m.zip\n",
         "Version 1.0: has no manifest URL at trusted location"},
        {"versions are checked in name order",
         "[Version b]\nfolder=a\ndefault=\nmanifestUrl=https://x/\n[Version a]\nfolder=a\nmanifestUrl=" + UNTRUSTED +
             "\n",
         "Version a: has no manifest URL at trusted location"},
        {"missing dependency", DEFAULT_VERSION + "depends=0.9\n", "Version 1.0: depends on missing Version 0.9"},
        {"release twice", "[Release]\nnumber=1\n[Release]\nnumber=2\n" + DEFAULT_VERSION,
         "Release: described in INI twice"},
        {"release without number", "[Release]\n" + DEFAULT_VERSION, "Release: number not set"},
        {"release number twice", "[Release]\nnumber=1\nnumber=1\n" + DEFAULT_VERSION,
         "Release: number described twice"},
        {"release key unknown", "[Release]\nname=x\n" + DEFAULT_VERSION, "Release: unexpected key \"name\""},
        {"release number signed", "[Release]\nnumber=+3\n" + DEFAULT_VERSION,
         "Release: number \"+3\" is not a whole number below 10^18"},
        {"release number a fraction", "[Release]\nnumber=3.5\n" + DEFAULT_VERSION,
         "Release: number \"3.5\" is not a whole number below 10^18"},
        {"release number empty", "[Release]\nnumber=\n" + DEFAULT_VERSION,
         "Release: number \"\" is not a whole number below 10^18"},
        {"release number too large", "[Release]\nnumber=1000000000000000000\n" + DEFAULT_VERSION,
         "Release: number \"1000000000000000000\" is not a whole number below 10^18"},
        {"release number past 64 bits", "[Release]\nnumber=18446744073709551621\n" + DEFAULT_VERSION,
         "Release: number \"18446744073709551621\" is not a whole number below 10^18"},
        {"urls are checked before dependencies", DEFAULT_VERSION + "depends=0.9\nmanifestUrl_x=ftp://x/\n",
         "Version 1.0: manifest URL is not recognized as HTTP"},
        {"two-version cycle",
         "[Version B]\nfolder=a\ndepends=A\nmanifestUrl=" + ROOT + "\n[Version A]\nfolder=a\ndefault=\ndepends=B\n" +
             "manifestUrl=" + ROOT + "\n",
         "Version A: at dependency cycle"},
        {"self dependency", "[Version A]\nfolder=a\ndefault=\ndepends=A\nmanifestUrl=" + ROOT + "\n",
         "Version A: at dependency cycle"},
    };
    // A try block is used here instead of ErrorOf because the error code is checked along with the
    // text.
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own object, so a load that stopped halfway cannot influence the next
        // case.
        InstallerConfig config;
        try {
            config.InitFromIni(Parse(c.ini));
            // Records the failure without leaving the loop, so the remaining cases are still
            // tried.
            ADD_FAILURE() << "accepted";
        } catch (const Ferry::ErrorException& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.code, Ferry::lcFailure);
        }
    }
}

// Header and key details in one text: a header splits at its first space, so the second space of
// "[Version  spaced name]" belongs to the name. The presence of "default" and "hidden" counts and
// not their value, as "default=no" still marks the default and "hidden=0" still hides. What
// follows "depends_" is a free suffix.
TEST_F(InstallerConfigTest, ReadsHeadersAndKeysAsTheyStand) {
    InstallerConfig config =
        Load("[Mirror m1]\nurl=" + ROOT + "one/\nweight=5\nurl=" + ROOT + "m1/\nweight=1\n" +
             "[Mirror secret]\nurl=" + ROOT + "s/\nweight=2\nhidden=0\n" +
             "[Version  spaced name]\nfolder=a//b/\ndefault=no\nmanifestUrl=" + ROOT + "x.zip\n" +
             "manifestUrl_2=${MIRROR}y.zip\ndepends_base=base\n" +
             "[Version base]\nfolder=old\nmanifestUrl=" + UNTRUSTED + "b.zip\nmanifestUrl_t=" + ROOT + "b.zip\n");

    EXPECT_EQ(config.GetAllVersions(), (std::vector<std::string>{" spaced name", "base"}));
    EXPECT_EQ(config.GetDefaultVersion(), " spaced name");
    // The folder "a//b/" splits at slashes and the empty parts are dropped, which leaves "a" and
    // "b".
    EXPECT_EQ(config.GetFolderPath(" spaced name"), (std::vector<std::string>{"a", "b"}));
    // The version itself comes first in its own list, followed by what it depends on.
    EXPECT_EQ(config.GetProvidedVersions(" spaced name"), (std::vector<std::string>{" spaced name", "base"}));
    // A hidden mirror is not offered but still serves downloads; the later url line wins.
    EXPECT_EQ(config.GetAllMirrors(), (std::vector<std::string>{"m1"}));
    // Two manifest lines give three URLs: the literal one stays single with an empty mirror name,
    // while the ${MIRROR} line becomes one URL for each of the two mirrors, the hidden one
    // included.
    std::vector<InstallerConfig::ProcessedUrl> urls = config.GetManifestUrls(" spaced name");
    // An assertion that ends the test, since the indexing below would run past the end of a
    // shorter list.
    ASSERT_EQ(urls.size(), 3u);
    EXPECT_EQ(urls[0].url, ROOT + "x.zip");
    EXPECT_EQ(urls[0].mirror, "");
    EXPECT_EQ(urls[1].url, ROOT + "m1/y.zip");
    EXPECT_EQ(urls[1].mirror, "m1");
    EXPECT_EQ(urls[2].url, ROOT + "s/y.zip");
    EXPECT_EQ(urls[2].mirror, "secret");
    // This field is the URL's own weight and stays 1 even for "secret", whose mirror weight is 2.
    // The mirror's weight only enters through GetUrlWeight.
    for (const auto& url : urls) EXPECT_EQ(url.weight, 1.0);
}

// A dependency reached by several paths is listed once, at its first visit. From A the walk goes
// to B and on to D, then to C and E, where D is already known, which gives A, B, D, C, E.
TEST_F(InstallerConfigTest, ProvidedVersionsFollowDepthFirstPreOrder) {
    std::string ini;
    const std::map<std::string, std::vector<std::string>> depends = {
        {"A", {"B", "C", "E"}}, {"B", {"D"}}, {"C", {"D"}}, {"D", {}}, {"E", {"D"}}};
    for (const auto& [name, list] : depends) {
        ini += "[Version " + name + "]\nfolder=f\nmanifestUrl=" + ROOT + name + ".zip\n";
        // The index makes the keys distinct and keeps them in list order, which the expected
        // visiting order relies on.
        for (size_t i = 0; i < list.size(); i++) ini += "depends_" + std::to_string(i) + "=" + list[i] + "\n";
        // A configuration needs exactly one default; which version carries it does not matter to
        // this test.
        if (name == "D")
            ini += "default=\n";
    }
    InstallerConfig config = Load(ini);
    EXPECT_EQ(config.GetProvidedVersions("A"), (std::vector<std::string>{"A", "B", "D", "C", "E"}));
    EXPECT_EQ(config.GetProvidedVersions("C"), (std::vector<std::string>{"C", "D"}));
    EXPECT_EQ(config.GetProvidedVersions("D"), (std::vector<std::string>{"D"}));
}

// A configuration whose versions form one long chain: each version and dependency is walked
// once (it took minutes when every version listed its closure anew), and no recursion runs out
// of stack. The cycle closing the chain is found from its far end.
TEST_F(InstallerConfigTest, LongDependencyChainLoadsAndACycleInItIsFound) {
    // Long enough that a recursive walk or a repeated listing of closures would be noticed, as the
    // last version lies 3999 steps from the first.
    const int VERSIONS = 4000;
    // Builds v0 depending on v1 and so on. When closed, the last version also gets a dependency,
    // and (3999 + 1) % 4000 = 0 leads it back to v0.
    auto chain = [&](bool closed) {
        std::string ini;
        for (int i = 0; i < VERSIONS; i++) {
            ini += "[Version v" + std::to_string(i) + "]\nfolder=f\nmanifestUrl=" + ROOT + std::to_string(i) + ".zip\n";
            if (i + 1 < VERSIONS || closed)
                ini += "depends=v" + std::to_string((i + 1) % VERSIONS) + "\n";
            if (i == 0)
                ini += "default=\n";
        }
        return ini;
    };
    InstallerConfig config = Load(chain(false));
    std::vector<std::string> provided = config.GetProvidedVersions("v0");
    ASSERT_EQ(provided.size(), size_t(VERSIONS));
    EXPECT_EQ(provided.front(), "v0");
    EXPECT_EQ(provided.back(), "v" + std::to_string(VERSIONS - 1));
    // Asking near the end of the chain shows that a version lists what it depends on, and none of
    // the 3998 versions that lead to it.
    EXPECT_EQ(config.GetProvidedVersions("v3998"), (std::vector<std::string>{"v3998", "v3999"}));
    InstallerConfig cyclic;
    // The walk starts at v0 and meets it again through v3999, so the message names v0.
    EXPECT_EQ(ErrorOf([&] { cyclic.InitFromIni(Parse(chain(true))); }), "Version v0: at dependency cycle");
}

TEST_F(InstallerConfigTest, LoadingReplacesThePreviousConfiguration) {
    InstallerConfig config = Load("[Mirror m]\nurl=" + ROOT + "\nweight=1\n" + DEFAULT_VERSION);
    // The second text has no mirror and another version name, so anything kept from the first load
    // would show in the lists below.
    config.InitFromIni(Parse("[Version 2.0]\nfolder=r\ndefault=\nmanifestUrl=" + ROOT + "2.zip\n"));
    EXPECT_EQ(config.GetAllVersions(), (std::vector<std::string>{"2.0"}));
    EXPECT_TRUE(config.GetAllMirrors().empty());
    EXPECT_EQ(config.GetDefaultVersion(), "2.0");
}

TEST_F(InstallerConfigTest, LookupsOfWhatIsNotThereFail) {
    // A configuration that was never loaded reports that the file was not read, which differs from
    // the message for a loaded file without a default.
    InstallerConfig config;
    const std::string notRead = "Cannot return default version: glr_installer.ini was not read";
    EXPECT_EQ(ErrorOf([&] { config.GetDefaultVersion(); }), notRead);
    config = Load(DEFAULT_VERSION);
    EXPECT_EQ(ErrorOf([&] { config.GetFolderPath("9.9"); }), "Unknown version 9.9");
    EXPECT_EQ(ErrorOf([&] { config.GetProvidedVersions("9.9"); }), "Unknown version 9.9");
    EXPECT_EQ(ErrorOf([&] { config.ChooseManifestUrl("9.9", false, ""); }), "Unknown version 9.9");
    // Only http:// counts as a custom manifest URL.
    EXPECT_EQ(ErrorOf([&] { config.ChooseManifestUrl("ftp://x/m.zip", false, ""); }), "Unknown version ftp://x/m.zip");
    // Clearing must lead back to the state of a new object, so the same message as at the start is
    // expected again.
    config.Clear();
    EXPECT_TRUE(config.GetAllVersions().empty());
    EXPECT_EQ(ErrorOf([&] { config.GetDefaultVersion(); }), notRead);
}

TEST_F(InstallerConfigTest, TrustIsAByteWisePrefixOfTheServerRoot) {
    const std::string host = ROOT.substr(7, ROOT.size() - 8);
    // The slash that ends the root is part of the comparison. It is what keeps out a longer host
    // name or an added port, because there a dot or a colon follows the host. The root's host
    // inside another server's path does not count either, as the match must begin at the first
    // character.
    const std::vector<std::pair<std::string, bool>> cases = {
        {ROOT, true},
        {ROOT + "ferry/m.zip", true},
        {"https://" + host + "/m.zip", false},
        {"http://" + host + ".evil.example/m.zip", false},
        {"http://" + host + ":8080/m.zip", false},
        {"HTTP://" + host + "/m.zip", false},
        {"http://www." + host + "/m.zip", false},
        {UNTRUSTED + host + "/", false},
        {"", false},
    };
    for (const auto& [url, trusted] : cases) EXPECT_EQ(InstallerConfig::IsUrlTrusted(url), trusted) << url;
}

TEST_F(InstallerConfigTest, HttpsRootIsTrustedOnlyByteForByte) {
    const std::string root = "https://updates.example.org/";
    // Copied into a string before the root is replaced, so that the old value can be restored at
    // the end.
    const std::string previous = ServerRootUrl();
    SetServerRootUrl(root);
    const std::vector<std::pair<std::string, bool>> cases = {
        {root, true},
        {root + "versions/1.1/manifest.iniz", true},
        {"http://updates.example.org/versions/1.1/manifest.iniz", false},  // the same host in the clear
        {"HTTPS://updates.example.org/m.zip", false},
        {"https://updates.example.org.evil.example/m.zip", false},
        {"https://updates.example.org:8443/m.zip", false},
        {"https://updates.example.or/m.zip", false},
    };
    for (const auto& [url, trusted] : cases) EXPECT_EQ(InstallerConfig::IsUrlTrusted(url), trusted) << url;
    // Later tests in the same process read this root as well. The checks above are EXPECT and not
    // ASSERT, so a failed one still lets this line run.
    SetServerRootUrl(previous);
}

// Stands outside the fixture because it needs neither the logger nor the seeded generator.
TEST(ServerRoot, SchemeHostAndTrailingSlashAreRequired) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://host/", true},
        {"https://host/", true},
        {"https://127.0.0.1:8443/", true},
        {"https://host/glr/", true},
        {"https://host", false},
        {"http://host", false},
        {"https:///", false},
        {"http:///", false},
        {"https://", false},
        {"httpss://host/", false},
        {"ftp://host/", false},
        {"HTTPS://host/", false},
        {"https:/host/", false},
        {"", false},
    };
    for (const auto& [url, wellFormed] : cases) {
        EXPECT_EQ(IsServerRootWellFormed(url.c_str()), wellFormed) << url;
        if (!wellFormed) {
            // The setter must refuse the same URLs as the check does. Well-formed ones are
            // deliberately not set here, so the root of the process stays as it was.
            EXPECT_THROW(SetServerRootUrl(url), std::invalid_argument) << url;
        }
    }
    // Proves that the check can run at compile time, so a built-in root can be tested while
    // building. Dropping constexpr from it would break this line.
    static_assert(IsServerRootWellFormed("https://host/") && !IsServerRootWellFormed("https://host"));
}

// Weights 1 and 3 give the mirrors shares of 1/4 and 3/4.
const std::string TWO_MIRRORS =
    "[Mirror m1]\nurl=" + ROOT + "m1/\nweight=1\n[Mirror m2]\nurl=" + ROOT + "m2/\nweight=3\n";

TEST_F(InstallerConfigTest, MirrorUrlsAreChosenByWeight) {
    InstallerConfig config = Load(TWO_MIRRORS + "[Version v]\nfolder=f\ndefault=\nmanifestUrl=${MIRROR}v.zip\n");
    // The standard deviation is sqrt(20000 * 3/4 * 1/4), about 61, which yields the tolerance used
    // below.
    const int draws = 20000;
    std::map<std::string, int> counts = CountChoices(config, "v", false, draws);
    // p = 3/4; five standard deviations are about 306 draws.
    EXPECT_NEAR(counts[ROOT + "m2/v.zip"], draws * 0.75, 306);
    // Both counts together must make up all draws, so no third URL was returned.
    EXPECT_EQ(counts[ROOT + "m1/v.zip"] + counts[ROOT + "m2/v.zip"], draws);
}

TEST_F(InstallerConfigTest, PreferredMirrorOutweighsEverythingElse) {
    InstallerConfig config = Load(TWO_MIRRORS + "[Version v]\nfolder=f\ndefault=\nmanifestUrl=${MIRROR}v.zip\n" +
                                  "manifestUrl_full=" + ROOT + "full/v.zip\n");
    // The URLs follow the manifest lines, with mirrors expanded in place: m1, m2, then the full
    // URL.
    std::vector<InstallerConfig::ProcessedUrl> urls = config.GetManifestUrls("v");
    ASSERT_EQ(urls.size(), 3u);

    // With no mirror preferred, the URL written out in full carries the factor.
    EXPECT_EQ(config.GetUrlWeight(urls[0], ""), 1.0);
    // The mirror's weight of 3 times the URL's own weight of 1.
    EXPECT_EQ(config.GetUrlWeight(urls[1], ""), 3.0);
    // The full URL has an empty mirror name, which equals the empty preference, so it gets the
    // factor of 1e9.
    EXPECT_EQ(config.GetUrlWeight(urls[2], ""), 1e9);
    // The mirrors weigh 1 + 3 = 4 against 1e9, so about 0.00004 other choices are expected in
    // 10000 draws; one is tolerated.
    EXPECT_GE(CountChoices(config, "v", false, 10000)[ROOT + "full/v.zip"], 9999);

    EXPECT_EQ(config.GetUrlWeight(urls[0], "m1"), 1e9);
    EXPECT_EQ(config.GetUrlWeight(urls[1], "m1"), 3.0);
    // Once a mirror is named, the full URL no longer matches the preference and falls back to its
    // plain weight.
    EXPECT_EQ(config.GetUrlWeight(urls[2], "m1"), 1.0);
    EXPECT_GE(CountChoices(config, "v", false, 10000, "m1")[ROOT + "m1/v.zip"], 9999);
}

TEST_F(InstallerConfigTest, TrustedOnlyChoicesNeverLeaveTheServer) {
    InstallerConfig config = Load("[Mirror far]\nurl=" + UNTRUSTED + "\nweight=1\n[Mirror home]\nurl=" + ROOT +
                                  "\nweight=1\n" + "[Version v]\nfolder=f\ndefault=\nmanifestUrl=${MIRROR}v.zip\n");
    // The two mirrors weigh the same, so without the filter about half of these draws would go to
    // the other server.
    std::map<std::string, int> trusted = CountChoices(config, "v", true, 2000);
    EXPECT_EQ(trusted, (std::map<std::string, int>{{ROOT + "v.zip", 2000}}));
    std::map<std::string, int> any = CountChoices(config, "v", false, 2000);
    // The standard deviation is sqrt(2000 * 1/2 * 1/2), about 22.4, rounded up to 23; five of them
    // allow 115 draws either way.
    EXPECT_NEAR(any[UNTRUSTED + "v.zip"], 1000, 5 * 23);
}

// A weight of 0 is valid, but a total of 0 leaves nothing to draw in proportion to. The choice
// must then still return a URL, and the same one each time.
TEST_F(InstallerConfigTest, ZeroWeightsFallBackToTheFirstCandidate) {
    InstallerConfig config = Load("[Mirror a]\nurl=" + ROOT + "a/\nweight=0\n[Mirror b]\nurl=" + ROOT +
                                  "b/\nweight=0\n" + "[Version v]\nfolder=f\ndefault=\nmanifestUrl=${MIRROR}v.zip\n");
    EXPECT_EQ(CountChoices(config, "v", false, 100), (std::map<std::string, int>{{ROOT + "a/v.zip", 100}}));
}

TEST_F(InstallerConfigTest, CustomManifestUrlIsItsOwnCandidate) {
    InstallerConfig empty;
    EXPECT_EQ(empty.ChooseManifestUrl(UNTRUSTED + "custom.zip", true, ""), UNTRUSTED + "custom.zip");
}

TEST_F(InstallerConfigTest, FailingUrlIsRemovedFromEveryVersionOnce) {
    const std::string shared = ROOT + "shared.zip";
    InstallerConfig config =
        Load("[Version a]\nfolder=f\ndefault=\nmanifestUrl=" + shared + "\nmanifestUrl_2=" + ROOT +
             "a.zip\n[Version b]\nfolder=f\nmanifestUrl=" + UNTRUSTED + "b.zip\nmanifestUrl_2=" + shared + "\n");
    // One call covers all versions that list the URL and logs one warning for each of them.
    config.RemoveFailingUrl(shared);
    ASSERT_EQ(_log.lines.size(), 2u);
    EXPECT_EQ(_log.lines[0].severity, Ferry::sevWarning);
    EXPECT_EQ(_log.lines[0].text, "Removed manifest URL " + shared + " from version a");
    EXPECT_EQ(_log.lines[1].text, "Removed manifest URL " + shared + " from version b");
    EXPECT_EQ(config.ChooseManifestUrl("a", false, ""), ROOT + "a.zip");
    EXPECT_EQ(config.ChooseManifestUrl("b", false, ""), UNTRUSTED + "b.zip");

    // Nothing matches any more, and a removal that finds nothing is an error, so a caller cannot
    // report the same URL twice unnoticed.
    EXPECT_EQ(ErrorOf([&] { config.RemoveFailingUrl(shared); }), "Cannot handle nonworking URL " + shared);
    // Loading demands a trusted URL for each version, but removal may take the last one away.
    // Version b now has only an untrusted URL left, which trustedOnly filters out.
    EXPECT_EQ(ErrorOf([&] { config.ChooseManifestUrl("b", true, ""); }),
              "No candidates to choose url from (version b)");
    config.RemoveFailingUrl(UNTRUSTED + "b.zip");
    EXPECT_EQ(ErrorOf([&] { config.ChooseManifestUrl("b", false, ""); }),
              "No candidates to choose url from (version b)");
}

// A transfer copy is optional and may lie on mirrors only; its URLs never stand for the version's
// own manifest, and a failing one leaves like a manifest URL.
TEST_F(InstallerConfigTest, TransferCopyUrlsAreOptionalSourcesOfTheirOwn) {
    const std::string official = ROOT + "transfer/1.0/manifest.iniz";
    // Copy lines stand before the first section header. The second one uses ${MIRROR} ahead of the
    // mirror's own section, which works because the sections are loaded first.
    InstallerConfig config = LoadWithPreamble(
        "transferCopyUrl=1.0 " + official + "\ntransferCopyUrl=1.0 ${MIRROR}transfer/1.0/manifest.iniz\n" +
        "transferCopyUrl=2.0 beta " + UNTRUSTED + "t/2.0.iniz\n" + "[Mirror a]\nurl=" + UNTRUSTED + "\nweight=1\n" +
        DEFAULT_VERSION + "[Version 2.0 beta]\nfolder=release\nmanifestUrl=" + ROOT + "m/2.0.zip\n" +
        "[Version 3.0]\nfolder=release\nmanifestUrl=" + ROOT + "m/3.0.zip\n");
    const std::vector<InstallerConfig::ProcessedUrl> urls = config.GetTransferCopyUrls("1.0");
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0].url, official);
    EXPECT_EQ(urls[1].url, UNTRUSTED + "transfer/1.0/manifest.iniz");
    EXPECT_EQ(urls[1].mirror, "a");
    // A version name may hold spaces; the URL is what follows the last one.
    EXPECT_EQ(config.ChooseTransferCopyUrl("2.0 beta", ""), UNTRUSTED + "t/2.0.iniz");
    // Having no copy is normal and gives an empty string, whereas a version without manifest
    // candidates makes ChooseManifestUrl throw.
    EXPECT_EQ(config.ChooseTransferCopyUrl("3.0", ""), "");
    EXPECT_TRUE(config.GetTransferCopyUrls("3.0").empty());
    // The choice is random, so it is repeated: a copy URL mixed in among the manifest URLs could
    // escape a single draw.
    for (int i = 0; i < 50; i++) EXPECT_EQ(config.ChooseManifestUrl("1.0", false, ""), ROOT + "m/1.0.zip");
    // The preference factor applies to copies too, so mirror "a" outweighs the official URL by 1e9
    // to 1.
    EXPECT_EQ(config.ChooseTransferCopyUrl("1.0", "a"), UNTRUSTED + "transfer/1.0/manifest.iniz");

    // A copy dropped whole takes none of the version's own manifest URLs with it.
    EXPECT_EQ(config.TransferCopyVersionOf(UNTRUSTED + "t/2.0.iniz"), "2.0 beta");
    // A manifest URL belongs to no copy, and the empty result lets a caller tell the two kinds
    // apart.
    EXPECT_EQ(config.TransferCopyVersionOf(ROOT + "m/2.0.zip"), "");
    config.DropTransferCopy("2.0 beta");
    EXPECT_EQ(config.ChooseTransferCopyUrl("2.0 beta", ""), "");
    EXPECT_EQ(config.ChooseManifestUrl("2.0 beta", true, ""), ROOT + "m/2.0.zip");

    config.RemoveFailingUrl(official);
    EXPECT_EQ(_log.lines.back().text, "Removed transfer copy URL " + official + " from version 1.0");
    // Removes the last copy of version 1.0. That is no error, and its manifest URL has to remain
    // available.
    config.RemoveFailingUrl(UNTRUSTED + "transfer/1.0/manifest.iniz");
    EXPECT_EQ(config.ChooseTransferCopyUrl("1.0", ""), "");
    EXPECT_EQ(config.ChooseManifestUrl("1.0", true, ""), ROOT + "m/1.0.zip");
}

// What an installer in the field does with a configuration that announces transfer copies: it
// reads the sections alone, accepts them and sees no copy.
TEST_F(InstallerConfigTest, ReadersOfTheSectionsAloneSkipTheTransferCopyLines) {
    const std::string sections = "[Mirror a]\nurl=" + UNTRUSTED + "\nweight=1\n" + DEFAULT_VERSION;
    const std::string text = "# transfer copies\ntransferCopyUrl=1.0 " + ROOT +
                             "transfer/1.0/manifest.iniz\ntransferCopyUrl=1.0 ${MIRROR}transfer/1.0/manifest.iniz\n\n" +
                             sections;
    // The comment, the copy lines and the blank line before the first header leave no trace in the
    // parsed data.
    EXPECT_EQ(Parse(text), Parse(sections));
    InstallerConfig old = Load(text);
    EXPECT_EQ(old.GetAllVersions(), std::vector<std::string>{"1.0"});
    EXPECT_TRUE(old.GetTransferCopyUrls("1.0").empty());
    EXPECT_EQ(old.ChooseTransferCopyUrl("1.0", ""), "");

    EXPECT_EQ(LoadWithPreamble(text).GetTransferCopyUrls("1.0").size(), 2u);
    // Read again, the lines are not counted twice.
    old.ReadPreamble(text);
    old.ReadPreamble(text);
    EXPECT_EQ(old.GetTransferCopyUrls("1.0").size(), 2u);
}

// The version must match by case, and the line must split into a name and a URL. In the "no URL"
// case the message quotes "1.0" without its trailing space, so the value was trimmed and no space
// was left to split at.
TEST_F(InstallerConfigTest, TransferCopyLinesThatDoNotHoldAreRefusedNamingThem) {
    const std::vector<RejectedCase> cases = {
        {"ftp URL", "transferCopyUrl=1.0 ftp://" + ROOT.substr(7) + "t.iniz\n" + DEFAULT_VERSION,
         "Version 1.0: transfer copy URL is not recognized as HTTP"},
        {"mirror of another scheme",
         "transferCopyUrl=1.0 ${MIRROR}t.iniz\n[Mirror a]\nurl=ftp://x/\nweight=1\n" + DEFAULT_VERSION,
         "Version 1.0: transfer copy URL is not recognized as HTTP"},
        {"version not defined", "transferCopyUrl=2.0 " + ROOT + "t.iniz\n" + DEFAULT_VERSION,
         "Transfer copy " + ROOT + "t.iniz: no version 2.0 in the configuration"},
        {"version names are case-sensitive",
         "transferCopyUrl=v1 " + ROOT + "t.iniz\n" + "[Version V1]\nfolder=a\ndefault=\nmanifestUrl=" + ROOT +
             "m.zip\n",
         "Transfer copy " + ROOT + "t.iniz: no version v1 in the configuration"},
        {"no version", "transferCopyUrl=" + ROOT + "t.iniz\n" + DEFAULT_VERSION,
         "Transfer copy line: expected \"VERSION URL\", got \"" + ROOT + "t.iniz\""},
        {"no URL", "transferCopyUrl=1.0 \n" + DEFAULT_VERSION,
         "Transfer copy line: expected \"VERSION URL\", got \"1.0\""},
    };
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays outside the try block: the sections of each case are valid, and an error from them
        // must not pass for one from the preamble.
        InstallerConfig config = Load(c.ini);
        try {
            config.ReadPreamble(c.ini);
            ADD_FAILURE() << "accepted";
        } catch (const Ferry::ErrorException& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(e.code, Ferry::lcFailure);
        }
    }
}

}  // namespace

// Zero stands for a file without a release section. The section may come before or after the
// versions.
TEST_F(InstallerConfigTest, ReleaseNumberIsOptional) {
    EXPECT_EQ(Load(DEFAULT_VERSION).GetReleaseNumber(), 0u);
    EXPECT_EQ(Load("[Release]\nnumber=42\n" + DEFAULT_VERSION).GetReleaseNumber(), 42u);
    // Leading zeros are accepted and the digits are read as decimal.
    EXPECT_EQ(Load(DEFAULT_VERSION + "[Release]\nnumber=007\n").GetReleaseNumber(), 7u);
    // 10^18 - 1 is the largest number accepted, one below the first value refused in the table of
    // invalid files.
    EXPECT_EQ(Load("[Release]\nnumber=999999999999999999\n" + DEFAULT_VERSION).GetReleaseNumber(), 999999999999999999u);
    // The static reader needs the release section alone; InitFromIni would refuse this text
    // because it has no default version.
    EXPECT_EQ(InstallerConfig::ReadReleaseNumber(Parse("[Release]\nnumber=9\n")), 9u);
}
