/*
 * Answers the vault's messaging questions by reading a JSON request, getting a facilitator for its
 * application id, and writing a JSON answer into out. Both request handlers go through ReadRequest
 * first, so a request that does not parse, or has no appid, ends with that status before any
 * facilitator is made. The facilitator comes from the maker given at construction, and GetZELAbout
 * reads the registry instead of using one. Each method returns a messaging status. GetLiveMessage
 * clears out when the service sends nothing back.
 */
#include "modules/vault/module/CVessoryFacadeShim.h"

#include "diagnostics/ETWLogging.h"
#include "messaging/json/JSONFormatter.h"
#include "messaging/product/ZelRegistry.h"

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelWarning;

namespace {

// Booleans go into answers as the strings "1" and "0", not as JSON true or false.
const char16_t* Flag(bool value) {
    return value ? u"1" : u"0";
}

// The member as a non-empty string, else empty.
std::u16string NonEmptyString(const Quillon::JSONFormatter& document, const std::u16string& name) {
    std::u16string value;
    // Clearing makes sure nothing GetString left in value on failure is returned, so an absent
    // member and an empty one both read as empty.
    if (!document.GetString(name, value)) {
        value.clear();
    }
    return value;
}

// Reads a request's JSON and its application id, which every request must carry; anything else
// is logged as "<operation> request input ..." and answered with the shim's code.
uint32_t ReadRequest(const char16_t* function, const char16_t* operation,
                     const std::u16string& request, Quillon::JSONFormatter& input,
                     std::u16string& applicationId) {
    // A request that does not parse is answered with kStatusEmptyInput. Input is fit for the
    // caller only once this function returns success.
    if (!input.Parse(request)) {
        ZEL_LOG(LevelError, function, u"%ls request input parse failed", operation);
        return Messaging::kStatusEmptyInput;
    }
    // An appid present but empty counts as missing.
    applicationId = NonEmptyString(input, u"appid");
    if (applicationId.empty()) {
        ZEL_LOG(LevelError, function, u"%ls request input appid is not available", operation);
        return Messaging::kStatusNoApplicationId;
    }
    return Messaging::kStatusSuccess;
}

}  // namespace

CVessoryFacadeShim::CVessoryFacadeShim(FacilitatorMaker makeFacilitator)
    : makeFacilitator_(std::move(makeFacilitator)) {
    // An empty maker is replaced here so that makeFacilitator_ can be called later without a
    // check.
    if (!makeFacilitator_) {
        makeFacilitator_ = [](const std::u16string& applicationId) {
            return Messaging::MakeFacilitator(applicationId);
        };
    }
}

uint32_t CVessoryFacadeShim::GetZELAbout(std::u16string& out) {
    constexpr char16_t kFunction[] = u"CVessoryFacadeShim::GetZELAbout";
    // A new registry reader is built on each call, and nothing is kept between calls.
    Messaging::Utilities::ZelRegistry registry(std::make_shared<Ostrand::QnRegAPI>());
    const std::u16string installDir = registry.GetInstallDir();
    // Without an install folder the call ends before any JSON is built, and out is left as it was.
    if (installDir.empty()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get ZEL install directory");
        return Messaging::kStatusNoInstallFolder;
    }
    Quillon::JSONFormatter about;
    about.AddString(u"install_dir", installDir);
    about.AddString(u"version", registry.GetZELVersion());
    out = about.Serialize();
    // An empty serialization also answers kStatusNoInstallFolder, and out is then empty.
    if (out.empty()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to prepare ZEL about info response");
        return Messaging::kStatusNoInstallFolder;
    }
    return Messaging::kStatusSuccess;
}

uint32_t CVessoryFacadeShim::GetCategoryStatus(const std::u16string& request, std::u16string& out) {
    constexpr char16_t kFunction[] = u"CVessoryFacadeShim::GetCategoryStatus";
    Quillon::JSONFormatter input;
    std::u16string applicationId;
    if (const uint32_t read =
            ReadRequest(kFunction, u"GetCategoryStatus", request, input, applicationId);
        read != Messaging::kStatusSuccess) {
        return read;
    }
    const std::u16string category = NonEmptyString(input, u"category");
    // Category is required here and refused when missing, unlike GetLiveMessage, which only warns
    // and goes on.
    if (category.empty()) {
        ZEL_LOG(LevelError, kFunction,
                u"GetCategoryStatus request input category is not available");
        return Messaging::kStatusRefused;
    }
    // A facilitator is made per call for the request's application id, and a null one ends the
    // call with kStatusNoFacilitator.
    const std::shared_ptr<Messaging::Facilitator> facilitator = makeFacilitator_(applicationId);
    if (!facilitator) {
        ZEL_LOG(LevelError, kFunction, u"GetCategoryStatus failed to initialize facilitator");
        return Messaging::kStatusNoFacilitator;
    }
    // For example, messaging on, category off, controlled by the service, threshold 30: the answer
    // carries zel_enabled "1", category_enabled "0", controlled "1" and timeout 30.
    const bool zelEnabled = facilitator->IsZELEnabled();
    const bool categoryEnabled = facilitator->IsCategoryEnabled(category);
    const bool controlled = facilitator->IsControlledByZel(category);
    const int32_t timeout = facilitator->GetTimeoutThreshold(category);
    Quillon::JSONFormatter status;
    status.AddString(u"zel_enabled", Flag(zelEnabled));
    status.AddString(u"category_enabled", Flag(categoryEnabled));
    status.AddString(u"controlled", Flag(controlled));
    status.AddInt(u"timeout", timeout);
    out = status.Serialize();
    return Messaging::kStatusSuccess;
}

uint32_t CVessoryFacadeShim::GetLiveMessage(const std::u16string& request, std::u16string& out) {
    constexpr char16_t kFunction[] = u"CVessoryFacadeShim::GetLiveMessage";
    Quillon::JSONFormatter input;
    std::u16string applicationId;
    if (const uint32_t read =
            ReadRequest(kFunction, u"GetLiveMessage", request, input, applicationId);
        read != Messaging::kStatusSuccess) {
        return read;
    }
    const std::u16string category = NonEmptyString(input, u"category");
    // A missing category or event is only logged, and the call goes on with an empty string for
    // it.
    if (category.empty()) {
        ZEL_LOG(LevelWarning, kFunction, u"GetLiveMessage request input category is not available");
    }
    const std::u16string event = NonEmptyString(input, u"event");
    if (event.empty()) {
        ZEL_LOG(LevelWarning, kFunction, u"GetLiveMessage request input event is not available");
    }
    Quillon::JSONFormatter context;
    // Context is optional. It is reset to a fresh formatter, so nothing GetObject may have written
    // on failure is used.
    if (!input.GetObject(u"context", context)) {
        ZEL_LOG(LevelWarning, kFunction, u"GetLiveMessage request input context is not available");
        context = Quillon::JSONFormatter();
    }
    const std::shared_ptr<Messaging::Facilitator> facilitator = makeFacilitator_(applicationId);
    if (!facilitator) {
        ZEL_LOG(LevelError, kFunction, u"GetLiveMessage failed to initialize facilitator");
        return Messaging::kStatusNoFacilitator;
    }
    Messaging::Context parameters;
    // app_id is set before the context is copied, so a context member named app_id would take its
    // place.
    parameters[u"app_id"] = applicationId;
    Quillon::json::Document contextCopy;
    // The context is turned back into text and parsed with the json DOM to walk its members. Only
    // non-empty string values are copied: {"lang":"en","n":3,"x":""} adds lang=en alone.
    if (Quillon::json::ParseText(contextCopy, context.Serialize()) && contextCopy.IsObject()) {
        const Quillon::json::Value& members = contextCopy;
        for (const auto& member : members.GetObject()) {
            if (member.value.IsString() && member.value.GetStringLength() > 0) {
                parameters[std::u16string(member.name.GetString(), member.name.GetStringLength())] =
                    std::u16string(member.value.GetString(), member.value.GetStringLength());
            }
        }
    } else {
        // A context that fails this parse is only logged; the request goes on with app_id as its
        // only parameter.
        ZEL_LOG(LevelError, kFunction, u"Failed to parse context");
    }
    std::u16string response;
    // The facilitator's status is passed back unchanged when it is not success.
    const uint32_t result = facilitator->GetLiveMessage(event, category, parameters, response);
    if (result != Messaging::kStatusSuccess) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get message from ZEL server");
        return result;
    }
    // An empty response is success with out cleared, not an error.
    if (response.empty()) {
        ZEL_LOG(LevelInformation, kFunction, u"No message received from server");
        out.clear();
        return Messaging::kStatusSuccess;
    }
    Quillon::JSONFormatter answer;
    // The response is parsed and serialized again so out holds the formatter's rewrite. Text that
    // is not JSON answers kStatusUnparsableAnswer.
    if (!answer.Parse(response)) {
        ZEL_LOG(LevelError, kFunction, u"Failed to parse server response");
        return Messaging::kStatusUnparsableAnswer;
    }
    out = answer.Serialize();
    return Messaging::kStatusSuccess;
}
