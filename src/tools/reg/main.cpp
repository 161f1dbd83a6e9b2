// reg: the emulated machine's registry tool, with the command line of the Windows tool of the
// same name (see kUsage). A command that writes sets the machine up first (ZelSetUpMachine); query
// and export set nothing up and refuse a folder that holds no machine. Exit code 0 on
// success, 1 on failure and on invalid syntax (as the Windows tool), 0 for /? and --help.
// One switch of its own: /scrambled with `add` writes the value, and with `query /v` reads it,
// in the system's scrambled registry form (the policy state under Software\Quillon\ZEL\Settings);
// /scrambled:automation does the same with the machine's automation key text (the values test
// tools write for the retail check under SOFTWARE\Quillon\Wardhall).
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <vector>

#include "RegFile.h"
#include "Scrambled.h"
#include "zelmachine.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace {

using namespace regtool;

constexpr char kUsage[] =
    "usage: reg query  KeyName [/v ValueName | /ve] [/s] [/reg:32 | /reg:64]\n"
    "       reg add    KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]\n"
    "                  [/reg:32 | /reg:64] [/scrambled | /scrambled:automation]\n"
    "       reg delete KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
    "       reg export KeyName FileName [/y] [/reg:32 | /reg:64]\n"
    "       reg import FileName [/reg:32 | /reg:64]\n"
    "  KeyName    HKLM, HKCU, HKCR or HKU (or the long names) and the subkey: HKLM\\Software\\X\n"
    "  /scrambled with add writes, with query /v reads the value in the system's scrambled\n"
    "             form; /scrambled:automation with the machine's automation key text\n"
    "  /?, --help this text; --version the tool's version record\n"
    "The registry is that of the machine named by ZEL_MACHINE_ROOT.\n"
    "Exit code: 0 done, 1 failed or invalid syntax (the reason on standard error).\n";

constexpr zeltool::ToolSpec kTool{
    .name = "reg", .usage = kUsage, .syntax = zeltool::Syntax::Windows};

struct Options {
    std::vector<std::string> positional;
    std::map<std::string, std::string> named;  // lower-case switch -> its argument ("" for none)
    bool Has(const char* name) const { return named.count(name) != 0; }
    bool Scrambled() const { return Has("/scrambled") || Has("/scrambled:automation"); }
    // The machine key text a scrambled value is written and read with.
    Ambertide::scramble::KeyKind ScramblerKey() const {
        return Has("/scrambled:automation") ? Ambertide::scramble::KeyKind::Automation
                                            : Ambertide::scramble::KeyKind::RegistryValue;
    }
    std::string Get(const char* name) const {
        auto it = named.find(name);
        return it == named.end() ? std::string() : it->second;
    }
};

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The switches the tool knows; any other argument (a Linux path such as /tmp/x.reg) is positional.
bool IsSwitch(const std::string& name) {
    const std::string lower = Lower(name);
    for (const char* known : {"/v", "/ve", "/va", "/t", "/s", "/d", "/f", "/y", "/reg:32",
                              "/reg:64", "/scrambled", "/scrambled:automation"}) {
        if (lower == known) {
            return true;
        }
    }
    return false;
}

// An argument with the shape of a switch ("/bogus", "-x", "/reg:16") that is none of the tool's:
// a path has a second '/' or a dot, a key name never starts with '/' or '-'.
bool LooksLikeSwitch(const std::string& arg) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) {
        return false;
    }
    if (arg[0] == '-') {
        return true;
    }
    for (size_t i = 1; i < arg.size(); ++i) {
        const char c = arg[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':')) {
            return false;
        }
    }
    return true;
}

// Switches that take an argument.
bool TakesArgument(const std::string& name, const std::string& command) {
    return name == "/v" || name == "/t" || name == "/d" || (name == "/s" && command == "add");
}

// The switches and positional arguments; false with what is wrong in `error`.
bool Parse(int argc, char** argv, const std::string& command, Options& options,
           std::string& error) {
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') && IsSwitch("/" + arg.substr(1))) {
            const std::string name = Lower("/" + arg.substr(1));
            if (options.named.count(name) != 0) {
                error = "The switch " + name + " is given twice.";
                return false;
            }
            if (TakesArgument(name, command)) {
                if (i + 1 >= argc) {
                    error = "The switch " + name + " needs a value.";
                    return false;
                }
                options.named[name] = argv[++i];
            } else {
                options.named[name] = "";
            }
        } else if (LooksLikeSwitch(arg)) {
            error = "Unknown switch " + zeltool::Shortened(arg) + ".";
            return false;
        } else {
            options.positional.push_back(arg);
        }
    }
    return true;
}

// What is wrong with the switches given together, or with the command; empty when nothing is.
std::string Conflict(const Options& o, const std::string& command) {
    if (command != "query" && command != "add" && command != "delete" && command != "export" &&
        command != "import") {
        return "Unknown operation " + zeltool::Shortened(command) + ".";
    }
    if (o.Has("/reg:32") && o.Has("/reg:64")) {
        return "/reg:32 and /reg:64 exclude each other.";
    }
    if (o.Has("/v") && o.Has("/ve")) {
        return "/v and /ve exclude each other.";
    }
    if (o.Has("/scrambled") && o.Has("/scrambled:automation")) {
        return "/scrambled and /scrambled:automation exclude each other.";
    }
    if (o.Scrambled() && command != "add" && !(command == "query" && o.Has("/v"))) {
        return "/scrambled goes with add, or with query /v.";
    }
    return {};
}

int Fail(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

int Done() {
    std::cout << "The operation completed successfully.\n";
    return 0;
}

bool Confirm(const std::string& question) {
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    return SameNoCase(answer.c_str(), "y") || SameNoCase(answer.c_str(), "yes");
}

void PrintValue(const NamedData& v) {
    std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    "
              << TypeName(v.data.type) << "    " << FormatForQuery(v.data) << "\n";
}

LSTATUS QueryTree(HKEY parent, const std::string& subKey, const std::string& display, REGSAM view,
                  bool recurse) {
    OpenKey key;
    if (LSTATUS e = Open(parent, subKey, KEY_READ | view, key)) {
        return e;
    }
    std::vector<NamedData> values;
    std::vector<std::string> children;
    if (LSTATUS e = ListValues(key.get(), values)) {
        return e;
    }
    if (LSTATUS e = ListSubKeys(key.get(), children)) {
        return e;
    }
    std::cout << "\n" << display << "\n";
    for (const auto& v : values) {
        PrintValue(v);
    }
    for (const auto& child : children) {
        if (recurse) {
            if (LSTATUS e = QueryTree(key.get(), child, display + "\\" + child, 0, true)) {
                return e;
            }
        } else {
            std::cout << display << "\\" << child << "\n";
        }
    }
    return ERROR_SUCCESS;
}

int QueryScrambled(const KeyPath& path, const Options& o, REGSAM view) {
    Data data;
    if (LSTATUS e = ReadScrambled(path, view, Wide(o.Get("/v")), data, o.ScramblerKey())) {
        return Fail(ErrorText(e));
    }
    std::cout << "\n" << path.Full() << "\n";
    PrintValue({o.Get("/v"), std::move(data)});
    std::cout << "\n";
    return 0;
}

int Query(const KeyPath& path, const Options& o, REGSAM view) {
    if (o.Scrambled()) {
        return QueryScrambled(path, o, view);
    }
    if (o.Has("/v") || o.Has("/ve")) {
        OpenKey key;
        if (LSTATUS e = Open(path.root, path.subKey, KEY_READ | view, key)) {
            return Fail(ErrorText(e));
        }
        std::u16string name = Wide(o.Get("/v"));
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS e = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
        std::vector<BYTE> data(size);
        if (e == ERROR_SUCCESS) {
            e = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &size);
        }
        if (e != ERROR_SUCCESS) {
            return Fail(ErrorText(e));
        }
        data.resize(size);
        std::cout << "\n" << path.Full() << "\n";
        PrintValue({o.Get("/v"), Data{type, std::move(data)}});
        std::cout << "\n";
        return 0;
    }
    if (LSTATUS e = QueryTree(path.root, path.subKey, path.Full(), view, o.Has("/s"))) {
        return Fail(ErrorText(e));
    }
    std::cout << "\n";
    return 0;
}

// What add writes beside the key: nothing (a key alone) or a value's data; `error` says why the
// switches give neither (an unknown type, data that does not fit it).
struct AddedValue {
    std::optional<Data> data;
    std::string error;
};

AddedValue ParseAddedValue(const Options& o) {
    DWORD type = REG_SZ;
    if (o.Has("/t")) {
        auto t = TypeFromName(o.Get("/t"));
        if (!t) {
            return {std::nullopt,
                    "ERROR: Invalid key type " + zeltool::Shortened(o.Get("/t")) + "."};
        }
        type = *t;
    }
    AddedValue value;
    if (o.Has("/v") || o.Has("/ve") || o.Has("/d") || o.Has("/t")) {
        value.data = ParseCommandLineData(type, o.Get("/d"), o.Has("/s") ? o.Get("/s") : "\\0");
        if (!value.data) {
            value.error =
                "ERROR: Invalid syntax. The data does not fit the type " + TypeName(type) + ".";
        }
    }
    return value;
}

int Add(const KeyPath& path, const Options& o, REGSAM view, const std::optional<Data>& data) {
    OpenKey key;
    if (LSTATUS e = Create(path.root, path.subKey, KEY_ALL_ACCESS | view, key)) {
        return Fail(ErrorText(e));
    }
    if (!data) {
        return Done();
    }
    std::u16string name = Wide(o.Get("/v"));
    DWORD size = 0;
    if (!o.Has("/f") &&
        RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, &size) == 0 &&
        !Confirm("Value " + (o.Has("/ve") ? std::string("(Default)") : o.Get("/v")) +
                 " exists, overwrite")) {
        std::cout << "The operation was cancelled.\n";
        return 1;
    }
    if (o.Scrambled()) {
        LSTATUS e = WriteScrambled(path, view, name, *data, o.ScramblerKey());
        return e == ERROR_SUCCESS ? Done() : Fail(ErrorText(e));
    }
    if (LSTATUS e = RegSetValueExW(key.get(), name.c_str(), 0, data->type, data->bytes.data(),
                                   static_cast<DWORD>(data->bytes.size()))) {
        return Fail(ErrorText(e));
    }
    return Done();
}

int Delete(const KeyPath& path, const Options& o, REGSAM view) {
    const bool values = o.Has("/v") || o.Has("/ve") || o.Has("/va");
    if (!o.Has("/f")) {
        std::string what = values ? "Delete the registry value " +
                                        (o.Has("/v") ? o.Get("/v") : std::string("(Default)"))
                                  : "Permanently delete the registry key " + path.Full();
        if (!Confirm(what)) {
            std::cout << "The operation was cancelled.\n";
            return 1;
        }
    }
    if (!values) {
        if (IsProtectedKey(path)) {
            return Fail(
                "ERROR: Invalid key name. A root key or a hive's top key cannot be "
                "deleted.");
        }
        // Open the key in the requested view first, so the deletion follows the redirection.
        OpenKey target;
        LSTATUS e = Open(path.root, path.subKey, KEY_READ | view, target);
        if (e == ERROR_SUCCESS) {
            e = static_cast<LSTATUS>(SHDeleteKeyW(target.get(), u""));
        }
        return e == ERROR_SUCCESS ? Done() : Fail(ErrorText(e));
    }
    OpenKey key;
    if (LSTATUS e = Open(path.root, path.subKey, KEY_ALL_ACCESS | view, key)) {
        return Fail(ErrorText(e));
    }
    std::vector<std::string> names;
    if (o.Has("/va")) {
        std::vector<NamedData> all;
        if (LSTATUS e = ListValues(key.get(), all)) {
            return Fail(ErrorText(e));
        }
        for (const auto& v : all) {
            names.push_back(v.name);
        }
    } else {
        names.push_back(o.Get("/v"));
    }
    for (const auto& name : names) {
        if (LSTATUS e = RegDeleteValueW(key.get(), Wide(name).c_str())) {
            return Fail(ErrorText(e));
        }
    }
    return Done();
}

// Invalid syntax, as the Windows tool reports it (exit 1), naming what is wrong.
int Usage(const std::string& reason) {
    return Fail("ERROR: Invalid syntax. " + reason + "\nType \"reg /?\" for usage.");
}

int Run(int argc, char** argv) {
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    if (argc < 2) {
        return Usage("No operation given.");
    }
    // Text that is not UTF-8 would become other text (an empty value name names the default
    // value): such an argument is refused before anything is done.
    for (int i = 1; i < argc; ++i) {
        if (!IsUtf8(argv[i])) {
            return Fail("ERROR: Invalid syntax. Argument " + std::to_string(i) +
                        " is not valid UTF-8 text.");
        }
    }
    const std::string command = Lower(argv[1]);
    Options o;
    std::string error;
    if (!Parse(argc, argv, command, o, error)) {
        return Usage(error);
    }
    if (const std::string conflict = Conflict(o, command); !conflict.empty()) {
        return Usage(conflict);
    }
    const size_t wanted = command == "export" ? 2 : 1;
    if (o.positional.size() < wanted) {
        return Usage(command == "import" ? "No file named." : "No key named.");
    }
    if (o.positional.size() > wanted) {
        return Usage("Too many arguments: " + zeltool::Shortened(o.positional[wanted]) + ".");
    }
    // The key and the data are checked before the machine is: a typo is named wherever it is run.
    std::optional<KeyPath> path;
    if (command != "import") {
        path = ParseKeyPath(o.positional[0]);
    }
    if (command != "import" && !path) {
        return Fail("ERROR: Invalid key name " + zeltool::Shortened(o.positional[0]) +
                    ": it starts with HKLM, HKCU, HKCR or HKU.");
    }
    const AddedValue added = command == "add" ? ParseAddedValue(o) : AddedValue{};
    if (!added.error.empty()) {
        return Fail(added.error);
    }
    // query and export only read: they set nothing up and copy no key, and a folder that holds
    // no machine is named as such. The commands that write set the machine up first.
    const bool reads = command == "query" || command == "export";
    if (const std::string problem =
            reads ? zeltool::MachineProblem() : zeltool::MachineRootProblem();
        !problem.empty()) {
        return Fail("ERROR: " + problem + ".");
    }
    const REGSAM view = o.Has("/reg:32") ? KEY_WOW64_32KEY : o.Has("/reg:64") ? KEY_WOW64_64KEY : 0;
    if (!reads) {
        const DWORD setUp = ZelSetUpMachine();
        if (setUp != ERROR_SUCCESS && setUp != ERROR_ACCESS_DENIED) {
            return Fail(ErrorText(static_cast<LSTATUS>(setUp)));
        }
    }
    std::string message;
    if (command == "import") {
        LSTATUS e = ImportFile(o.positional[0], view, message);
        return e == ERROR_SUCCESS ? Done() : Fail(e == -1 ? message : ErrorText(e));
    }
    if (command == "query") {
        return Query(*path, o, view);
    }
    if (command == "add") {
        return Add(*path, o, view, added.data);
    }
    if (command == "delete") {
        return Delete(*path, o, view);
    }
    if (command == "export") {
        std::error_code unknown;  // a file that cannot be looked at is not there to overwrite
        if (!o.Has("/y") && std::filesystem::exists(o.positional[1].c_str(), unknown) &&
            !Confirm("File " + o.positional[1] + " already exists. Overwrite")) {
            std::cout << "The operation was cancelled.\n";
            return 1;
        }
        LSTATUS e = ExportTree(*path, view, o.positional[1], message);
        return e == ERROR_SUCCESS ? Done() : Fail(e == -1 ? message : ErrorText(e));
    }
    return Usage("Unknown operation " + zeltool::Shortened(command) + ".");
}

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        return Fail(std::string("ERROR: ") + e.what());
    }
}
