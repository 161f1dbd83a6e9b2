// Turns a stored content template into the text that is served: every Resources row applied as
// a text replacement (in the order the table yields them), then the request's fixed
// placeholders, then its dynamic ones. Made on the stack for one call; changes the content in
// place and never fails (read errors are logged and the remaining steps still run).
#pragma once

#include <string>

#include "modules/vault/store/SqLiteRecordset.h"
#include "modules/vault/store/VaultRequests.h"

class CMessageContentCollator {
public:
    // resources stands on the first row of the Resources table (OpenTable).
    CMessageContentCollator(CSqLiteRecordset* resources, std::string* content)
        : resources_(resources), content_(content) {}

    std::string& GetCollatedContent(const ContentCollationParams& params);

private:
    void ApplyResources();

    CSqLiteRecordset* resources_;
    std::string* content_;
};
