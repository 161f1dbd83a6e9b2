// The framework's file seam: one call per virtual operation (a file-system function of the
// foundation library or one Win32 call), plus the whole-file text read and write that the host
// programs' configuration code uses. Stateless.
//
// Not carried over: the directory-change watch, PathFindFileNameW, GetLongPathNameW, SleepEx
// and CancelIoEx have no caller in the system and no counterpart in the Windows layer.
#pragma once

#include <string>

#include <windows.h>

namespace Ostrand {

class PathAPI {
public:
    virtual ~PathAPI();
    // True when the path is non-empty, its attributes can be read and it is not a folder.
    virtual bool isFile(LPCWSTR path);
    virtual bool isDirectory(LPCWSTR path);
    virtual bool isRegularFile(LPCWSTR path);
    virtual bool deleteFiles(LPCWSTR pattern, bool recurse);
    // True when the folder exists afterwards (parents are created).
    virtual bool createDirectory(LPCWSTR path);
    virtual bool removeDirectory(LPCWSTR path);
    virtual HANDLE createFile(LPCWSTR name, DWORD access, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                              HANDLE templateFile);
    virtual BOOL moveFile(LPCWSTR from, LPCWSTR to);
    virtual BOOL deleteFile(LPCWSTR path);
    virtual BOOL closeHandle(HANDLE handle);
    virtual HANDLE findFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
    virtual BOOL findNextFile(HANDLE find, LPWIN32_FIND_DATAW data);
    virtual BOOL findClose(HANDLE find);
    virtual DWORD getLastError();
    // The file as text: one character per byte, each CR LF read as one line feed. False, text
    // untouched, when the file cannot be opened or read.
    virtual bool readFile(const std::u16string& path, std::u16string& text);
    // Replaces the file with the text and a line end, each line feed written as CR LF, one byte
    // per character. False when it cannot be opened or written, and (file untouched) for a text
    // holding a character above 255, which one byte cannot carry.
    virtual bool writeFile(const std::u16string& path, const std::u16string& text);
};

}  // namespace Ostrand
