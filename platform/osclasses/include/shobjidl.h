// The shell's app-visibility interface (IAppVisibility) in Windows' method order, and its class,
// served on this machine by the in-process server OsClasses.so (platform/osclasses).
#pragma once

#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

typedef enum MONITOR_APP_VISIBILITY {
    MAV_UNKNOWN = 0,
    MAV_NO_APP_VISIBLE = 1,
    MAV_APP_VISIBLE = 2,
} MONITOR_APP_VISIBILITY;

// {7E5FE3D9-985F-4908-91F9-EE19F9FD1514}
DEFINE_GUID(CLSID_AppVisibility, 0x7E5FE3D9, 0x985F, 0x4908, 0x91, 0xF9, 0xEE, 0x19, 0xF9, 0xFD,
            0x15, 0x14);
// {2246EA2D-CAEA-4444-A3C4-6DE827E44313}
DEFINE_GUID(IID_IAppVisibility, 0x2246EA2D, 0xCAEA, 0x4444, 0xA3, 0xC4, 0x6D, 0xE8, 0x27, 0xE4,
            0x43, 0x13);

struct IAppVisibilityEvents;

struct IAppVisibility : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAppVisibilityOnMonitor(HMONITOR hMonitor,
                                                                MONITOR_APP_VISIBILITY* pMode) = 0;
    // Whether the start screen's launcher is showing.
    virtual HRESULT STDMETHODCALLTYPE IsLauncherVisible(BOOL* pfVisible) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IAppVisibilityEvents* pCallback, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;

protected:
    ~IAppVisibility() = default;
};
