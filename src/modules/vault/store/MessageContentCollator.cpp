#include "modules/vault/store/MessageContentCollator.h"

#include "diagnostics/ETWLogging.h"
#include "foundation/UtilityFunctions.h"

namespace {

constexpr char16_t kFunction[] = u"CMessageContentCollator::GetCollatedContent";
constexpr char kResourcesTable[] = "Resources";

}  // namespace

void CMessageContentCollator::ApplyResources() {
    if (resources_ == nullptr) {
        return;
    }
    while (!resources_->IsEOF()) {
        std::string key;
        std::string value;
        DWORD error = resources_->GetString("Key", key);
        const char* failedColumn = "Key";
        if (error == 0) {
            error = resources_->GetString("Value", value);
            failedColumn = "Value";
        }
        if (error != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Error reading column %hs from table %hs. Code: %d", failedColumn,
                    kResourcesTable, error);
            if (resources_->MoveNext() != 0) {
                break;
            }
            continue;
        }
        if (!key.empty()) {
            helper::ReplaceAll(*content_, key, value);
        }
        if (const DWORD moved = resources_->MoveNext(); moved != 0) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Error moving to next record in table %hs. Code: %d", kResourcesTable, moved);
            break;
        }
    }
}

std::string& CMessageContentCollator::GetCollatedContent(const ContentCollationParams& params) {
    ApplyResources();
    const std::string clientState = std::to_string(helper::IsConnectedToInternet());
    const std::pair<const char*, const std::string*> fixed[] = {
        {"#session_id#", &params.sessionId},
        {"#client_id#", &params.clientId},
        {"#cache_content_version#", &params.cacheContentVersion},
        {"#alert_id#", &params.alertId},
        {"#context_info#", &params.contextInfo},
        {"#client_state#", &clientState},
    };
    for (const auto& [placeholder, value] : fixed) {
        helper::ReplaceAll(*content_, placeholder, *value);
    }
    for (const auto& [placeholder, value] : params.dynamicContent) {
        if (!placeholder.empty()) {
            helper::ReplaceAll(*content_, placeholder, value);
        }
    }
    return *content_;
}
