// The platform's module host service, as a runner a host program calls from its main: it owns the
// service's command line, process settings, signals, bus watch and ready file, and drives the
// modules the program supplies through HostedModules:
//
//   keelbase-host --config FILE [--param KEY=VALUE]... [--ready-file FILE]
//
// It reads the configuration (HostedModules::Configure), checks that the machine's bus answers,
// starts the modules (HostedModules::Start), then writes its pid to the ready file (when given)
// and says "ready" on standard error. A module that fails to load is logged and the others run.
// SIGTERM or SIGINT stops every module (HostedModules::Stop) and ends the service with 0; a bad
// configuration, no bus or a refused start end it with 1 before it is ready. When the bus daemon
// goes away while it runs, its modules can neither be reached nor reach anyone: it stops them and
// ends with 1, so whatever supervises it can start it again once there is a bus.
#pragma once

#include <map>
#include <string>

namespace keelbase {

// The parameters of the command line's --param KEY=VALUE, the first of a repeated key kept.
using HostParameters = std::map<std::u16string, std::u16string>;

// What a host program supplies: its modules, run through the module manager. The runner calls
// Configure, then Start, then Stop, each once at most and in that order, on its main thread; an
// exception that escapes one ends the service with 1 ("failed" on standard error).
class HostedModules {
public:
    virtual ~HostedModules() = default;
    // Reads the application configuration at `path` (as given on the command line, UTF-8).
    // False, after saying why (HostSay), when it cannot be used.
    virtual bool Configure(const std::string& path) = 0;
    // Makes the module manager, initialises it with the configuration and `parameters` and starts
    // the modules; a module that does not start is said and is no failure. False, after saying
    // why and with nothing left running, when the service cannot run.
    virtual bool Start(const HostParameters& parameters) = 0;
    // Stops every module and releases the module manager.
    virtual void Stop() = 0;
};

// "keelbase-host: <text>" and a line break on standard error, flushed.
void HostSay(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The whole main of the module host service (see above): the exit code. Call it first thing in
// main, before any thread starts.
int RunHost(int argc, char** argv, HostedModules& modules);

}  // namespace keelbase
