// What Windows this is: a version code and platform value probed once per proxy from the
// product version of kernel32.dll and VerifyVersionInfoW tests, and whether the process runs
// under WOW64.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <windows.h>

#include "foundation/FileVersionInfo.h"

namespace Ambertide {

// The VerifyVersionInfoW seam.
class WinOSVersionAPI {
public:
    virtual BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask,
                                    DWORDLONG conditionMask) {
        return ::VerifyVersionInfoW(info, typeMask, conditionMask);
    }
};

namespace internal {

// The OS version record the probe fills.
struct OSVersion {
    DWORD major = 0;
    DWORD minor = 0;
    WORD servicePackMajor = 0;
};

// Version codes and platform values (see OSInfoProxy).
enum : DWORD {
    kVersionNotProbed = 0,
    kVersionNT10 = 11,
    kVersionOther = 12,
    kPlatformWin32 = 0,
    kPlatformX64 = 1,
    kPlatformUnknown = 2,
};

// "a.b.c.d" into four numbers (missing parts 0); false for an empty text or a part that is
// not a decimal number.
bool ParseProductVersion(const std::u16string& text, DWORD out[4]);

// False: this layer runs native 64-bit processes only.
bool IsRunningUnderWow64();

// The version code and platform of an NT kernel version (the platform 0 or 1), and the
// highest service pack to probe for (0: none).
void ClassifyNT(DWORD major, DWORD minor, DWORD* code, DWORD* platform, WORD* probeServicePackFrom);

// Probes the OS version through an API with VerifyVersionInfoW (the template parameter), once
// per proxy: the first probing query runs the probe while other threads wait, a failed probe is
// tried again by the next query, a successful one is never repeated.
template <typename API>
class OSInfoProxy {
public:
    // The probe state, shared by the proxy and its copies of the pointer.
    class _Impl {
    public:
        explicit _Impl(API* api) : api_(api) {}
        virtual ~_Impl() = default;

        // Reads kernel32.dll's product version into `kernel`; false when it cannot.
        virtual bool ReadSystemVersion(DWORD kernel[4]) {
            SystemFileVersionInfo file;
            if (!file.Load(u"kernel32.dll")) {
                return false;
            }
            return ParseProductVersion(file.QueryValue(u"ProductVersion"), kernel);
        }

        // Passes the once-gate; afterwards the fields may be read when probed() is true.
        void Pass() {
            for (;;) {
                int expected = 0;
                if (gate_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                    const bool ok = Probe();
                    gate_.store(ok ? 2 : 0, std::memory_order_release);
                    return;
                }
                if (expected == 2) {
                    return;
                }
                __builtin_ia32_pause();  // another thread probes
            }
        }
        bool probed() const { return probed_.load(std::memory_order_acquire) == 1; }

        OSVersion os;
        DWORD kernel[4] = {0, 0, 0, 0};
        DWORD code = kVersionNotProbed;
        DWORD platform = kPlatformWin32;

    private:
        BOOL Test(DWORD typeMask, BYTE condition, const OSVERSIONINFOEXW& wanted) {
            OSVERSIONINFOEXW info = wanted;
            info.dwOSVersionInfoSize = sizeof info;
            return api_->VerifyVersionInfoW(&info, typeMask,
                                            VerSetConditionMask(0, typeMask, condition));
        }
        BOOL PlatformIs(DWORD id) {
            OSVERSIONINFOEXW info{};
            info.dwPlatformId = id;
            return Test(VER_PLATFORMID, VER_EQUAL, info);
        }
        BOOL MinorIs(BYTE condition, DWORD minor) {
            OSVERSIONINFOEXW info{};
            info.dwMinorVersion = minor;
            return Test(VER_MINORVERSION, condition, info);
        }

        bool Probe() {
            DWORD k[4] = {0, 0, 0, 0};
            if (!ReadSystemVersion(k)) {
                return false;
            }
            OSVersion found;
            DWORD foundCode = 0;
            DWORD foundPlatform = 0;
            if (PlatformIs(VER_PLATFORM_WIN32_WINDOWS)) {
                // Binary search of the minor version, as the 9x line has no kernel32 to trust.
                DWORD bound = 0;
                for (DWORD b = 8; b <= 104; b += 8) {
                    if (MinorIs(VER_LESS, b)) {
                        bound = b;
                        break;
                    }
                }
                if (bound == 0) {
                    return false;
                }
                DWORD minor = bound - 4;
                minor = MinorIs(VER_LESS, minor) ? minor - 2 : minor + 2;
                minor = MinorIs(VER_LESS, minor) ? minor - 1 : minor + 1;
                if (!MinorIs(VER_EQUAL, minor)) {
                    --minor;
                }
                found = OSVersion{4, minor, 0};
                foundPlatform = kPlatformWin32;
                foundCode = minor == 0 ? 1 : minor < 90 ? 2 : 5;
            } else if (PlatformIs(VER_PLATFORM_WIN32_NT)) {
                WORD from = 0;
                ClassifyNT(k[0], k[1], &foundCode, &foundPlatform, &from);
                found = OSVersion{k[0], k[1], 0};
                for (WORD sp = from; sp >= 1; --sp) {
                    OSVERSIONINFOEXW info{};
                    info.wServicePackMajor = sp;
                    if (Test(VER_SERVICEPACKMAJOR, VER_EQUAL, info)) {
                        found.servicePackMajor = sp;
                        break;
                    }
                }
            } else {
                return false;
            }
            os = found;
            std::copy(k, k + 4, kernel);
            code = foundCode;
            platform = foundPlatform;
            probed_.store(1, std::memory_order_release);
            return true;
        }

        API* api_;
        std::atomic<int> gate_{0};
        std::atomic<int> probed_{0};
    };

    OSInfoProxy() : impl_(std::make_shared<_Impl>(&api_)) {}
    // For a probe state of the caller's (tests read the system version their own way).
    template <typename MakeImpl>
    explicit OSInfoProxy(MakeImpl make) : impl_(make(&api_)) {}
    OSInfoProxy(const OSInfoProxy&) = delete;
    OSInfoProxy& operator=(const OSInfoProxy&) = delete;
    virtual ~OSInfoProxy() = default;

    virtual DWORD GetVersionCode() {
        impl_->Pass();
        return impl_->probed() ? impl_->code : kVersionNotProbed;
    }
    virtual DWORD GetPlatform() {
        impl_->Pass();
        return impl_->probed() ? impl_->platform : kPlatformUnknown;
    }
    virtual bool GetOSVersion(OSVersion* out) {
        impl_->Pass();
        if (!impl_->probed()) {
            return false;
        }
        if (out != nullptr) {
            *out = impl_->os;
        }
        return impl_->code != kVersionOther;
    }
    virtual bool GetVersionCodeAndPlatform(DWORD* code, DWORD* platform) {
        impl_->Pass();
        const bool probed = impl_->probed();
        if (code != nullptr) {
            *code = probed ? impl_->code : kVersionNotProbed;
        }
        if (platform != nullptr) {
            *platform = probed ? impl_->platform : kPlatformUnknown;
        }
        return probed;
    }
    virtual bool IsWow64() { return IsRunningUnderWow64(); }
    virtual bool IsNTPlatform() {
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;
        info.dwPlatformId = VER_PLATFORM_WIN32_NT;
        return api_.VerifyVersionInfoW(&info, VER_PLATFORMID,
                                       VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL)) != FALSE;
    }
    virtual bool GetSystemFileVersion(DWORD out[4]) {
        impl_->Pass();
        if (!impl_->probed()) {
            return false;
        }
        std::copy(impl_->kernel, impl_->kernel + 4, out);
        return true;
    }

    API& api() { return api_; }

private:
    API api_;
    std::shared_ptr<_Impl> impl_;
};

}  // namespace internal
}  // namespace Ambertide
