// reg: the emulated machine's registry tool, with the command line of the Windows tool of the
// same name:
//   reg query  KeyName [/v ValueName | /ve] [/s] [/reg:32 | /reg:64]
//   reg add    KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f] [/reg:32 |
//   /reg:64] reg delete KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64] reg export
//   KeyName FileName [/y] [/reg:32 | /reg:64] reg import FileName [/reg:32 | /reg:64]
// It sets the machine up first (ZelSetUpMachine). Exit code 0 on success, 1 on failure.
// One switch of its own: /scrambled with `add` writes the value, and with `query /v` reads it,
// in the system's scrambled registry form (the policy state under Software\Quillon\ZEL\Settings);
// /scrambled:automation does the same with the machine's automation key text (the values test
// tools write for the retail check under SOFTWARE\Quillon\Wardhall).
#include <strings.h>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <vector>

#include "RegFile.h"
#include "Scrambled.h"
#include "zelmachine.h"

namespace {

using namespace regtool;

// Parse fills this. Switch names are keys in lower case with a leading '-' turned into '/', so -V
// and /v are the same switch.
struct Options {
    std::vector<std::string> positional;
    // A switch maps to its argument, or to "" when it takes none.
    std::map<std::string, std::string> named;  // lower-case switch -> its argument ("" for none)
    bool Has(const char* name) const { return named.count(name) != 0; }
    // True for either scrambled form. Run refuses both together and refuses either outside add and
    // query /v.
    bool Scrambled() const { return Has("/scrambled") || Has("/scrambled:automation"); }
    // The machine key text a scrambled value is written and read with.
    Ambertide::scramble::KeyKind ScramblerKey() const {
        return Has("/scrambled:automation") ? Ambertide::scramble::KeyKind::Automation
                                            : Ambertide::scramble::KeyKind::RegistryValue;
    }
    // Returns "" both for a switch that is absent and for one without an argument. Callers use Has
    // to tell these apart, and with /ve the name "" selects the default value.
    std::string Get(const char* name) const {
        auto it = named.find(name);
        return it == named.end() ? std::string() : it->second;
    }
};

// The switches the tool knows; any other argument (a Linux path such as /tmp/x.reg) is positional.
bool IsSwitch(std::string name) {
    // Compared in lower case, so /VE and /Reg:64 are known switches.
    for (char& c : name) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    for (const char* known : {"/v", "/ve", "/va", "/t", "/s", "/d", "/f", "/y", "/reg:32",
                              "/reg:64", "/scrambled", "/scrambled:automation"}) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

// Switches that take an argument.
bool TakesArgument(const std::string& name, const std::string& command) {
    // /s takes a separator only for add. For query it is the recursion flag and takes nothing.
    return name == "/v" || name == "/t" || name == "/d" || (name == "/s" && command == "add");
}

// Starts at argv[2], after the command. A switch that takes an argument always consumes the next
// argv, even one starting with '/', so in "add K /v /d" the value name is "/d".
bool Parse(int argc, char** argv, const std::string& command, Options& options) {
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "/" or "-" and any unknown slash word, such as a Linux path, are kept as
        // positional arguments.
        if (arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') && IsSwitch("/" + arg.substr(1))) {
            std::string name = "/" + arg.substr(1);
            for (char& c : name) {
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            // A repeated switch, in any letter case, makes the whole command line a usage error.
            if (options.named.count(name) != 0) {
                return false;
            }
            if (TakesArgument(name, command)) {
                if (i + 1 >= argc) {
                    return false;
                }
                options.named[name] = argv[++i];
            } else {
                options.named[name] = "";
            }
        } else {
            options.positional.push_back(arg);
        }
    }
    return true;
}

int Fail(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

int Done() {
    std::cout << "The operation completed successfully.\n";
    return 0;
}

// Only "y" or "yes" in any letter case confirms. End of input counts as no.
bool Confirm(const std::string& question) {
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    return strcasecmp(answer.c_str(), "y") == 0 || strcasecmp(answer.c_str(), "yes") == 0;
}

// An empty name is shown as (Default).
void PrintValue(const NamedData& v) {
    std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    "
              << TypeName(v.data.type) << "    " << FormatForQuery(v.data) << "\n";
}

// Prints the key, its values, then its subkeys, either as plain lines or as full recursive
// listings when recurse is set. Each child is opened relative to the key handle already open, and
// the first error anywhere in the walk stops it and is returned.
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

// Reached only with /v, because Run refuses scrambled with query otherwise. ScramblerKey picks the
// automation key or the registry-value key.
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

// Three shapes: scrambled, one named or default value, or the key listing, recursive with /s.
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
        // The first call, with no buffer, asks only for the type and size. The buffer is then
        // sized and read, and the second call may report fewer bytes, which resize trims.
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

int Add(const KeyPath& path, const Options& o, REGSAM view) {
    // Without /t the type is REG_SZ.
    DWORD type = REG_SZ;
    if (o.Has("/t")) {
        auto t = TypeFromName(o.Get("/t"));
        if (!t) {
            return Fail("ERROR: Invalid key type " + o.Get("/t") + ".");
        }
        type = *t;
    }
    std::optional<Data> data;
    // Data is built only when a value switch or /d or /t was given, so "reg add K" just creates
    // the key. The default separator is the two-character text backslash-zero.
    if (o.Has("/v") || o.Has("/ve") || o.Has("/d") || o.Has("/t")) {
        data = ParseCommandLineData(type, o.Get("/d"), o.Has("/s") ? o.Get("/s") : "\\0");
        if (!data) {
            return Fail("ERROR: Invalid syntax. The data does not fit the type " + TypeName(type) +
                        ".");
        }
    }
    OpenKey key;
    if (LSTATUS e = Create(path.root, path.subKey, KEY_ALL_ACCESS | view, key)) {
        return Fail(ErrorText(e));
    }
    if (!data) {
        return Done();
    }
    std::u16string name = Wide(o.Get("/v"));
    DWORD size = 0;
    // Asks only when /f is missing and the value already exists. Declining exits 1 after the key
    // has already been created.
    if (!o.Has("/f") &&
        RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, &size) == 0 &&
        !Confirm("Value " + (o.Has("/ve") ? std::string("(Default)") : o.Get("/v")) +
                 " exists, overwrite")) {
        std::cout << "The operation was cancelled.\n";
        return 1;
    }
    // The scrambled write goes through WriteScrambled with the key path, not the handle opened
    // above.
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
    // /v, /ve or /va deletes values. Without any of them the whole key goes.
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
    // Confirmation has already happened, so the protected-key refusal comes after the question.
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
    // All names are collected before any deletion. The first failure stops the loop, and values
    // deleted before it stay deleted.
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

int Usage() {
    return Fail(
        "ERROR: Invalid syntax.\n"
        "Usage: reg query|add|delete KeyName [options] | reg export KeyName FileName [/y] | reg "
        "import FileName\n"
        "       with /reg:32 or /reg:64 for the registry view; add and query /v take /scrambled\n"
        "       (or /scrambled:automation, with the automation key) for a value in the scrambled\n"
        "       form.");
}

// The order is: UTF-8 check, command lower-cased, parse and switch conflicts, registry view,
// machine set-up, then dispatch on the command.
int Run(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    // Text that is not UTF-8 would become other text (an empty value name names the default
    // value): such an argument is refused before anything is done.
    for (int i = 1; i < argc; ++i) {
        if (!IsUtf8(argv[i])) {
            return Fail("ERROR: Invalid syntax. Argument " + std::to_string(i) +
                        " is not valid UTF-8 text.");
        }
    }
    std::string command = argv[1];
    for (char& c : command) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    Options o;
    // Conflicting pairs and scrambled use outside add and query /v are usage errors.
    if (!Parse(argc, argv, command, o) || (o.Has("/reg:32") && o.Has("/reg:64")) ||
        (o.Has("/v") && o.Has("/ve")) || (o.Has("/scrambled") && o.Has("/scrambled:automation")) ||
        (o.Scrambled() && command != "add" && !(command == "query" && o.Has("/v")))) {
        return Usage();
    }
    // A view of 0 means neither /reg:32 nor /reg:64 was given.
    const REGSAM view = o.Has("/reg:32") ? KEY_WOW64_32KEY : o.Has("/reg:64") ? KEY_WOW64_64KEY : 0;
    DWORD setUp = ZelSetUpMachine();
    // An access-denied result from the set-up does not stop the command.
    if (setUp != ERROR_SUCCESS && setUp != ERROR_ACCESS_DENIED) {
        return Fail(ErrorText(static_cast<LSTATUS>(setUp)));
    }
    std::string message;
    if (command == "import") {
        if (o.positional.size() != 1) {
            return Usage();
        }
        LSTATUS e = ImportFile(o.positional[0], view, message);
        // An error code of -1 means message holds ImportFile's own text, not a system code.
        return e == ERROR_SUCCESS ? Done() : Fail(e == -1 ? message : ErrorText(e));
    }
    // Export needs a key and a file name, and every other command needs exactly the key.
    size_t wanted = command == "export" ? 2 : 1;
    if (o.positional.size() != wanted) {
        return Usage();
    }
    auto path = ParseKeyPath(o.positional[0]);
    if (!path) {
        return Fail("ERROR: Invalid key name.");
    }
    if (command == "query") {
        return Query(*path, o, view);
    }
    if (command == "add") {
        return Add(*path, o, view);
    }
    if (command == "delete") {
        return Delete(*path, o, view);
    }
    if (command == "export") {
        // A successful stat means the file exists, and only then is confirmation asked, unless /y
        // is given.
        struct stat st {};
        if (!o.Has("/y") && ::stat(o.positional[1].c_str(), &st) == 0 &&
            !Confirm("File " + o.positional[1] + " already exists. Overwrite")) {
            std::cout << "The operation was cancelled.\n";
            return 1;
        }
        LSTATUS e = ExportTree(*path, view, o.positional[1], message);
        return e == ERROR_SUCCESS ? Done() : Fail(e == -1 ? message : ErrorText(e));
    }
    // Any command other than the five is a usage error, but only after set-up and a valid key
    // name.
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    // Any std::exception escaping Run is printed as "ERROR: " and its text, and exits 1.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        return Fail(std::string("ERROR: ") + e.what());
    }
}
