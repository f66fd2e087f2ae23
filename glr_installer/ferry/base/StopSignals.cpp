#include "ferry/base/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int SIGNAL_COUNT = int(sizeof(SIGNALS) / sizeof(SIGNALS[0]));

// Lock-free, so that the handler may touch them.
std::atomic<int> g_received{0};
std::atomic<int> g_wakeRead{-1}, g_wakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

struct sigaction g_previous[SIGNAL_COUNT];
std::atomic<bool> g_installed{false};

void OnStopSignal(int signal) {
    const int saved = errno;
    int expected = 0;
    if (!g_received.compare_exchange_strong(expected, signal) && signal == SIGINT)
        _exit(128 + SIGINT);
    // The pipe is non-blocking: once it is full it is readable anyway.
    const int fd = g_wakeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
    if (g_installed.exchange(true))
        g_logger->errorf(lcFailure, "Stop signals are caught twice");
    g_received = 0;
    // Without the pipe the signals are still heard where the run polls, only not by an event loop.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wakeRead = fds[0];
        g_wakeWrite = fds[1];
    } else {
        g_logger->warningf("Cannot make the pipe that stop signals wake: %s", SystemErrorText(errno).c_str());
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A stop is heard where the run polls; blocking calls go on meanwhile.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < SIGNAL_COUNT; i++) sigaction(SIGNALS[i], &action, &g_previous[i]);
}

StopSignals::~StopSignals() {
    for (int i = 0; i < SIGNAL_COUNT; i++) sigaction(SIGNALS[i], &g_previous[i], nullptr);
    for (std::atomic<int>* fd : {&g_wakeWrite, &g_wakeRead})
        if (const int held = fd->exchange(-1); held >= 0)
            close(held);
    g_installed = false;
}

int StopSignals::Received() {
    return g_received.load();
}

int StopSignals::ExitCode() {
    const int signal = Received();
    return signal != 0 ? 128 + signal : 0;
}

int StopSignals::WakeFd() {
    return g_wakeRead.load();
}

}  // namespace Ferry
