// The workers behind the vault's three questions about the messaging installation rather than
// about a vault: the install folder and version, the policy state of one category, and a
// message fetched live from the web service. No state; each call makes its own registry reader
// and facilitator. Results are the messaging statuses (messaging/MessagingStatus.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "messaging/MessagingStatus.h"
#include "messaging/facilitator/Facilitator.h"

class CVessoryFacadeShim {
public:
    using FacilitatorMaker =
        std::function<std::shared_ptr<Messaging::Facilitator>(const std::u16string&)>;

    // An empty maker takes Messaging::MakeFacilitator.
    explicit CVessoryFacadeShim(FacilitatorMaker makeFacilitator = {});

    // {"install_dir":…,"version":…}: 2001, or 3101 without an install folder.
    uint32_t GetZELAbout(std::u16string& out);
    // {"zel_enabled":"1"|"0","category_enabled":…,"controlled":…,"timeout":n}.
    uint32_t GetCategoryStatus(const std::u16string& request, std::u16string& out);
    // The service's message re-written compactly, or empty when it sent none.
    uint32_t GetLiveMessage(const std::u16string& request, std::u16string& out);

private:
    FacilitatorMaker makeFacilitator_;
};
