// Runs the installer's restart actions in a process of its own, since they end the process:
//   restart_probe restart DIR          copy into DIR and restart there
//   restart_probe selfupdate ROOT_URL  self-update from the server at ROOT_URL and restart
// Started without arguments (as every restart does) it leaves "restarted.txt" beside itself,
// holding its working directory.

#include <cstdio>
#include <string>

#include "actions/Actions.h"
#include "ferry/base/Logging.h"
#include "platform/ExecutablePath.h"
#include "state/ServerRoot.h"

int main(int argc, char** argv) {
    try {
        OsUtils::InitArgs(argv[0]);
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode.empty()) {
            // Renamed into place, so a watcher never reads it half written.
            std::string marker = OsUtils::GetExecutableDir() + "/restarted.txt";
            FILE* file = fopen((marker + ".tmp").c_str(), "w");
            if (!file)
                return 4;
            fprintf(file, "%s", OsUtils::GetCwd().c_str());
            if (fclose(file) != 0)
                return 4;
            return rename((marker + ".tmp").c_str(), marker.c_str()) == 0 ? 0 : 4;
        }
        if (mode == "restart" && argc == 3)
            Actions::RestartWithInstallDir(argv[2]);
        if (mode == "selfupdate" && argc == 3) {
            SetServerRootUrl(argv[2]);
            if (!Actions::NeedsSelfUpdate(nullptr))
                return 5;
            Actions::DoSelfUpdate();
        }
        fprintf(stderr, "usage: restart_probe [restart DIR | selfupdate ROOT_URL]\n");
        return 2;
    } catch (const Ferry::ErrorException& e) {
        fprintf(stderr, "error=%s\n", e.what());
        return 1;
    }
}
