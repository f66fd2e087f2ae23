/*
 * Checks how an error from the library becomes the text a player reads. FactsOf takes the numbers
 * out of an exception, and FactsOfText out of a bare message with its code; ClassifyFailure
 * chooses a kind from those facts and the words. MessageFor then turns the kind and the count of
 * kept bytes into a headline, a line on what is kept and advice, which PlayerText joins. The tests
 * are mostly tables that pin the exact wording, so a changed message in the library or for the
 * player has to be changed here as well.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "actions/FailureKind.h"
#include "ferry/base/Logging.h"
#include "ferry/base/RunLock.h"
#include "support/TestSupport.h"

using Actions::FailureKind;

namespace {

// Each failure a player can meet, as the library words it, and what the player reads.
struct Case {
    const char* text;
    // Mostly the general lcFailure, in which case the kind has to come from the text alone.
    Ferry::LogCode code;
    FailureKind kind;
    // Empty for FailureKind::Other, which has no wording of its own.
    const char* headline;
};

// Some rows look alike on purpose. CURL errors 7 and 6 mean the server was not reached, 18 and 56
// that the connection broke later. The cause may stand behind a prefix such as "Source ...
// failed:". A missing signature is a refusal when the server answered "Not found", but counts as
// an unreachable server when fetching it failed with CURL error 7, even under lcSignatureRefused.
// A number alone is not enough: CURL error 60 stays Other.
const Case CASES[] = {
    {"Interrupted by user", Ferry::lcUserInterrupt, FailureKind::Stopped, "The installation was stopped."},
    {"Unexpected CURL error 7 on URL http://127.0.0.1:1/ferry/glr_installer.ini: Failed to connect", Ferry::lcFailure,
     FailureKind::ServerUnreachable, "The game's server could not be reached."},
    {"Unexpected CURL error 6 on URL http://nosuch.invalid/x: Could not resolve host", Ferry::lcFailure,
     FailureKind::ServerUnreachable, "The game's server could not be reached."},
    {"Source http://127.0.0.1:41377/versions/1.0/ failed: Unexpected CURL error 18 on URL "
     "http://127.0.0.1:41377/versions/1.0/glr_base01.pk4: transfer closed with 2126797 bytes remaining to read",
     Ferry::lcFailure, FailureKind::ConnectionLost, "The connection to the server was lost during the download."},
    {"Unexpected CURL error 56 on URL http://a/b: Recv failure: Connection reset by peer", Ferry::lcFailure,
     FailureKind::ConnectionLost, "The connection to the server was lost during the download."},
    {"Source http://a/ failed: Gave up a request for http://a/b.pk4 as too slow: 0 of 128 bytes in 30.0 s",
     Ferry::lcFailure, FailureKind::ServerTooSlow, "The server stopped sending data."},
    {"Gave up a request for http://a/b.pk4 as too slow: 0 of 128 bytes in 30.0 s", Ferry::lcRequestTimeout,
     FailureKind::ServerTooSlow, "The server stopped sending data."},
    {"Repeated timeout on URL http://a/b.pk4", Ferry::lcFailure, FailureKind::ServerTooSlow,
     "The server stopped sending data."},
    {"Not found result for URL http://a/versions/1.1/glr_base01.pk4", Ferry::lcFailure, FailureKind::NotFound,
     "A file of this version is missing on the server."},
    {"Unexpected HTTP return code 503 for URL http://a/b.pk4 (Range: 0-99)", Ferry::lcFailure, FailureKind::ServerError,
     "The server could not answer right now."},
    {"Failed to write file /g/glr_base01.pk4__download (error 28: No space left on device)", Ferry::lcFailure,
     FailureKind::DiskFull, "The disk is full."},
    {"Only 50 MB of free space is available in installation directory.\nInstaller surely won't work without at "
     "least 100 MB of free space!",
     Ferry::lcFailure, FailureKind::DiskFull, "The disk is full."},
    {"Failed to open file \"/g/.ferry/lock\" (error 13: Permission denied)", Ferry::lcCantOpenFile,
     FailureKind::NoPermission, "The installer may not write to the install directory."},
    {"Cannot write anything in installation directory \"/opt/g\".\nPlease choose a directory ...", Ferry::lcFailure,
     FailureKind::NoPermission, "The installer may not write to the install directory."},
    {"Signature of http://a/ferry/glr_installer.zip does not match the release key", Ferry::lcFailure,
     FailureKind::SignatureRefused, "A download did not carry the game's valid signature, so it was refused."},
    {"Signature of http://a/x.zip is missing (Not found result for URL http://a/x.zip.sig)", Ferry::lcFailure,
     FailureKind::SignatureRefused, "A download did not carry the game's valid signature, so it was refused."},
    {"Another update is running in /g: wait until it has finished, then start again", Ferry::lcFailure,
     FailureKind::AnotherInstaller, "Another installer is already working in this directory."},
    {"Version 1.1 cannot be installed: no server provides 100 bytes of its files: a.pk4||x", Ferry::lcFailure,
     FailureKind::VersionUnavailable, "This version cannot be installed from the servers now."},
    {"Specified version 9.99 not found", Ferry::lcFailure, FailureKind::VersionUnavailable,
     "This version cannot be installed from the servers now."},
    // The code carries the kind where the words are another's.
    {"wrapped", Ferry::lcAnotherRun, FailureKind::AnotherInstaller,
     "Another installer is already working in this directory."},
    {"wrapped", Ferry::lcSignatureRefused, FailureKind::SignatureRefused,
     "A download did not carry the game's valid signature, so it was refused."},
    {"wrapped", Ferry::lcVersionUnavailable, FailureKind::VersionUnavailable,
     "This version cannot be installed from the servers now."},
    // A signature that could not be fetched for want of a server: the server's failure.
    {"Signature of http://a/x.zip is missing (Unexpected CURL error 7 on URL http://a/x.zip.sig: refused)",
     Ferry::lcSignatureRefused, FailureKind::ServerUnreachable, "The game's server could not be reached."},
    // Neither a number nor words it knows: the library's text is shown as it is.
    {"Select one version of the game to install.", Ferry::lcFailure, FailureKind::Other, ""},
    {"Unexpected CURL error 60 on URL https://a/b: SSL certificate problem", Ferry::lcFailure, FailureKind::Other, ""},
};

TEST(FailureKind, EachFailureGetsItsHeadline) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.text);
        const Ferry::ErrorException error(c.text, c.code);
        // Takes the same two steps as for a caught exception: the facts first, then the kind from
        // the facts and the full text.
        const FailureKind kind = Actions::ClassifyFailure(Actions::FactsOf(error), error.what());
        // Cast to int because a scoped enum has no readable output in a test failure; the numbers
        // are then shown.
        EXPECT_EQ(int(kind), int(c.kind));
        // Zero kept bytes will do here, as only the headline is compared.
        EXPECT_EQ(Actions::MessageFor(kind, 0, "press START again").headline, c.headline);
    }
}

// What is kept and what to do, for each kind, with and without kept downloads.
TEST(FailureKind, KeptLineAndAdvice) {
    struct Row {
        FailureKind kind;
        // In bytes. Zero selects the sentence about the installed files in place of an amount.
        uint64_t kept;
        const char* keptLine;
        const char* advice;
    };
    // The phrase passed to MessageFor is worked into the advice and gets a capital where it opens
    // the sentence: "Press START again to go on", but "then press START again". AnotherInstaller
    // does not mention the amount even with 5000000 bytes kept. 12500000 bytes are 12.5 MB and
    // shown as 12, not 13.
    const Row rows[] = {
        {FailureKind::Stopped, 4300000, "4.3 MB already downloaded are kept.",
         "Press START again to go on from where it stopped."},
        {FailureKind::ServerUnreachable, 0, "The game's files already installed are left as they were.",
         "Check the internet connection, then press START again."},
        {FailureKind::ConnectionLost, 745000, "745 kB already downloaded are kept.",
         "Check the internet connection, then press START again: the download goes on where it stopped."},
        {FailureKind::ServerTooSlow, 62000000, "62 MB already downloaded are kept.",
         "Wait a few minutes, then press START again."},
        {FailureKind::NotFound, 0, "The game's files already installed are left as they were.",
         "Try again later, or choose another version under \"Get custom version\"."},
        {FailureKind::DiskFull, 12500000, "12 MB already downloaded are kept.",
         "Free some space on the disk of the install directory, then press START again."},
        {FailureKind::NoPermission, 0, "The game's files already installed are left as they were.",
         "Choose a directory your user can write to, such as ~/Games/Gloamreach."},
        {FailureKind::SignatureRefused, 0, "The game's files already installed are left as they were.",
         "Nothing of it was used. Try again later; if this goes on, tell the game's team."},
        {FailureKind::AnotherInstaller, 5000000, "Nothing was changed.",
         "Wait until it has finished, then start again."},
        {FailureKind::VersionUnavailable, 0, "The game's files already installed are left as they were.",
         "Choose another version, or try again later."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.kind));
        const Actions::PlayerMessage message = Actions::MessageFor(row.kind, row.kept, "press START again");
        EXPECT_EQ(message.kept, row.keptLine);
        EXPECT_EQ(message.advice, row.advice);
        // For a known kind the library's text, here "details", must not show up in what the player
        // reads.
        EXPECT_EQ(Actions::PlayerText(message, "details"),
                  message.headline + "\n" + message.kept + "\n" + message.advice);
    }
    // For Other it is the reverse: the library's text comes back unchanged, and neither the 100
    // kept bytes nor the phrase is added.
    EXPECT_EQ(Actions::PlayerText(Actions::MessageFor(FailureKind::Other, 100, "x"), "the library's text"),
              "the library's text");
}

// The numbers come from the fixed forms the library writes them in, the first of each.
TEST(FailureKind, FactsFromTheMessage) {
    struct Row {
        const char* text;
        // Zero means that the message holds no such number.
        int curl, http, system;
    };
    // Not all of these numbers are written out: "Not found result" has none and yields HTTP status
    // 404. With two CURL errors in one message the first wins, so 7 and not 56. The last row has
    // "error 28" and "CURL error" in it, but not in the library's fixed forms, so all three stay
    // zero.
    const Row rows[] = {
        {"Unexpected CURL error 18 on URL x: y", 18, 0, 0},
        {"Unexpected HTTP return code 416 for URL x (Range: 1-2, file size 5)", 0, 416, 0},
        {"Response without byteranges for URL x (HTTP 200 to Range: 1-2)", 0, 200, 0},
        {"Not found result for URL x", 0, 404, 0},
        {"Failed to write file x (error 28: No space left on device)", 0, 0, ENOSPC},
        {"No source is left: (1) Unexpected CURL error 7 on URL a: b (2) Unexpected CURL error 56 on URL c: d", 7, 0,
         0},
        {"A file named error 28 in CURL error notes", 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Calls the text version directly, with the general code, so nothing but the wording can
        // supply the numbers.
        const Actions::FailureFacts facts = Actions::FactsOfText(row.text, Ferry::lcFailure);
        EXPECT_EQ(facts.curlCode, row.curl);
        EXPECT_EQ(facts.httpStatus, row.http);
        EXPECT_EQ(facts.systemError, row.system);
    }
}

// The errors as the code raises them, not as the table writes them.
TEST(FailureKind, RaisedErrorsAreClassified) {
    testing_support::ScopedTempDir dir;
    testing_support::CapturingLogger log;
    // Held until the end of the test, so the second lock below meets a directory already taken.
    // Declared after dir, it is released before the folder is removed.
    Ferry::RunLock first(dir.path());
    try {
        Ferry::RunLock second(dir.path());
        // Needed because without an exception the catch block never runs, and the test would pass
        // having checked nothing.
        ADD_FAILURE() << "a second lock was taken";
    } catch (const Ferry::ErrorException& e) {
        // Nothing here fixes the message or the code: both come from RunLock, so a change to
        // either that breaks the classification shows up. The text is printed on failure to make
        // that visible.
        EXPECT_EQ(int(Actions::ClassifyFailure(Actions::FactsOf(e), e.what())), int(FailureKind::AnotherInstaller))
            << e.what();
    }
}

TEST(FailureKind, KeptBytesReadAsOnTheVersionPage) {
    // Even a single byte counts as 1 kB, so a small remainder is not shown as 0 kB.
    EXPECT_EQ(Actions::FormatKeptBytes(1), "1 kB");
    // The units are decimal: 745000 / 1000 is 745, whereas dividing by 1024 would give about 728.
    EXPECT_EQ(Actions::FormatKeptBytes(745000), "745 kB");
    // A small number of megabytes keeps one decimal, while 62.4 below loses it and reads 62 MB.
    EXPECT_EQ(Actions::FormatKeptBytes(4300000), "4.3 MB");
    EXPECT_EQ(Actions::FormatKeptBytes(62400000), "62 MB");
}

}  // namespace
