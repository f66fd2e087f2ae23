#include <cstdio>
#include <cstring>

// The wizard window comes later; for now the executable only knows its help text.
static const char HELP_TEXT[] =
    "List of command line parameters:\n"
    "\n"
    "--help\n"
    "    Display this list of parameters.\n"
    "\n"
    "--unattended\n"
    "    Install game without any human intervention.\n"
    "    The most recent stable version is installed by default\n"
    "    into the directory where this installer is located.\n"
    "    BEWARE: it won't ask for any confirmation!\n"
    "    Make sure to look into glr_installer.log after it finishes.\n"
    "    Return code should be nonzero if an error happens.\n"
    "\n"
    "--version {ver}\n"
    "    Install the version {ver} instead of the default one.\n"
    "    Only has effect when combined with --unattended.\n";

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0) {
            fputs(HELP_TEXT, stdout);
            return 0;
        }
    fputs(HELP_TEXT, stdout);
    return 0;
}
