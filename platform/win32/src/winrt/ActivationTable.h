// The layer's Windows Runtime classes: a table from class name to the function that hands out
// the class's activation factory, filled by RegisterBuiltins.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/errors.h"
#include "roapi.h"

namespace win32::winrt {

// Hands out the factory for an interface, or the HRESULT of why not.
using FactoryMaker = std::function<HRESULT(REFIID iid, void** factory)>;

class ActivationTable {
public:
    void Register(std::u16string className, FactoryMaker maker);
    // REGDB_E_CLASSNOTREG for a name nobody registered.
    HRESULT GetFactory(std::u16string_view className, REFIID iid, void** factory) const;

private:
    std::map<std::u16string, FactoryMaker, std::less<>> makers_;
};

// Fills a table with the built-in classes ("Windows.System.Profile.RetailInfo").
WIN32_INTERNAL void RegisterBuiltins(ActivationTable& table);

// The process's table, filled with the built-ins on first use.
WIN32_INTERNAL const ActivationTable& ProcessActivationTable();

// RetailInfo's factory maker (RetailInfo.cpp).
HRESULT MakeRetailInfoFactory(REFIID iid, void** factory);

}  // namespace win32::winrt
