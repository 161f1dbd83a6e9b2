// The sequencer's environment word ("Current environment is 536870914") in the names of its
// checks, as tracelog prints it beside the line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tracelog {

struct EnvironmentBit {
    uint32_t bit;
    const char* name;
    bool blocks;  // set, it holds a message back; the others are needed
};

// The sequencer's environment bits (its user-environment detector's).
constexpr EnvironmentBit kEnvironmentBits[] = {
    {0x1, "full-screen start screen", true},   {0x2, "screen locked", true},
    {0x4, "full-screen application", true},    {0x8, "screen saver", true},
    {0x10, "retail demo mode", true},          {0x20000000, "network connected", false},
    {0x40000000, "alert manager idle", false}, {0x80000000, "sequencer idle", false},
};

// "screen locked, network connected", or "none" for 0; unknown bits as a hexadecimal rest.
inline std::string EnvironmentNames(uint32_t word) {
    std::string out;
    for (const EnvironmentBit& entry : kEnvironmentBits) {
        if ((word & entry.bit) != 0) {
            out += (out.empty() ? "" : ", ") + std::string(entry.name);
            word &= ~entry.bit;
        }
    }
    if (word != 0) {
        char rest[24];
        std::snprintf(rest, sizeof rest, "0x%X", word);
        out += (out.empty() ? "" : ", ") + std::string("unknown bits ") + rest;
    }
    return out.empty() ? "none" : out;
}

}  // namespace tracelog
