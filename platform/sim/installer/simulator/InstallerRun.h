// The installer simulator's record and scenario, both under the machine root:
//   <root>/sim/installer/runs.jsonl      one line per run:
//       {"arguments":["/uninstall","…"],"uid":0,"working_folder":"/…"}
//   <root>/sim/installer/scenario.json   {"exit_code": 3}  (missing file or member: 0)
#pragma once

#include <string>
#include <vector>

namespace installersim {

struct Run {
    std::vector<std::string> arguments;  // without the program's path
    unsigned uid = 0;
    std::string workingFolder;
};

std::string RecordPath(const std::string& machineRoot);
std::string ScenarioPath(const std::string& machineRoot);

// The run as one JSON line (with its line end).
std::string ToJsonLine(const Run& run);
// Appends the line in one write; false when the record cannot be written.
bool AppendRun(const std::string& machineRoot, const Run& run);
// The exit code the scenario gives; 0 without a scenario. False when the scenario is there but
// is not an object with an integer "exit_code" (or no such member).
bool ScenarioExitCode(const std::string& machineRoot, int& exitCode);

}  // namespace installersim
