/*
 * Implements the COM scope guard. The constructor tries the multithreaded apartment first and
 * falls back to apartment-threaded only on RPC_E_CHANGED_MODE. It records success so that the
 * destructor calls CoUninitialize once for each successful CoInitializeEx.
 */
#include "diagnostics/exception/AutoCOMController.h"

#include <windows.h>
#include <objbase.h>

#include "diagnostics/ETWLogging.h"

AutoCOMController::AutoCOMController() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) {
        initialized_ = true;
        return;
    }
    // Any other failure leaves COM to the caller, without a log line.
    if (hr != RPC_E_CHANGED_MODE) {
        return;
    }
    // S_FALSE, returned when this apartment is already initialised, also counts as success and is
    // also balanced.
    hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr)) {
        initialized_ = true;
        return;
    }
    if (ETWLogging::IsLogLevelEnabled(ETWLogging::LevelError)) {
        ETWLogging::LogMessage(ETWLogging::LevelError, u"AutoCOMController",
                               u"AutoCOMController::AutoCOMController", __LINE__,
                               u"Failed to initialize COM, error: 0x%08X", hr);
    }
}

AutoCOMController::~AutoCOMController() {
    if (initialized_) {
        CoUninitialize();
    }
}
