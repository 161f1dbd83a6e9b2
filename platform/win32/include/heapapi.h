// The process heap: the handle of the heap the C library allocates from, and its compaction.
// As on Windows, blocks from half a megabyte up are taken from the system by themselves and go
// back to it when freed (the layer fixes the C library's bound for that when it is loaded).
#pragma once

#include "minwindef.h"

// The handle of the process's default heap (a fixed pseudo-handle; never closed).
WINBASEAPI HANDLE WINAPI GetProcessHeap(void);

// Coalesces the heap's free blocks and gives the memory they cover back to the system.
// Differences from Windows: the C library's allocator keeps no record of its largest free
// block, so on success the result is 0 with the last error ERROR_SUCCESS (Windows answers 0
// that way only for a heap without free blocks); flags other than 0 fail with
// ERROR_NOT_SUPPORTED; a handle other than GetProcessHeap's fails with ERROR_INVALID_HANDLE.
WINBASEAPI SIZE_T WINAPI HeapCompact(HANDLE hHeap, DWORD dwFlags);
