// Test helpers for code that reports exceptions: a service-platform client that records the
// events it is given, and a registry that answers every read with one version text.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <oleauto.h>

#include "diagnostics/exception/ExceptionReporter.h"
#include "platformclient/testing/FakeMarlClient.h"

namespace ExceptionReporting::testing {

// A client that records events; it counts as initialised once its Initialize succeeded.
class RecordingClient : public Ostrand::testing::FakeMarlClient {
public:
    RecordingClient() { initialized = false; }

    HRESULT Initialize() override {
        initialized = SUCCEEDED(initializeResult);
        return initializeResult;
    }
};

// A registry that answers every read with one text value.
class FixedVersionRegistry : public Ostrand::QnRegAPI {
public:
    explicit FixedVersionRegistry(std::u16string version) : version_(std::move(version)) {}
    LONG RegReadValue(HKEY, const std::u16string&, LPCWSTR, DWORD* type, void* data, ULONG* bytes,
                      DWORD) override {
        const ULONG needed = static_cast<ULONG>((version_.size() + 1) * sizeof(char16_t));
        if (*bytes < needed) {
            return ERROR_MORE_DATA;
        }
        *type = REG_SZ;
        std::memcpy(data, version_.c_str(), needed);
        *bytes = needed;
        return ERROR_SUCCESS;
    }

private:
    std::u16string version_;
};

// Points exception reporting at a recording client while it lives.
class ExceptionCapture {
public:
    ExceptionCapture() {
        previous_ =
            SetReportFactories({[this] { return client; },
                                [] { return std::make_shared<FixedVersionRegistry>(u"1.0.0.0"); }});
    }
    ~ExceptionCapture() { SetReportFactories(previous_); }
    ExceptionCapture(const ExceptionCapture&) = delete;
    ExceptionCapture& operator=(const ExceptionCapture&) = delete;

    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();

private:
    ReportFactories previous_;
};

}  // namespace ExceptionReporting::testing
