// registry-service: serves the registry of the machine named by ZEL_MACHINE_ROOT to the
// machine's other users (see registry/Service.h). start-registry runs it.
//
//   registry-service [--pid-file PATH]
//
// Once it listens it writes its pid to PATH (start-registry waits for that file); it serves
// until SIGTERM or SIGINT. Exit 0 after a clean stop, 1 when it cannot serve, 2 for bad usage.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry/Service.h"

namespace {

int g_stopWrite = -1;

void OnStop(int) {
    const char byte = 1;
    (void)!::write(g_stopWrite, &byte, 1);
}

bool WritePidFile(const std::string& path) {
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    return std::fclose(f) == 0 && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pidFile;
    if (argc == 3 && std::strcmp(argv[1], "--pid-file") == 0) {
        pidFile = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: registry-service [--pid-file PATH]\n");
        return 2;
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("registry-service: pipe");
        return 1;
    }
    g_stopWrite = stop[1];
    struct sigaction action {};
    action.sa_handler = OnStop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    bool announced = pidFile.empty();
    const DWORD result = win32::registry::ServeRegistry(stop[0], [&] {
        announced = announced || WritePidFile(pidFile);
        if (!announced) {
            std::perror("registry-service: pid file");
            OnStop(0);
        }
    });
    if (result != ERROR_SUCCESS) {
        const char* root = std::getenv("ZEL_MACHINE_ROOT");
        std::fprintf(stderr, "registry-service: cannot serve the registry of %s (error %u)\n",
                     root != nullptr ? root : "(no ZEL_MACHINE_ROOT)",
                     static_cast<unsigned>(result));
    }
    // Connections still served end with the process; SQLite keeps the database whole.
    std::fflush(nullptr);
    ::_exit(result == ERROR_SUCCESS && announced ? 0 : 1);
}
