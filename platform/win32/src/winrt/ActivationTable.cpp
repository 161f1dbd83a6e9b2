/*
 * Maps Windows Runtime class names to factory makers. GetFactory looks a name up and hands the
 * interface request to its maker, and the process-wide table is built once, with the built-ins, on
 * first call.
 */
#include "winrt/ActivationTable.h"

#include "windows.system.profile.h"

namespace win32::winrt {

void ActivationTable::Register(std::u16string className, FactoryMaker maker) {
    // Registering a name again replaces its maker.
    makers_[std::move(className)] = std::move(maker);
}

HRESULT ActivationTable::GetFactory(std::u16string_view className, REFIID iid,
                                    void** factory) const {
    auto it = makers_.find(className);
    if (it == makers_.end()) {
        return REGDB_E_CLASSNOTREG;
    }
    return it->second(iid, factory);
}

void RegisterBuiltins(ActivationTable& table) {
    table.Register(RuntimeClass_Windows_System_Profile_RetailInfo, MakeRetailInfoFactory);
}

const ActivationTable& ProcessActivationTable() {
    static const ActivationTable table = [] {
        ActivationTable built;
        RegisterBuiltins(built);
        return built;
    }();
    return table;
}

}  // namespace win32::winrt
