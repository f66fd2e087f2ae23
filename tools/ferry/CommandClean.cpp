#include <cstdio>
#include <exception>

#include "Clean.h"
#include "Commands.h"
#include "Logging.h"
#include "StdFilesystem.h"

static int RunClean(int argc, char** argv) {
    if (argc != 1) {
        fputs("Usage: ferry clean ROOT\n", stderr);
        return 2;
    }
    try {
        Ferry::DoClean(stdext::canonical(argv[0]).string());
    } catch (const Ferry::ErrorException&) {
        return 1;  // the logger has printed the message
    } catch (const std::exception& e) {
        fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
    return 0;
}

static const bool registered = RegisterCommand(
    {"clean", "clean ROOT", "finish or undo the temporary archives of an interrupted update", RunClean});
