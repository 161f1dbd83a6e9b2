// Mutexes, events and waits. Named objects are shared by every process of the emulated
// machine ("Global\" names) or of one session (other names); unnamed ones are private to the
// process.
//
// Who may do what: only root creates "Global\" objects (Windows asks a privilege users lack);
// a create of a "Global\" name by another user fails with ERROR_ACCESS_DENIED, and an existing
// one opens only where its security lets that user. A session's names are per user. No lock
// file of the machine can be held by one user to stall another user's process.
//
// Differences from Windows: the state of a named object lives in a file that every process of
// its user maps, behind a lock. A wait takes that lock by its own timeout (never giving up
// sooner than 2 s) and answers WAIT_TIMEOUT when a process of the same user holds it longer;
// the calls without a timeout (create, open, set, reset, release) wait for it at most 30 s and
// then fail with ERROR_TIMEOUT. On Windows the kernel holds these locks and nothing waits.
#pragma once

#include "minwindef.h"
#include "winnt.h"

#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define MUTANT_QUERY_STATE 0x0001
#define MUTEX_MODIFY_STATE MUTANT_QUERY_STATE
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTANT_QUERY_STATE)
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

#define CREATE_MUTEX_INITIAL_OWNER 0x00000001
#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002

// Differences from Windows: access rights are checked against the object file's owner-only
// mode, not against a descriptor; the rights asked for are not recorded per handle.
WINBASEAPI HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCWSTR lpName);
WINBASEAPI HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WINBASEAPI BOOL WINAPI ReleaseMutex(HANDLE hMutex);

WINBASEAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCWSTR lpName);
WINBASEAPI HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);

WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds);

WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);
