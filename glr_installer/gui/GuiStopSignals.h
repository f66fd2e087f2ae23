#pragma once

// What a stop signal (SIGINT, SIGTERM, SIGHUP; see Ferry::StopSignals) does to the installer:
// during the download, what a confirmed Cancel does, keeping what was verified; the run then ends
// with 128 + the signal and says what it kept.

// The wizard's event loop watches for stop signals: during the download one acts as Cancel
// confirmed by the window's close button (the window closes once the download stopped); when no
// operation runs it closes the window at once; another operation is let finish first.
void WatchStopSignalsInWindow();

// Prints "Interrupted: 12.4 MB downloaded are kept" (the kept downloads of the current plan) to
// standard output and the log, and returns the exit code: 128 + the signal caught.
int ReportStopSignal();
