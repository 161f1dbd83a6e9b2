// keelbase-host: the platform's module host service (see KeelbaseHost.h), running the modules of
// an application configuration (ConfiguredModules.h).
#include "KeelbaseHost.h"
#include "programs/keelbasehost/ConfiguredModules.h"

int main(int argc, char** argv) {
    keelbasehost::ConfiguredModules modules;
    return keelbase::RunHost(argc, argv, modules);
}
