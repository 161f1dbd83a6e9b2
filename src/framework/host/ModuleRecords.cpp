/*
 * Lays out each description as fixed-size byte records that the module manager's table reads by
 * offset. Every field is written with memcpy, so no field needs any alignment. PackedApplication
 * packs the search paths into a pointer array and embeds a PackedModules. The module records of
 * that PackedModules point into subscription arrays it keeps itself. PackedParameters copies its
 * map and writes key and value pointers into 16-byte pairs. Each text field holds a pointer to a
 * string rather than its characters, so those strings must stay unchanged while the records are in
 * use.
 */
#include "framework/host/ModuleRecords.h"

#include <cstring>
#include <utility>

namespace Ostrand::records {
namespace {

// Copies the bytes of `value` into the record at `offset`; because memcpy works at any offset, an
// 8-byte pointer can land at offset 2 of a subscription record.
template <typename T>
void put(uint8_t* record, size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
}

void putText(uint8_t* record, size_t offset, const std::u16string& text) {
    put(record, offset, text.c_str());  // an empty text is an empty string, never null
}

// The subscription records of one list; `count` and `first` set in the module record.
std::vector<uint8_t> packSubscriptions(const std::vector<SubscriptionDescription>& list,
                                       uint8_t* module, size_t countOffset) {
    std::vector<uint8_t> bytes(list.size() * kSubscriptionSize);
    for (size_t i = 0; i < list.size(); ++i) {
        uint8_t* record = bytes.data() + i * kSubscriptionSize;
        put<uint16_t>(record, 0, 1);
        putText(record, 2, list[i].name);
        put<uint8_t>(record, 10, list[i].triggerLoad ? 1 : 0);
        put<uint8_t>(record, 11, list[i].sessionFilter ? 1 : 0);
    }
    // The count goes at `countOffset` and the array pointer 8 bytes later, so offset 52 gives the
    // exact pair at 52/60 and offset 68 gives the regex pair at 68/76.
    put<uint64_t>(module, countOffset, list.size());
    put<const uint8_t*>(module, countOffset + 8, bytes.empty() ? nullptr : bytes.data());
    return bytes;
}

}  // namespace

PackedModules::PackedModules(const std::vector<ModuleDescription>& modules)
    : bytes_(modules.size() * kModuleSize), count_(modules.size()) {
    for (size_t i = 0; i < modules.size(); ++i) {
        const ModuleDescription& module = modules[i];
        uint8_t* record = bytes_.data() + i * kModuleSize;
        put<uint32_t>(record, 0, 1);
        putText(record, 4, module.name);
        putText(record, 12, module.configFile);
        putText(record, 20, module.configPath);
        putText(record, 28, module.binaryFile);
        putText(record, 36, module.binaryPath);
        putText(record, 44, module.logGroupName);
        // The moved vectors keep their buffers, so the pointers just written stay valid.
        subscriptions_.push_back(packSubscriptions(module.subscriptions, record, 52));
        subscriptions_.push_back(packSubscriptions(module.regexSubscriptions, record, 68));
        putText(record, 84, module.startType);
    }
}

PackedApplication::PackedApplication(const AppConfig& config)
    : modules_(config.modules), bytes_(kApplicationSize) {
    for (const std::u16string& path : config.searchPaths) {
        paths_.push_back(path.c_str());
    }
    uint8_t* record = bytes_.data();
    put<uint32_t>(record, 0, 1);
    putText(record, 4, config.appcode);
    put<uint64_t>(record, 12, paths_.size());
    put<const char16_t* const*>(record, 20, paths_.empty() ? nullptr : paths_.data());
    put<uint64_t>(record, 28, modules_.count());
    put<const uint8_t*>(record, 36, modules_.data());
}

PackedParameters::PackedParameters(std::map<std::u16string, std::u16string> parameters)
    : parameters_(std::move(parameters)), bytes_(parameters_.size() * kParameterSize) {
    size_t i = 0;
    // Map order is key order, so pair i holds the i-th smallest key; the pointers refer to
    // parameters_, which this object owns.
    for (const auto& [key, value] : parameters_) {
        put(bytes_.data() + i * kParameterSize, 0, key.c_str());
        put(bytes_.data() + i * kParameterSize, 8, value.c_str());
        ++i;
    }
}

}  // namespace Ostrand::records
