/*
 * Checks what a logger writes, what it throws, and how errors are held back from the log. Most
 * tests install a CapturingLogger and go through g_logger, then compare the recorded lines with
 * the exception caught. An error does both, giving a line and an ErrorException with the same text
 * and code, unless an ErrorsHeldHere scope is open; then the line waits for a Rethrow outside such
 * scopes. Console output and the fatal path use loggers of their own, since there the real output
 * stream is what counts.
 */
#include <gtest/gtest.h>

#include "ferry/base/Logging.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;

TEST(Logging, ErrorLogsLineAndThrowsWithCode) {
    CapturingLogger capture;
    try {
        g_logger->errorf(lcFailure, "x=%d", 5);
        FAIL() << "errorf returned";
    } catch (const ErrorException& e) {
        EXPECT_STREQ(e.what(), "x=5");
        EXPECT_EQ(e.code, lcFailure);
    }
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].severity, sevError);
    EXPECT_EQ(capture.lines[0].text, "x=5");
}

TEST(Logging, NonErrorSeveritiesDoNotThrow) {
    CapturingLogger capture;
    // Calls without a code are recorded under lcGeneral, as the last check shows for this one.
    g_logger->verbosef("a");
    g_logger->debugf("b");
    g_logger->infof(lcRepackZip, "c %s", "d");
    g_logger->warningf("e");
    ASSERT_EQ(capture.lines.size(), 4u);
    EXPECT_EQ(capture.lines[2].code, lcRepackZip);
    EXPECT_EQ(capture.lines[2].text, "c d");
    EXPECT_EQ(capture.lines[3].severity, sevWarning);
    EXPECT_EQ(capture.lines[0].code, lcGeneral);
}

TEST(Logging, AssertionNamesExpressionFileAndLine) {
    CapturingLogger capture;
    int line = 0;
    try {
        int numRead = 1;
        // The assertion must stay on the line right after this one, because its own line number is
        // computed here. Anything put between them makes the expected message wrong.
        line = __LINE__ + 1;
        FERRY_ASSERT(numRead == 2);
        FAIL() << "assertion passed";
    } catch (const ErrorException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Assertion numRead == 2 failed in " + std::string(__FILE__) + " on line " + std::to_string(line));
        EXPECT_EQ(e.code, lcFailure);
    }
}

TEST(Logging, FormatMessageCutsLongTexts) {
    std::string longText(20000, 'x');
    std::string result = formatMessage("%s", longText.c_str());
    EXPECT_EQ(result.size(), 16383u);
}

TEST(Logging, ConsolePrefixes) {
    EXPECT_STREQ(SeverityPrefix(sevInfo), "");
    EXPECT_STREQ(SeverityPrefix(sevVerbose), "");
    EXPECT_STREQ(SeverityPrefix(sevWarning), "Warning: ");
    EXPECT_STREQ(SeverityPrefix(sevError), "ERROR: ");
    EXPECT_STREQ(SeverityPrefix(sevFatal), "FATAL: ");
}

TEST(Logging, HeldErrorsAreThrownUnwrittenUntilRethrownOutsideEveryScope) {
    CapturingLogger capture;
    // An exception_ptr keeps the exception alive after its handler and both scopes have ended, so
    // it can be thrown again several times below.
    std::exception_ptr held;
    {
        ErrorsHeldHere outer;
        {
            ErrorsHeldHere inner;
            try {
                g_logger->errorf("disk full");
            } catch (const ErrorException&) {
                held = std::current_exception();
            }
        }
        // Scopes nest: the end of the inner one must not end the holding that the outer one began.
        EXPECT_TRUE(ErrorsAreHeldHere());
        EXPECT_THROW(Rethrow(held), ErrorException);  // still held: its owner writes it
        g_logger->warningf("warnings pass");
    }
    EXPECT_FALSE(ErrorsAreHeldHere());
    // The first throw outside the scopes writes the held line, and the second finds it already
    // written. Both throw, yet "disk full" appears once.
    EXPECT_THROW(Rethrow(held), ErrorException);
    EXPECT_THROW(Rethrow(held), ErrorException);
    // Thrown without the logger, as a rejected source is: never written.
    EXPECT_THROW(Rethrow(std::make_exception_ptr(ErrorException("not an error line", lcFailure))), ErrorException);
    // The warning was written at once inside the scope, so it comes before the error that was
    // raised earlier but held.
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(capture.lines[0].text, "warnings pass");
    EXPECT_EQ(capture.lines[1].severity, sevError);
    EXPECT_EQ(capture.lines[1].text, "disk full");
}

namespace {
// Death tests read standard error.
class StderrLogger : public Logger {
public:
    void Message(LogCode, Severity severity, const char* message) override {
        fprintf(stderr, "%s%s\n", SeverityPrefix(severity), message);
    }
};
}  // namespace

TEST(LoggingDeathTest, FatalTerminatesAfterWritingTheLine) {
    // The block runs in a child process, which must die and leave text matching the pattern on
    // standard error. A logger that only recorded lines in memory would leave nothing for the
    // parent to match.
    EXPECT_DEATH(
        {
            StderrLogger logger;
            logger.fatalf("boom %d", 7);
        },
        "FATAL: boom 7");
}

TEST(Logging, LongErrorsAreCutNotRejected) {
    CapturingLogger capture;
    std::string longText(20000, 'y');
    // The same cut reaches the exception and the logged line: 20000 characters go in and 16383
    // come out of each, with the code kept.
    std::string error =
        testing_support::ErrorOf([&] { g_logger->logf(sevError, lcMinizipError, "%s", longText.c_str()); });
    EXPECT_EQ(error, std::string(16383, 'y'));
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text.size(), 16383u);
    EXPECT_EQ(capture.lines[0].code, lcMinizipError);
}

TEST(Logging, ErrorExceptionIsCopyable) {
    ErrorException original("Interrupted by user", lcUserInterrupt);
    ErrorException copy = original;
    EXPECT_STREQ(copy.what(), "Interrupted by user");
    EXPECT_EQ(copy.code, lcUserInterrupt);
}

TEST(Logging, ConsoleLoggerPrintsPrefixedLinesToStandardOutput) {
    LoggerConsole console;
    // Capturing has to begin before the first message, or that message goes to the real output.
    testing::internal::CaptureStdout();
    console.infof("plain %d", 1);
    console.warningf(lcFailure, "careful");
    try {
        // The line is printed before the exception leaves, so the handler can stay empty and the
        // output still ends with it.
        console.errorf("broken");
    } catch (const ErrorException&) {
    }
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain 1\nWarning: careful\nERROR: broken\n");
}
