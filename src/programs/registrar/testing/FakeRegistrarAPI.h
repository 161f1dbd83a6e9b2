// Test double of the registrar's seam: folders, registry, trust and process start answer as
// set; folder creation, the lock file and its lock are the real ones (tests point the common
// folder at a temporary folder).
#pragma once

#include <string>
#include <vector>

#include <shlobj.h>

#include "foundation/OSInfo.h"
#include "programs/registrar/RegistrarAPI.h"

// Every answer is a public field that a test sets before the call, and the vectors record the
// calls in the order they came. Only folder creation and the closing of a handle the fake did not
// make reach the real RegistrarAPI.
class FakeRegistrarAPI : public RegistrarAPI {
public:
    bool secureSearch = true;
    HRESULT folderResult = S_OK;
    std::u16string commonFolder;
    LONG installDirResult = ERROR_SUCCESS;
    std::u16string installDir = u"/opt/installer";
    DWORD platform = Ambertide::internal::kPlatformX64;
    DWORD trusted = ERROR_SUCCESS;
    bool ownerProtected = true;
    std::u16string unsafePart;  // named when ownerProtected is false
    bool startSucceeds = true;
    DWORD exitCode = 0;
    std::u16string moduleFile = u"/opt/kit/TolvaneReg";

    std::vector<int> folderRequests;
    std::vector<std::u16string> started;
    std::vector<std::u16string> deletedAtRestart;
    // PendingFileRenameOperations as stored: what deleteAtRestart recorded (and what a test
    // put there); pendingResult answers its read when set to an error.
    std::u16string pending;
    LONG pendingResult = ERROR_SUCCESS;

    bool enableSecureDllSearch() override { return secureSearch; }
    // Every CSIDL asked for is recorded, failures included. On failure `path` keeps what the
    // caller had. With CSIDL_FLAG_CREATE set, the real folder is made at commonFolder.
    HRESULT getFolderPath(int csidl, std::u16string& path) override {
        folderRequests.push_back(csidl);
        if (SUCCEEDED(folderResult)) {
            path = commonFolder;
            if (csidl & CSIDL_FLAG_CREATE) {
                createDirectory(path);
            }
        }
        return folderResult;
    }
    LONG queryMachineString(const std::u16string& key, const std::u16string& name,
                            std::u16string& value) override {
        // Only this one key and value name answer. Any other read gives ERROR_FILE_NOT_FOUND
        // whatever installDirResult holds, and `value` is written only on success.
        if (key != u"Software\\Quillon\\QnInst\\InstallSettings" || name != u"Install Dir") {
            return ERROR_FILE_NOT_FOUND;
        }
        if (installDirResult == ERROR_SUCCESS) {
            value = installDir;
        }
        return installDirResult;
    }
    DWORD getPlatform() override { return platform; }
    DWORD isFileTrusted(const std::u16string&) override { return trusted; }
    bool isFileOwnerProtected(const std::u16string&, std::u16string& part) override {
        // A protected file clears `part`; only an unprotected one names unsafePart.
        part = ownerProtected ? std::u16string() : unsafePart;
        return ownerProtected;
    }
    bool createProcess(std::u16string commandLine, PROCESS_INFORMATION& process) override {
        // A failed start records nothing in `started` and leaves `process` as it was.
        if (!startSucceeds) {
            return false;
        }
        started.push_back(std::move(commandLine));
        // Both handles get a marker value that closeHandle below recognises, so closing them never
        // reaches the real call.
        process.hProcess = reinterpret_cast<HANDLE>(0x1000);
        process.hThread = reinterpret_cast<HANDLE>(0x1000);
        return true;
    }
    DWORD waitForSingleObject(HANDLE, DWORD) override { return WAIT_OBJECT_0; }
    bool getExitCodeProcess(HANDLE, DWORD& code) override {
        code = exitCode;
        return true;
    }
    bool closeHandle(HANDLE handle) override {
        // The fake's marker handle closes without the real call; any other handle goes to the base
        // class.
        return handle == reinterpret_cast<HANDLE>(0x1000) || RegistrarAPI::closeHandle(handle);
    }
    bool deleteAtRestart(const std::u16string& path) override {
        deletedAtRestart.push_back(path);
        // Each entry is the NT-prefixed path followed by an empty target, which is the
        // PendingFileRenameOperations form of a delete at restart.
        pending += u"\\??\\" + path + u'\0' + u'\0';
        return true;
    }
    LONG queryPendingRenames(std::u16string& list) override {
        if (pendingResult != ERROR_SUCCESS) {
            return pendingResult;
        }
        if (pending.empty()) {
            return ERROR_FILE_NOT_FOUND;
        }
        // The extra null ends the multi-string list. An empty `pending` answers
        // ERROR_FILE_NOT_FOUND, as a missing registry value would.
        list = pending + u'\0';
        return ERROR_SUCCESS;
    }
    DWORD getModuleFileName(std::u16string& path) override {
        path = moduleFile;
        // Returns the length in characters, the count the module file name call reports.
        return static_cast<DWORD>(path.size());
    }
};
