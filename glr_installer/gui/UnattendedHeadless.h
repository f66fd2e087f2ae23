#pragma once

struct CommandLine;

typedef struct _XDisplay Display;

// The X display, opened without the toolkit (which would end the process on failure); null when
// there is none. Kept open for the toolkit: closing the only client makes some X servers reset,
// refusing connections for a moment.
Display* OpenDisplayIfAny();

// From here on the log's lines reach standard output only when `verbose`; the log file gets
// them all once it exists.
void QuietConsoleLog(bool verbose);

// The unattended run without a window: the wizard's steps in the same order, with the same log
// and exit codes; progress and the result on standard output, errors on standard error. Ends
// the process itself.
[[noreturn]] void RunUnattendedHeadless(const CommandLine& options);
