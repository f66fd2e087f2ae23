#pragma once

// SIGINT, SIGTERM and SIGHUP turned into a request to stop, which the run hears where it polls:
// the progress reports of a download, and a descriptor for an event loop. What the handler does
// is async-signal-safe only: it records the signal and writes one byte to a pipe.

namespace Ferry {

// While alive, the three signals are caught instead of ending the process; the dispositions
// before it come back when it is destroyed. One at a time per process.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first stop signal caught, 0 while none was. A SIGINT after it ends the process at once
    // (exit code 130): whoever presses Ctrl-C again does not want to wait for the stop.
    static int Received();
    // 128 + the signal, as a shell reports a process its signal ended; 0 while none was caught.
    static int ExitCode();
    // Readable once a signal was caught (and then stays readable): for an event loop to watch.
    // -1 while no StopSignals is alive.
    static int WakeFd();
};

// A ProgressCallback's answer (nonzero: stop) from the signals caught so far.
inline int StopAskedBySignal() {
    return StopSignals::Received() != 0 ? 1 : 0;
}

}  // namespace Ferry
