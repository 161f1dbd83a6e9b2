/*
 * Turns packed host records into descriptions by following the pointers stored inside them. An
 * application record leads to its search paths and its module array, and each module record leads
 * to its exact and regex subscription arrays; parameter pairs are read separately. Each count is
 * checked against a cap before its array is walked, and record i is found at i times the fixed
 * record size. The first failing read returns its status and nothing after it is read.
 */
#include "brantock/HostRecords.h"

#include <cstring>
#include <limits>
#include <optional>

#include "brantock/Log.h"

namespace brantock {
namespace {

// Counts above this are taken as garbage rather than tried.
constexpr uint64_t kMaxCount = 1u << 20;

// Copies sizeof(T) bytes from record+offset, so fields need not be aligned; the caller must make
// sure those bytes lie inside the record.
template <typename T>
T Read(const uint8_t* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::optional<std::u16string> ReadString(const uint8_t* record, size_t offset) {
    // The field holds a pointer to a zero-terminated UTF-16 string, which is copied up to its
    // terminator. A null pointer gives nullopt; an empty string is accepted.
    const auto* text = Read<const char16_t*>(record, offset);
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::u16string(text);
}

uint32_t Invalid(const char* what) {
    Log(LogLevel::Error, "host call refused: %s", what);
    return BRANTOCK_STATUS_INVALID_PARAMETER;
}

uint32_t ReadSubscriptions(const uint8_t* module, size_t countOffset, size_t arrayOffset,
                           std::vector<SubscriptionDescription>& out) {
    const auto count = Read<uint64_t>(module, countOffset);
    const auto* records = Read<const uint8_t*>(module, arrayOffset);
    // A zero count succeeds before the array pointer is checked, so zero with a null array is
    // allowed.
    if (count == 0) {
        return BRANTOCK_STATUS_SUCCESS;
    }
    if (records == nullptr || count > kMaxCount) {
        return Invalid("a subscription count without records");
    }
    for (uint64_t i = 0; i < count; ++i) {
        // For example, the third record starts at records + 2 * BRANTOCK_SUBSCRIPTION_RECORD_SIZE.
        const uint8_t* record = records + i * BRANTOCK_SUBSCRIPTION_RECORD_SIZE;
        // Subscription versions are 16 bits wide, unlike the 32-bit versions of module and
        // application records.
        if (Read<uint16_t>(record, BRANTOCK_SUBSCRIPTION_VERSION_OFFSET) != 1) {
            return Invalid("a subscription record of another version");
        }
        auto name = ReadString(record, BRANTOCK_SUBSCRIPTION_NAME_OFFSET);
        if (!name) {
            return Invalid("a subscription without a name");
        }
        // Each flag byte counts as true when it is non-zero. Entries are appended to out, and on
        // failure those already appended stay there.
        out.push_back({std::move(*name),
                       Read<uint8_t>(record, BRANTOCK_SUBSCRIPTION_TRIGGER_OFFSET) != 0,
                       Read<uint8_t>(record, BRANTOCK_SUBSCRIPTION_SESSION_OFFSET) != 0});
    }
    return BRANTOCK_STATUS_SUCCESS;
}

uint32_t ReadModuleRecord(const uint8_t* record, ModuleDescription& out) {
    if (Read<uint32_t>(record, BRANTOCK_MODULE_VERSION_OFFSET) != 1) {
        return Invalid("a module record of another version");
    }
    // All seven strings must be non-null and are copied in table order, so a failure leaves the
    // earlier fields filled.
    const struct {
        size_t offset;
        std::u16string* field;
    } texts[] = {
        {BRANTOCK_MODULE_NAME_OFFSET, &out.name},
        {BRANTOCK_MODULE_CONFIG_FILE_OFFSET, &out.configFile},
        {BRANTOCK_MODULE_CONFIG_PATH_OFFSET, &out.configPath},
        {BRANTOCK_MODULE_BINARY_FILE_OFFSET, &out.binaryFile},
        {BRANTOCK_MODULE_BINARY_PATH_OFFSET, &out.binaryPath},
        {BRANTOCK_MODULE_LOG_GROUP_OFFSET, &out.logGroupName},
        {BRANTOCK_MODULE_START_TYPE_OFFSET, &out.startType},
    };
    for (const auto& text : texts) {
        auto value = ReadString(record, text.offset);
        if (!value) {
            return Invalid("a module record with a null string");
        }
        *text.field = std::move(*value);
    }
    // Exact subscriptions are read first; a non-zero status returns before the regex ones are
    // read.
    if (const uint32_t status =
            ReadSubscriptions(record, BRANTOCK_MODULE_EXACT_COUNT_OFFSET,
                              BRANTOCK_MODULE_EXACT_OFFSET, out.subscriptions)) {
        return status;
    }
    return ReadSubscriptions(record, BRANTOCK_MODULE_REGEX_COUNT_OFFSET,
                             BRANTOCK_MODULE_REGEX_OFFSET, out.regexSubscriptions);
}

}  // namespace

uint32_t ReadModuleRecords(const uint8_t* records, uint64_t count,
                           std::vector<ModuleDescription>& out) {
    if (count == 0) {
        return BRANTOCK_STATUS_SUCCESS;
    }
    if (records == nullptr || count > kMaxCount) {
        return Invalid("a module count without records");
    }
    // The count is capped before this allocation. Modules are built here and appended to out only
    // when all have been read, and out's earlier entries stay in place.
    std::vector<ModuleDescription> modules(count);
    for (uint64_t i = 0; i < count; ++i) {
        if (const uint32_t status =
                ReadModuleRecord(records + i * BRANTOCK_MODULE_RECORD_SIZE, modules[i])) {
            return status;
        }
    }
    out.insert(out.end(), modules.begin(), modules.end());
    return BRANTOCK_STATUS_SUCCESS;
}

uint32_t ReadApplicationRecord(const uint8_t* record, ApplicationDescription& out) {
    // Unlike the module and parameter arrays, the application record may not be null even as an
    // empty case.
    if (record == nullptr) {
        return Invalid("no application record");
    }
    if (Read<uint32_t>(record, BRANTOCK_APPLICATION_VERSION_OFFSET) != 1) {
        return Invalid("an application record of another version");
    }
    ApplicationDescription application;
    auto appCode = ReadString(record, BRANTOCK_APPLICATION_APPCODE_OFFSET);
    if (!appCode) {
        return Invalid("an application record without a code");
    }
    application.appCode = std::move(*appCode);
    const auto pathCount = Read<uint64_t>(record, BRANTOCK_APPLICATION_PATH_COUNT_OFFSET);
    const auto* paths = Read<const char16_t* const*>(record, BRANTOCK_APPLICATION_PATHS_OFFSET);
    // paths is an array of pathCount string pointers; each must be non-null.
    if (pathCount != 0 && (paths == nullptr || pathCount > kMaxCount)) {
        return Invalid("a search path count without paths");
    }
    for (uint64_t i = 0; i < pathCount; ++i) {
        if (paths[i] == nullptr) {
            return Invalid("a null search path");
        }
        application.searchPaths.emplace_back(paths[i]);
    }
    if (const uint32_t status =
            ReadModuleRecords(Read<const uint8_t*>(record, BRANTOCK_APPLICATION_MODULES_OFFSET),
                              Read<uint64_t>(record, BRANTOCK_APPLICATION_MODULE_COUNT_OFFSET),
                              application.modules)) {
        return status;
    }
    // out is replaced only after the code, every path and every module have been read.
    out = std::move(application);
    return BRANTOCK_STATUS_SUCCESS;
}

uint32_t ReadParameterPairs(const uint8_t* pairs, uint64_t count, Parameters& out) {
    if (count != 0 && (pairs == nullptr || count > kMaxCount)) {
        return Invalid("a parameter count without pairs");
    }
    Parameters parameters;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* pair = pairs + i * BRANTOCK_PARAMETER_RECORD_SIZE;
        // Each pair holds the key pointer at offset 0 and the value pointer at offset 8.
        auto key = ReadString(pair, 0);
        auto value = ReadString(pair, 8);
        if (!key || !value) {
            return Invalid("a parameter with a null string");
        }
        parameters.emplace_back(std::move(*key), std::move(*value));
    }
    // Unlike ReadModuleRecords, this replaces out instead of extending it, so a zero count leaves
    // it empty.
    out = std::move(parameters);
    return BRANTOCK_STATUS_SUCCESS;
}

}  // namespace brantock
