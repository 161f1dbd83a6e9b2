// Packs an application configuration, module descriptions and parameters into the module
// manager's records (ModuleManagerFunctions.h):
//
//   application  44 bytes: version u32 = 1 @0, appcode @4, path count @12, path array @20,
//                module count @28, first module record @36
//   module       92 bytes: version u32 = 1 @0, name @4, config file @12, config path @20,
//                binary file @28, binary path @36, log group @44, exact count @52, first exact
//                @60, regex count @68, first regex @76, start type @84
//   subscription 12 bytes: version u16 = 1 @0, name @2, trigger load u8 @10, session filter u8 @11
//   parameter    16 bytes: key @0, value @8
//
// A packed object owns every array its records point into and must outlive the table call; the
// strings it points at belong to the descriptions it was made from, which must outlive it too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/host/AppConfig.h"

namespace Ostrand::records {

inline constexpr size_t kApplicationSize = 44;
inline constexpr size_t kModuleSize = 92;
inline constexpr size_t kSubscriptionSize = 12;
inline constexpr size_t kParameterSize = 16;

// Module records one after another, with the subscription arrays they point to.
class PackedModules {
public:
    explicit PackedModules(const std::vector<ModuleDescription>& modules);
    PackedModules(const PackedModules&) = delete;
    PackedModules& operator=(const PackedModules&) = delete;

    // Null when there are no modules.
    const uint8_t* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    uint64_t count() const { return count_; }

private:
    std::vector<uint8_t> bytes_;
    std::vector<std::vector<uint8_t>> subscriptions_;
    uint64_t count_ = 0;
};

class PackedApplication {
public:
    explicit PackedApplication(const AppConfig& config);
    PackedApplication(const PackedApplication&) = delete;
    PackedApplication& operator=(const PackedApplication&) = delete;

    const uint8_t* data() const { return bytes_.data(); }

private:
    std::vector<const char16_t*> paths_;
    PackedModules modules_;
    std::vector<uint8_t> bytes_;
};

class PackedParameters {
public:
    // Keeps its own copy of the texts, so the records stay valid whatever becomes of the map.
    explicit PackedParameters(std::map<std::u16string, std::u16string> parameters);
    PackedParameters(const PackedParameters&) = delete;
    PackedParameters& operator=(const PackedParameters&) = delete;

    const uint8_t* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    uint64_t count() const { return bytes_.size() / kParameterSize; }

private:
    std::map<std::u16string, std::u16string> parameters_;
    std::vector<uint8_t> bytes_;
};

}  // namespace Ostrand::records
