#include "support/Xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

namespace {

class XvfbServer {
public:
    XvfbServer() {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        _pid = fork();
        if (_pid < 0)
            throw std::runtime_error("fork failed");
        if (_pid == 0) {
            close(fds[0]);
            int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            std::string fd = std::to_string(fds[1]);
            // With -displayfd and no display argument, Xvfb picks a free display itself and
            // writes its number to the pipe once it accepts connections.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            Stop();
            throw std::runtime_error("Xvfb did not start");
        }
        _display = ":" + number;
        setenv("DISPLAY", _display.c_str(), 1);
    }
    ~XvfbServer() { Stop(); }

    const std::string& display() const { return _display; }

private:
    void Stop() {
        // Forked children of the tests run this destructor too when they exit; only the process
        // that started the server may stop it.
        if (_pid <= 0 || getpid() != _owner)
            return;
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

    pid_t _pid = -1;
    pid_t _owner = getpid();
    std::string _display;
};

}  // namespace

const std::string& EnsureXvfbDisplay() {
    static XvfbServer server;
    return server.display();
}

}  // namespace testing_support
