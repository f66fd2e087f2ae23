#include "ferry/base/StopSignals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool Readable(int fd) {
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// The status of a child that catches the signals, raises `first` and then `second` (0: none), and
// exits 0 if it is still alive.
int ChildStatus(int first, int second) {
    const pid_t pid = fork();
    if (pid == 0) {
        Ferry::StopSignals signals;
        raise(first);
        if (second != 0)
            raise(second);
        _exit(Ferry::StopSignals::Received() == first ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

TEST(StopSignals, EachSignalIsRecordedWithItsExitCodeAndWakesTheDescriptor) {
    const struct {
        int signal;
        int exitCode;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        EXPECT_EQ(Ferry::StopSignals::WakeFd(), -1);
        {
            Ferry::StopSignals signals;
            EXPECT_EQ(Ferry::StopSignals::Received(), 0);
            EXPECT_EQ(Ferry::StopAskedBySignal(), 0);
            ASSERT_GE(Ferry::StopSignals::WakeFd(), 0);
            EXPECT_FALSE(Readable(Ferry::StopSignals::WakeFd()));
            raise(c.signal);
            EXPECT_EQ(Ferry::StopSignals::Received(), c.signal);
            EXPECT_EQ(Ferry::StopSignals::ExitCode(), c.exitCode);
            EXPECT_EQ(Ferry::StopAskedBySignal(), 1);
            EXPECT_TRUE(Readable(Ferry::StopSignals::WakeFd()));
        }
        EXPECT_EQ(Ferry::StopSignals::WakeFd(), -1);
    }
}

// Only the first signal counts; Ctrl-C while a stop is under way ends the process at once, any
// other second signal changes nothing. Once the object is gone a signal acts as before it.
TEST(StopSignals, ACtrlCWhileStoppingEndsAtOnceOtherSignalsWaitForTheStop) {
    const struct {
        int first, second;
        int exitCode;  // of the child, which exits 0 when it outlives both
    } cases[] = {
        {SIGINT, 0, 0},        {SIGINT, SIGINT, 130}, {SIGTERM, SIGINT, 130}, {SIGHUP, SIGINT, 130},
        {SIGTERM, SIGTERM, 0}, {SIGTERM, SIGHUP, 0},  {SIGHUP, SIGTERM, 0},   {SIGINT, SIGTERM, 0},
    };
    for (const auto& c : cases) {
        const int status = ChildStatus(c.first, c.second);
        ASSERT_TRUE(WIFEXITED(status)) << c.first << " then " << c.second;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.first << " then " << c.second;
    }

    int status = -1;
    const pid_t pid = fork();
    if (pid == 0) {
        { Ferry::StopSignals signals; }
        raise(SIGTERM);
        _exit(0);
    }
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
