// zel-launch-probe <report file> [argument...]: writes who it runs as, whether it could become
// root again, its arguments and the variables of its environment the launch tests look at.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::ofstream out(argv[1]);
    out << "uid=" << ::getuid() << " euid=" << ::geteuid() << "\n";
    out << "gid=" << ::getgid() << " egid=" << ::getegid() << "\n";
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(
        std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    std::sort(groups.begin(), groups.end());
    out << "groups=";
    for (gid_t group : groups) {
        out << group << ";";
    }
    out << "\n";
    out << "setuid0=" << (::setuid(0) == 0 ? "ok" : "refused") << "\n";
    for (int i = 0; i < argc; ++i) {
        out << "arg=" << argv[i] << "\n";
    }
    for (const char* name :
         {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "ZEL_MACHINE_ROOT", "ZEL_LAUNCH_MARKER"}) {
        const char* value = std::getenv(name);
        out << name << "=" << (value != nullptr ? value : "<unset>") << "\n";
    }
    return out.good() ? 0 : 1;
}
