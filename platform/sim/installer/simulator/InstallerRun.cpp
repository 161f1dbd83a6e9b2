/*
 * Writes and reads the installer simulator's files under a machine root. ToJsonLine turns a Run
 * into one line, AppendRun creates the folders and appends that line, and ScenarioExitCode reads
 * the exit code a scenario asks for.
 */
#include "installer/simulator/InstallerRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace installersim {

std::string RecordPath(const std::string& machineRoot) {
    return machineRoot + "/sim/installer/runs.jsonl";
}

std::string ScenarioPath(const std::string& machineRoot) {
    return machineRoot + "/sim/installer/scenario.json";
}

// The writer escapes each string, so arguments with quotes or newlines still take exactly one
// line.
std::string ToJsonLine(const Run& run) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("arguments");
    writer.StartArray();
    for (const std::string& argument : run.arguments) {
        writer.String(argument.c_str(), static_cast<rapidjson::SizeType>(argument.size()));
    }
    writer.EndArray();
    writer.Key("uid");
    writer.Uint(run.uid);
    writer.Key("working_folder");
    writer.String(run.workingFolder.c_str(),
                  static_cast<rapidjson::SizeType>(run.workingFolder.size()));
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// mkdir results are ignored; folders that already exist are fine, and any other failure shows up
// when open fails.
bool AppendRun(const std::string& machineRoot, const Run& run) {
    ::mkdir((machineRoot + "/sim").c_str(), 0755);
    ::mkdir((machineRoot + "/sim/installer").c_str(), 0755);
    // O_APPEND puts each write at the current end, so lines from separate runs follow each other
    // instead of overwriting.
    const int fd =
        ::open(RecordPath(machineRoot).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::string line = ToJsonLine(run);
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
    // A short write counts as failure, as does any error other than EINTR, which is retried.
    return written == static_cast<ssize_t>(line.size());
}

bool ScenarioExitCode(const std::string& machineRoot, int& exitCode) {
    // Set first, so every early return leaves 0 unless an integer member is read.
    exitCode = 0;
    std::ifstream in(ScenarioPath(machineRoot), std::ios::binary);
    // A scenario that cannot be opened counts as no scenario and gives 0, not an error.
    if (!in) {
        return true;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rapidjson::Document scenario;
    // Iterative parsing does not recurse, so deeply nested input cannot exhaust the stack.
    scenario.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    if (scenario.HasParseError() || !scenario.IsObject()) {
        return false;
    }
    const auto code = scenario.FindMember("exit_code");
    if (code == scenario.MemberEnd()) {
        return true;
    }
    // Only a JSON integer in int range counts: 3 passes, while 3.0, "3" or 4294967296 make the
    // scenario invalid.
    if (!code->value.IsInt()) {
        return false;
    }
    exitCode = code->value.GetInt();
    return true;
}

}  // namespace installersim
