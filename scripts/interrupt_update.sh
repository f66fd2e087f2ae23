#!/usr/bin/env bash
# The long interruption loop: `ferry update` killed with SIGKILL at random moments of download,
# repack and rename, then `ferry clean` and the update again, checked against the target version
# and against what the killed run had verified: the rerun fetches none of the files it kept.
# Usage: scripts/interrupt_update.sh [TRIALS] [SEED]   (50 trials by default; BUILD_DIR=build)
exec "$(dirname "${BASH_SOURCE[0]}")/interrupt_loop.sh" ferry_update_tests 'UpdateInterruption.*' 50 "$@"
