// zel-envreport-hog memory <megabytes> | spin
// Holds that much resident memory (every page written) or keeps one processor busy, prints
// "ready" and goes on until its standard input reaches its end.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::vector<char> memory;
    std::atomic<bool> done{false};
    std::thread spinner;
    if (std::strcmp(argv[1], "memory") == 0 && argc == 3) {
        memory.assign(static_cast<size_t>(std::atoll(argv[2])) << 20, 1);
    } else if (std::strcmp(argv[1], "spin") == 0) {
        spinner = std::thread([&] {
            volatile unsigned long n = 0;
            while (!done.load(std::memory_order_relaxed)) {
                n = n + 1;
            }
        });
    } else {
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    done = true;
    if (spinner.joinable()) {
        spinner.join();
    }
    return memory.empty() ? 0 : memory[memory.size() / 2] - 1;
}
