#!/usr/bin/env bash
# The long interruption loop for the whole installer: the unattended run killed with SIGKILL at
# random moments of download, repack and finalize, then started again and checked against the
# target version, its state files, and what the killed run had verified: the second run fetches
# none of the files it kept.
# Usage: scripts/interrupt_installer.sh [TRIALS] [SEED]   (50 trials by default; BUILD_DIR=build)
exec "$(dirname "${BASH_SOURCE[0]}")/interrupt_loop.sh" installer_tests 'InstallerInterruptionLoopback.*' 50 "$@"
