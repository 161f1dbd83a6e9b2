/*
 * Writes a registry subtree to a text file in the registry editor's format and reads such files
 * back into the registry. Export walks the tree depth-first into a memory stream, then writes the
 * text through a temporary file that is renamed over the target. Import decodes the file to UTF-8
 * and joins wrapped lines. It then turns every line into a checked ImportStep, and only after the
 * whole file parses does it apply the steps in order inside RunAsOneChange. CheckImportFile runs
 * the same reading and checking and applies nothing.
 */
#include "RegFile.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "zelprotect.h"
#include "zeltool/CodeText.h"

namespace regtool {

namespace {

// Compared exactly with the first logical line on import, with REGEDIT4 accepted too, so a leading
// blank or any other text there makes the file not a registry file.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// Writes one key's section, then its values, then each subkey's section below it, depth-first. The
// first failing open or listing ends the whole walk with that error. The view flag is given only
// at the top, and subkeys are opened relative to the handle already opened in that view, hence the
// 0 in the recursive call.
LSTATUS ExportKey(HKEY parent, const std::string& subKey, const std::string& displayName,
                  REGSAM view, std::ostream& out) {
    OpenKey key;
    if (LSTATUS e = Open(parent, subKey, KEY_READ | view, key)) {
        return e;
    }
    out << "\r\n[" << displayName << "]\r\n";
    std::vector<NamedData> values;
    if (LSTATUS e = ListValues(key.get(), values)) {
        return e;
    }
    for (const auto& v : values) {
        // ListValues gives the default value an empty name, so an empty name is what marks the
        // line as the default value.
        out << FormatExportLine(v.name, v.name.empty(), v.data) << "\r\n";
    }
    std::vector<std::string> children;
    if (LSTATUS e = ListSubKeys(key.get(), children)) {
        return e;
    }
    for (const auto& child : children) {
        if (LSTATUS e = ExportKey(key.get(), child, displayName + "\\" + child, 0, out)) {
            return e;
        }
    }
    return ERROR_SUCCESS;
}

// The file's text as UTF-8, whatever of the two encodings it is in.
bool ReadText(const std::string& file, std::string& text) {
    // Opened in binary mode so CR LF pairs and UTF-16 bytes reach the buffer unchanged.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    // FF FE is the UTF-16LE byte-order mark: the mark is dropped and the rest is converted. TextOf
    // stops at the first null, so the two zero bytes appended make the text end even when the file
    // holds no null of its own.
    if (text.size() >= 2 && static_cast<BYTE>(text[0]) == 0xFF &&
        static_cast<BYTE>(text[1]) == 0xFE) {
        std::vector<BYTE> bytes(text.begin() + 2, text.end());
        bytes.push_back(0);
        bytes.push_back(0);
        text = TextOf(bytes);
    } else if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        // A UTF-8 byte-order mark is dropped so that the header line compares equal; any other
        // text is kept as it is.
        text.erase(0, 3);
    }
    return true;
}

// The logical lines: a line ending in '\' continues on the next (hex data is wrapped so).
std::vector<std::string> LogicalLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline splits on LF only, so the CR of each CR LF ending is removed here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The wrapped part of a line is indented, so its leading blanks and tabs are dropped
        // before it is appended.
        if (!current.empty()) {
            size_t start = line.find_first_not_of(" \t");
            line = start == std::string::npos ? std::string() : line.substr(start);
        }
        if (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos) {
            current += line.substr(0, line.size() - 1);
            continue;
        }
        lines.push_back(current + line);
        current.clear();
    }
    // Text still held back at the end of the file is kept as a last line.
    if (!current.empty()) {
        lines.push_back(current);
    }
    return lines;
}

}  // namespace

LSTATUS ExportTree(const KeyPath& path, REGSAM view, const std::string& file,
                   std::string& message) {
    // The whole text is built in memory first, so a registry error from ExportKey returns before
    // any file is touched, and it needs no message.
    std::ostringstream out;
    out << kHeader << "\r\n";
    if (LSTATUS e = ExportKey(path.root, path.subKey, path.Full(), view, out)) {
        return e;
    }
    out << "\r\n";
    // The file is written beside its name and renamed over it. Whatever stands at the temporary
    // name (a link, a pipe, a stale file another user left in a shared folder) is removed, never
    // written through; the new file is made by the layer's checked create, mode 0644 whatever
    // the umask, and whatever took the name meanwhile is refused after the open.
    const std::string temp = file + ".tmp";
    const auto temp16 = win32::Utf8ToUtf16(temp);
    const auto file16 = win32::Utf8ToUtf16(file);
    if (!temp16.ok() || !file16.ok()) {
        message = "ERROR: Cannot write the file " + file + " (the name is not UTF-8).";
        return -1;
    }
    const std::string text = out.str();
    // Whatever stands at the temporary name is removed first; a failed delete, as when nothing is
    // there, is ignored.
    DeleteFileW(temp16->c_str());
    HANDLE handle = ZelCreateCheckedFile(temp16->c_str(), GENERIC_WRITE, 0644);
    if (handle == INVALID_HANDLE_VALUE) {
        message = "ERROR: Cannot write the file " + file + " (" + temp + ": " +
                  zeltool::CodeText(zeltool::CodeKind::Win32, GetLastError()) + ").";
        return -1;
    }
    bool written = true;
    // Each WriteFile call gets at most 1 MiB, which keeps the count within a DWORD. A call that
    // writes nothing ends the loop as a failure instead of repeating forever.
    for (size_t at = 0; written && at < text.size();) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - at, 1u << 20));
        written = WriteFile(handle, text.data() + at, chunk, &wrote, nullptr) && wrote > 0;
        at += wrote;
    }
    // SetEndOfFile and the flush run only after every write succeeded, so the bytes are flushed
    // before the rename makes them the file.
    written = written && SetEndOfFile(handle) && FlushFileBuffers(handle);
    // The error is taken before CloseHandle, which may change the last error.
    const DWORD writeError = written ? 0 : GetLastError();
    CloseHandle(handle);
    // The rename replaces an existing target. On any failure the temporary file is deleted.
    if (!written || !MoveFileExW(temp16->c_str(), file16->c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // If writing succeeded, the failure is the rename's and is read now; otherwise the saved
        // write error is used.
        const DWORD error = written ? GetLastError() : writeError;
        DeleteFileW(temp16->c_str());
        message = "ERROR: Cannot write the file " + file + " (" +
                  zeltool::CodeText(zeltool::CodeKind::Win32, error) + ").";
        return -1;
    }
    return ERROR_SUCCESS;
}

namespace {

// One change a registry file asks for, checked before anything is applied.
struct ImportStep {
    // DeleteTree and OpenKey start a section and change which key later values go to. SetValue and
    // DeleteValue act on the key of the latest OpenKey.
    enum class Kind { DeleteTree, OpenKey, SetValue, DeleteValue } kind;
    KeyPath path;         // DeleteTree, OpenKey
    std::u16string name;  // SetValue, DeleteValue
    Data data;            // SetValue
};

// Parses and checks every line; -1 with `message` naming the first bad line.
LSTATUS ParseImport(const std::string& file, const std::vector<std::string>& lines,
                    std::vector<ImportStep>& steps, std::string& message) {
    // inKey is true only inside a [key] section. A value line before any section, or after a
    // [-key] section, is an invalid line.
    bool inKey = false;
    // Starts at 1, past the header that ReadImport already checked. The reported number i + 1
    // counts logical lines from 1, so joined lines count as one.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == ';') {
            continue;
        }
        const auto bad = [&](const char* why) {
            message = "ERROR: Invalid line " + std::to_string(i + 1) + " in " + file + why;
            return -1;
        };
        if (line[0] == '[') {
            if (line.back() != ']') {
                return bad(".");
            }
            // A leading '-' asks for the key's deletion, and the substring drops the brackets and
            // the dash: [-HKCU\A] (9 characters) gives substr(2, 6) = HKCU\A. Both [] and [-] give
            // an empty path, which ParseKeyPath refuses.
            const bool remove = line.size() > 2 && line[1] == '-';
            auto path = ParseKeyPath(line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2)));
            if (!path) {
                return bad(".");
            }
            // Protected keys are refused while parsing, so such a file changes nothing at all.
            if (remove && IsProtectedKey(*path)) {
                return bad(": a root key or a hive's top key cannot be deleted.");
            }
            steps.push_back(
                {remove ? ImportStep::Kind::DeleteTree : ImportStep::Kind::OpenKey, *path, {}, {}});
            inKey = !remove;
            continue;
        }
        auto value = ParseExportLine(line);
        // A line ParseExportLine cannot read is invalid; one with its remove flag set becomes a
        // DeleteValue step.
        if (!value || !inKey) {
            return bad(".");
        }
        steps.push_back({value->remove ? ImportStep::Kind::DeleteValue : ImportStep::Kind::SetValue,
                         {},
                         Wide(value->name),
                         std::move(value->data)});
    }
    return ERROR_SUCCESS;
}

// Applies the steps in file order with one key open at a time. The first error ends the run and is
// returned to RunAsOneChange.
LSTATUS ApplyImport(const std::vector<ImportStep>& steps, REGSAM view) {
    OpenKey current;
    for (const ImportStep& step : steps) {
        LSTATUS e = ERROR_SUCCESS;
        switch (step.kind) {
            case ImportStep::Kind::DeleteTree: {
                // The open key is closed at each section start, so values never reach an earlier
                // section's key and Open or Create gets an empty OpenKey to write into.
                current.reset();
                OpenKey parent;
                // The root is opened with an empty subkey to get a handle in the requested view,
                // and the tree is then deleted below that handle.
                e = Open(step.path.root, "", KEY_ALL_ACCESS | view, parent);
                if (e == ERROR_SUCCESS) {
                    e = RegDeleteTreeW(parent.get(), Wide(step.path.subKey).c_str());
                    // Deleting a key that does not exist counts as done.
                    e = e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
                }
                break;
            }
            case ImportStep::Kind::OpenKey:
                current.reset();
                // Opens the key, or makes it when it is missing.
                e = Create(step.path.root, step.path.subKey, KEY_ALL_ACCESS | view, current);
                break;
            case ImportStep::Kind::SetValue:
                // current is open here: ParseImport accepts values only after a [key] section, and
                // a failed Create has already ended the run.
                e = RegSetValueExW(current.get(), step.name.c_str(), 0, step.data.type,
                                   step.data.bytes.data(),
                                   static_cast<DWORD>(step.data.bytes.size()));
                break;
            case ImportStep::Kind::DeleteValue:
                e = RegDeleteValueW(current.get(), step.name.c_str());
                // A value that does not exist counts as removed.
                e = e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
                break;
        }
        if (e != ERROR_SUCCESS) {
            return e;
        }
    }
    return ERROR_SUCCESS;
}

// Reads `file` and checks every line; -1 with `message` for a file that cannot be read or parsed.
LSTATUS ReadImport(const std::string& file, std::vector<ImportStep>& steps, std::string& message) {
    std::string text;
    if (!ReadText(file, text)) {
        message = "ERROR: Error opening the file. There may be a disk or file system error.";
        return -1;
    }
    // Checked on the decoded text, so a UTF-16 file is tested after its conversion to UTF-8.
    if (!IsUtf8(text)) {
        message = "ERROR: The file " + file + " is not valid UTF-8 or UTF-16 text.";
        return -1;
    }
    auto lines = LogicalLines(text);
    // An empty file, or one whose first line is neither header, is refused before any line is
    // parsed.
    if (lines.empty() || (lines[0] != kHeader && lines[0] != "REGEDIT4")) {
        message = "ERROR: The specified file is not a registry file.";
        return -1;
    }
    return ParseImport(file, lines, steps, message);
}

}  // namespace

LSTATUS CheckImportFile(const std::string& file, std::string& message) {
    std::vector<ImportStep> steps;
    // The steps are parsed and then dropped; the result and message are exactly those of
    // ReadImport.
    return ReadImport(file, steps, message);
}

LSTATUS ImportFile(const std::string& file, REGSAM view, std::string& message) {
    // The whole file is checked first and applied as one change: all of it or nothing.
    std::vector<ImportStep> steps;
    // A -1 from reading passes through with its message, so the caller can tell it from a registry
    // error.
    if (LSTATUS e = ReadImport(file, steps, message)) {
        return e;
    }
    // ApplyImport's status passes through RunAsOneChange as a DWORD, and the result is cast back
    // to LSTATUS.
    return static_cast<LSTATUS>(
        RunAsOneChange([&] { return static_cast<DWORD>(ApplyImport(steps, view)); }));
}

}  // namespace regtool
