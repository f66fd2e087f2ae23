// A source whose answers fail at the HTTP level is dropped for the run, like a mirror whose bytes
// are wrong: the files come from the next source that has them, what was verified stays kept,
// and only when no source is left does the download fail, naming each source and why.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ferry/http/DownloadTestHelpers.h"
#include "ferry/http/SlowRequestPolicy.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/RetryPolicy.h"
#include "ferry/update/RunUpdate.h"
#include "ferry/update/UpdateProcess.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;

namespace {

GameFile F(const std::string& name, const std::string& contents) {
    GameFile file;
    file.name = name;
    file.contents = contents;
    file.level = 9;
    file.dosDate = 0x5A210000u;
    return file;
}

// Two archives, so that one can fail while the other is served; each big enough that a trickle
// takes seconds.
const GameVersion GAME = {{"x.pk4", {F("x1", std::string(3000, 'x') + "one"), F("x2", "second x file")}},
                          {"y.pk4", {F("y1", download_testing::PatternBytes(30000))}}};

// The same version published by a fault server (the "bad" mirror, in the row's mode) and by a
// sound nginx ("good"), over one directory.
class FailoverRig {
public:
    FailoverRig() : nginx(served.path()), faults(served.path()) {
        WriteGame(GAME, served / "v2");
        for (const GameZip& zip : GAME) target.AppendLocalZip(served / ("v2/" + zip.rel), served / "v2", "");
    }

    // The version as the mirror at `root` ("http://host/base/") describes it.
    Manifest Published(const std::string& sourceRoot) const {
        Manifest manifest = target;
        manifest.ReRoot(sourceRoot.substr(0, sourceRoot.size() - 1));
        return manifest;
    }
    std::string BadRoot(const std::string& mode) const { return faults.Url(mode, "v2/"); }
    std::string GoodRoot() const { return nginx.Url("v2/"); }

    // Plans every file from the first source that has it and downloads; the error or "<no error>".
    std::string Download(const Manifest& provided) {
        process.Init(target, provided, root.path());
        EXPECT_TRUE(process.DevelopPlan(UpdateType::SameContents));
        return ErrorOf([&] { process.DownloadRemoteFiles(nullptr, nullptr, "test", false); });
    }

    ScopedTempDir served, root;
    NginxServer nginx;
    FaultServer faults;
    Manifest target;
    UpdateProcess process;
};

struct FailoverCase {
    const char* mode;
    const char* reason;  // how the bad mirror's failure begins, after "Source ROOT failed: "
};

// The trickle sends 4 kB/s, above the low-speed limit; the budget is 1 s plus 100 kB/s.
const std::vector<FailoverCase> CASES = {
    {"status404", "Not found result for URL "},
    {"reset", "Unexpected CURL error "},
    {"truncate", "Missing "},
    {"trickle-4000", "Gave up a request for URL "},
    // Promises the bytes and sends none: given up like the trickle, long before the low-speed time-outs.
    {"stall", "Gave up a request for URL "},
};

// Retries without their pauses of seconds.
class QuickRetries {
public:
    QuickRetries() : _saved(DefaultRetryPolicy()) {
        RetryPolicy policy;
        policy.pauseSeconds = {0.01, 0.01, 0.01};
        SetDefaultRetryPolicy(policy);
    }
    ~QuickRetries() { SetDefaultRetryPolicy(_saved); }

private:
    RetryPolicy _saved;
};

class QuickGiveUp {
public:
    QuickGiveUp() : _saved(DefaultSlowRequestPolicy()) {
        SlowRequestPolicy policy;
        policy.allowanceSeconds = 1.0;
        policy.leastBytesPerSecond = 100000.0;
        SetDefaultSlowRequestPolicy(policy);
    }
    ~QuickGiveUp() { SetDefaultSlowRequestPolicy(_saved); }

private:
    SlowRequestPolicy _saved;
};

TEST(SourceFailover, FailingMirrorIsDroppedForTheNextSource) {
    QuickGiveUp quick;
    QuickRetries retries;
    for (const FailoverCase& c : CASES) {
        SCOPED_TRACE(c.mode);
        {
            FailoverRig rig;
            CapturingLogger quiet;
            const std::string bad = rig.BadRoot(c.mode);
            const std::string error = rig.Download(rig.Published(bad));
            const std::string expected = "Source " + bad + " failed: " + c.reason;
            EXPECT_EQ(error.compare(0, expected.size(), expected), 0) << error;
            EXPECT_EQ(rig.process.RejectedSources(), std::vector<std::string>{bad});
            // Nothing but verified downloads, kept for the next run.
            for (const std::string& file : ListFilesBelow(rig.root.path()))
                EXPECT_EQ(file.rfind(".ferry/downloads/", 0), 0u) << file;
        }
        {
            FailoverRig rig;
            CapturingLogger capture;
            const std::string bad = rig.BadRoot(c.mode);
            Manifest provided = rig.Published(bad);
            provided.AppendManifest(rig.Published(rig.GoodRoot()));
            EXPECT_EQ(rig.Download(provided), "<no error>");
            EXPECT_EQ(rig.process.RejectedSources(), std::vector<std::string>{bad});
            ASSERT_EQ(rig.process.SourceFailures().size(), 1u);
            EXPECT_EQ(rig.process.SourceFailures()[0].rfind("Source " + bad + " failed: " + c.reason, 0), 0u)
                << rig.process.SourceFailures()[0];
            EXPECT_TRUE(capture.Contains(rig.process.SourceFailures()[0] + "; taking its files from other sources"));
            // Warned about, never logged as an error: the run went on.
            for (const CapturingLogger::Line& line : capture.lines) EXPECT_NE(line.severity, sevError) << line.text;
            for (int m = 0; m < rig.process.MatchCount(); m++)
                EXPECT_EQ(rig.process.GetMatch(m).provided->location, FileLocation::Local);
        }
    }
}

// The bad mirror fails only for y.pk4: x.pk4, verified from it, is kept and not asked of the
// good mirror again.
TEST(SourceFailover, WhatWasVerifiedIsNotFetchedAgain) {
    FailoverRig rig;
    CapturingLogger quiet;
    const std::string bad = rig.BadRoot("status404@y.pk4");
    Manifest provided = rig.Published(bad);
    provided.AppendManifest(rig.Published(rig.GoodRoot()));
    EXPECT_EQ(rig.Download(provided), "<no error>");
    for (const HttpRequestRecord& request : rig.nginx.Requests(1)) EXPECT_EQ(request.path, "/v2/y.pk4");
    EXPECT_EQ(ListFilesBelow(rig.root.path()),
              (std::vector<std::string>{".ferry/downloads/0_x.pk4.kept", ".ferry/downloads/0_y.pk4.kept"}));
}

// A failure that may pass by itself is asked again of the same source, for what is missing only
// (x.pk4 arrived and is not asked again), three times at most, with one warning for the source;
// then the source is given up for the next one. Other failures are not asked again.
TEST(SourceFailover, TransientFailuresAreAskedAgainOfTheSameSourceThreeTimesAtMost) {
    QuickRetries retries;
    const struct {
        const char* mode;
        size_t badRequestsOfY;  // the bad source's requests for y.pk4
        bool givenUp;           // and y.pk4 taken from the good source
    } cases[] = {
        {"reset-1@y.pk4", 2, false},     {"status502-1@y.pk4", 2, false}, {"status500-2@y.pk4", 3, false},
        {"status408-1@y.pk4", 2, false}, {"status429-1@y.pk4", 2, false}, {"status500@y.pk4", 4, true},
        {"reset@y.pk4", 4, true},        {"status404@y.pk4", 1, true},    {"status403@y.pk4", 1, true},
        {"truncate@y.pk4", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FailoverRig rig;
        CapturingLogger capture;
        const std::string bad = rig.BadRoot(c.mode);
        Manifest provided = rig.Published(bad);
        provided.AppendManifest(rig.Published(rig.GoodRoot()));
        EXPECT_EQ(rig.Download(provided), "<no error>");
        size_t x = 0, y = 0;
        for (const HttpRequestRecord& request : rig.faults.Requests()) {
            x += request.path.find("/x.pk4") != std::string::npos ? 1 : 0;
            y += request.path.find("/y.pk4") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(x, 1u);
        EXPECT_EQ(y, c.badRequestsOfY);
        const bool retried = c.badRequestsOfY > 1;
        size_t warnings = 0;
        for (const CapturingLogger::Line& line : capture.lines)
            warnings += line.text.find("; asking it again for what is missing, at most 3 times") != std::string::npos;
        EXPECT_EQ(warnings, retried ? 1u : 0u);
        EXPECT_EQ(rig.process.RejectedSources(),
                  c.givenUp ? std::vector<std::string>{bad} : std::vector<std::string>{});
        const std::vector<HttpRequestRecord> good = rig.nginx.Requests(c.givenUp ? 1 : 0);
        ASSERT_EQ(good.size(), c.givenUp ? 1u : 0u);
        if (c.givenUp) {
            EXPECT_EQ(good[0].path, "/v2/y.pk4");
        }
        for (int m = 0; m < rig.process.MatchCount(); m++)
            EXPECT_EQ(rig.process.GetMatch(m).provided->location, FileLocation::Local);
    }
}

// The pauses shipped, and the ones a test or a player sets instead.
TEST(SourceFailover, RetryPausesGrowAndAreSetFromTheEnvironment) {
    const RetryPolicy saved = DefaultRetryPolicy();
    EXPECT_EQ(saved.pauseSeconds, (std::vector<double>{0.5, 2.0, 5.0}));
    const struct {
        const char* value;
        std::vector<double> pauses;
        const char* error;  // empty: accepted
    } cases[] = {
        {"0.5,2,5", {0.5, 2.0, 5.0}, ""},
        {"0", {0.0}, ""},
        {"", {}, ""},
        {"1,,2",
         {},
         "FERRY_RETRY_PAUSES must list at most 10 pauses of 0 to 600 seconds, as \"0.5,2,5\", not \"1,,2\""},
        {"-1", {}, "FERRY_RETRY_PAUSES must list at most 10 pauses of 0 to 600 seconds, as \"0.5,2,5\", not \"-1\""},
        {"2s", {}, "FERRY_RETRY_PAUSES must list at most 10 pauses of 0 to 600 seconds, as \"0.5,2,5\", not \"2s\""},
        {"0,0,0,0,0,0,0,0,0,0,0",
         {},
         "FERRY_RETRY_PAUSES must list at most 10 pauses of 0 to 600 seconds, as \"0.5,2,5\", not "
         "\"0,0,0,0,0,0,0,0,0,0,0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CapturingLogger quiet;
        setenv("FERRY_RETRY_PAUSES", c.value, 1);
        EXPECT_EQ(ErrorOf([] { ApplyRetryEnvironment(); }), *c.error ? c.error : "<no error>");
        unsetenv("FERRY_RETRY_PAUSES");
        EXPECT_EQ(DefaultRetryPolicy().pauseSeconds, *c.error ? saved.pauseSeconds : c.pauses);
        SetDefaultRetryPolicy(saved);
    }
}

// Every source fails: the error lists them in the order they were tried.
TEST(SourceFailover, NoSourceLeftNamesEachSource) {
    QuickRetries retries;
    FailoverRig rig;
    CapturingLogger quiet;
    FaultServer other(rig.served.path());
    const std::string first = rig.BadRoot("status404"), second = other.Url("status500", "v2/");
    Manifest provided = rig.Published(first);
    provided.AppendManifest(rig.Published(second));
    const std::string error = rig.Download(provided);
    EXPECT_EQ(error, "No source is left: (1) Source " + first + " failed: Not found result for URL " + first +
                         "x.pk4 (2) Source " + second + " failed: Unexpected HTTP return code 500 for URL " + second +
                         "x.pk4 (Range: bytes=0-102)")
        << error;
    EXPECT_EQ(rig.process.RejectedSources(), (std::vector<std::string>{first, second}));
}

// A caller with manifests of other mirrors is asked for them once the plan has no source left
// for some file: the download goes on with the process it gives, which reads what was verified
// before, and when it gives none the error names every source dropped on the way, in order.
TEST(SourceFailover, OtherSourcesAreAskedForOnceThePlanHasNone) {
    QuickRetries retries;
    for (const bool goodSecond : {true, false}) {
        SCOPED_TRACE(goodSecond ? "the second source is sound" : "the second source fails too");
        FailoverRig rig;
        CapturingLogger quiet;
        FaultServer other(rig.served.path());
        const std::string bad = rig.BadRoot("status404@y.pk4");
        const std::string second = goodSecond ? rig.GoodRoot() : other.Url("status500", "v2/");
        rig.process.Init(rig.target, rig.Published(bad), rig.root.path());
        ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));

        std::vector<std::vector<std::string>> askedRoots, askedFailures;
        std::unique_ptr<UpdateProcess> offered;
        // As a caller that plans anew from its other manifests: the kept downloads are read back.
        const MoreSources more = [&](const std::vector<std::string>& roots, const std::vector<std::string>& failures) {
            askedRoots.push_back(roots);
            askedFailures.push_back(failures);
            if (offered)
                return static_cast<UpdateProcess*>(nullptr);
            offered = std::make_unique<UpdateProcess>();
            offered->Init(rig.target, rig.Published(second), rig.root.path());
            offered->AddKeptDownloads(AnalyzeKeptDownloads(rig.root.path(), RecoverDownloadStore(rig.root.path())));
            EXPECT_TRUE(offered->DevelopPlan(UpdateType::SameContents));
            return offered.get();
        };
        UpdateProcess* process = &rig.process;
        const std::string error = ErrorOf([&] { FetchWithFailover(process, {nullptr, nullptr, "test", false}, more); });
        ASSERT_FALSE(askedFailures.empty());
        const std::string badFailure = askedFailures[0].at(0);
        EXPECT_EQ(badFailure.rfind("Source " + bad + " failed: Not found result for URL " + bad + "y.pk4", 0), 0u)
            << badFailure;
        EXPECT_EQ(process, offered.get());
        if (goodSecond) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(askedRoots, (std::vector<std::vector<std::string>>{{bad}}));
            for (const HttpRequestRecord& request : rig.nginx.Requests(1)) EXPECT_EQ(request.path, "/v2/y.pk4");
            for (int m = 0; m < process->MatchCount(); m++)
                EXPECT_EQ(process->GetMatch(m).provided->location, FileLocation::Local);
        } else {
            EXPECT_EQ(askedRoots, (std::vector<std::vector<std::string>>{{bad}, {bad, second}}));
            ASSERT_EQ(askedFailures.back().size(), 2u);
            EXPECT_EQ(error, "No source is left: (1) " + badFailure + " (2) " + askedFailures.back()[1]);
            EXPECT_EQ(askedFailures.back()[1].rfind("Source " + second + " failed: Unexpected HTTP return code 500", 0),
                      0u)
                << error;
        }
    }
}

}  // namespace
