// A bus peer that may run as another Linux user, for tests of how the system judges a sender
// by the bus's stamp. It drops to the user named by STAMP_PEER_USER (when set; the test runs as
// root), binds the bus library directly (a user other than root has no reason to read the
// machine's registry for it), prints "ready <uid> <pid>" and then reads commands from stdin:
// "publish <name>" publishes an empty message of that name and prints "published <status>".
// End of input quits.
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "Tidewire.h"

namespace {

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

bool DropTo(const char* user) {
    passwd* entry = ::getpwnam(user);
    return entry != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(entry->pw_gid) == 0 &&
           ::setuid(entry->pw_uid) == 0;
}

}  // namespace

int main() {
    const char* user = std::getenv("STAMP_PEER_USER");
    if (user != nullptr && *user != '\0' && !DropTo(user)) {
        std::cout << "error user" << std::endl;
        return 2;
    }
    void* library = ::dlopen(ZEL_PATH_Tidewire, RTLD_NOW | RTLD_LOCAL);
    auto create = library == nullptr
                      ? nullptr
                      : reinterpret_cast<void* (*)(uint32_t)>(::dlsym(library, "CreateObject"));
    const auto* table =
        create == nullptr ? nullptr : static_cast<const TidewireFunctionTable*>(create(2001000));
    TidewireHandle bus = nullptr;
    if (table == nullptr || table->open(&bus) != 0) {
        std::cout << "error bus" << std::endl;
        return 3;
    }
    std::cout << "ready " << ::geteuid() << " " << ::getpid() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("publish ", 0) == 0) {
            const std::u16string name = Wide(line.substr(8));
            const uint32_t status = table->publish(bus, nullptr, name.c_str(), u"peer", u"{}");
            std::cout << "published " << status << std::endl;
        }
    }
    table->close(bus);
    return 0;
}
