// fetch: asks the message web service of the emulated machine (ZEL_MACHINE_ROOT) for a message
// through the messaging services, the way the modules do, and prints what came back.
//
//   fetch live <app-id> [--event E] [--category C] [--context KEY=VALUE]...
//       through a facilitator (MakeFacilitator, GetLiveMessage): prints the result code and the
//       message.
//   fetch message <app-id> [--event E] [--category C] [--environment-event X] [--retry N]
//       through the web-service client: prints the result, the HTTP status, the cache digest
//       and the message.
//
// Exit code 0 when the service was asked successfully, 1 when not, 2 on a usage error.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/exception/AutoCOMController.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/QnRegAPI.h"
#include "messaging/facilitator/Facilitator.h"
#include "messaging/http/HTTPConnection.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/product/ZelRegistry.h"
#include "messaging/webservice/ZelWebService.h"
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  fetch live <app-id> [--event E] [--category C] [--context KEY=VALUE]...\n"
    "  fetch message <app-id> [--event E] [--category C] [--environment-event X] [--retry N]\n"
    "                [--context KEY=VALUE]...\n"
    "  live     asks through a facilitator (GetLiveMessage); prints the result and the message\n"
    "  message  asks through the web-service client; prints the result, the HTTP status, the\n"
    "           cache digest and the message\n"
    "  --help this text; --version the tool's version record\n"
    "The machine is that of ZEL_MACHINE_ROOT; ZEL_LOG_STDERR=1 shows the services' log lines.\n"
    "Exit code: 0 asked successfully, 1 not (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {
    {.name = "--event", .takesValue = true},
    {.name = "--category", .takesValue = true},
    {.name = "--environment-event", .takesValue = true},
    {.name = "--retry", .takesValue = true},
    {.name = "--context", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{.name = "fetch", .usage = kUsage, .options = kOptions};

// The retry count the request carries (a signed 32-bit number there).
constexpr long long kMostRetries = 2147483647;

std::string ResultText(uint32_t result) {
    return zeltool::CodeText(zeltool::CodeKind::MessagingResult, result);
}

struct Options {
    std::string mode;
    std::u16string appId;
    std::u16string event;
    std::u16string category;
    std::u16string environmentEvent;
    int32_t retry = 0;
    Messaging::Context context;
};

// The options; false with what is wrong in `error`.
bool Parse(int argc, char** argv, Options& o, std::string& error) {
    if (argc < 3) {
        error = "fetch takes live or message and an application id";
        return false;
    }
    o.mode = argv[1];
    o.appId = helper::ToWString(argv[2]);
    if (o.mode != "live" && o.mode != "message") {
        error = "unknown verb " + zeltool::Shortened(o.mode);
        return false;
    }
    if (o.appId.empty()) {
        error = "the application id is empty";
        return false;
    }
    for (int i = 3; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return false;
        }
        const std::u16string value = helper::ToWString(argv[i + 1]);
        if (name == "--event") {
            o.event = value;
        } else if (name == "--category") {
            o.category = value;
        } else if (name == "--environment-event" && o.mode == "message") {
            o.environmentEvent = value;
        } else if (name == "--retry" && o.mode == "message") {
            const auto retry = zeltool::WholeNumber(argv[i + 1], 0, kMostRetries);
            if (!retry) {
                error = "not a number of retries from 0 to " + std::to_string(kMostRetries) + ": " +
                        zeltool::Shortened(argv[i + 1]);
                return false;
            }
            o.retry = static_cast<int32_t>(*retry);
        } else if (name == "--context") {
            const size_t equals = value.find(u'=');
            if (equals == std::u16string::npos || equals == 0) {
                error = std::string("not KEY=VALUE: ") + argv[i + 1];
                return false;
            }
            o.context[value.substr(0, equals)] = value.substr(equals + 1);
        } else {
            error = o.mode + " does not take " + zeltool::Shortened(name);
            return false;
        }
    }
    return true;
}

// The digest as the header line carries it, without the surrounding blank and line end.
std::string Trimmed(const std::u16string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && (text[first] == u' ' || text[first] == u'\r')) {
        ++first;
    }
    while (last > first && (text[last - 1] == u' ' || text[last - 1] == u'\r')) {
        --last;
    }
    return helper::ToUTF8(text.substr(first, last - first));
}

int Live(const Options& o) {
    auto facilitator = Messaging::MakeFacilitator(o.appId);
    if (!facilitator) {
        return zeltool::Fail(kTool.name,
                             "no facilitator for this application (ZEL_LOG_STDERR=1 shows why)");
    }
    std::u16string message;
    const uint32_t result = facilitator->GetLiveMessage(o.event, o.category, o.context, message);
    std::cout << "result: " << result << "\n"
              << "message: " << helper::ToUTF8(message) << "\n";
    if (result != Messaging::kStatusSuccess) {
        return zeltool::Fail(kTool.name,
                             "the live message failed with result " + ResultText(result));
    }
    return 0;
}

int Message(const Options& o) {
    auto marl = Ostrand::MarlClientAPI::Create();
    const HRESULT hr = marl->Initialize();
    if (FAILED(hr)) {
        return zeltool::Fail(kTool.name, "the service platform is not available: HRESULT " +
                                             zeltool::CodeText(zeltool::CodeKind::HResult,
                                                               static_cast<uint32_t>(hr)));
    }
    auto handler = std::make_shared<Messaging::RequestHandler>(
        marl,
        std::make_shared<Messaging::HTTPConnection>(std::make_shared<Ostrand::WinHTTPSystemAPI>()));
    Messaging::ZelWebService service(
        std::make_shared<Messaging::Utilities::ZelRegistry>(std::make_shared<Ostrand::QnRegAPI>()),
        handler, std::make_shared<AnalyticsWrapper>());
    std::u16string line = u"/application_id:" + o.appId + u" /mode:get";
    if (!o.event.empty()) {
        line += u" /product_event:" + o.event;
    }
    if (!o.category.empty()) {
        line += u" /category_name:" + o.category;
    }
    if (!o.environmentEvent.empty()) {
        line += u" /environment_event:" + o.environmentEvent;
    }
    Messaging::MessagingParams params;
    if (!params.ParseCmdLine(line)) {
        return zeltool::Fail(kTool.name, "the request parameters were refused");
    }
    params.ParseEventName();
    params.ParseCategoryName();
    params.ParseEnvironmentEventName();
    int32_t retry = o.retry;
    std::vector<std::string> messages;
    std::u16string content;
    std::u16string digest;
    uint16_t status = 0;
    const uint32_t result = service.GetZelMessage(params, &retry, u"", u"", o.context, messages,
                                                  content, digest, &status);
    std::cout << "result: " << result << "\n"
              << "status: " << status << "\n"
              << "digest: " << Trimmed(digest) << "\n"
              << "message: " << helper::ToUTF8(content) << "\n";
    if (result != Messaging::ZelWebService::kAsked) {
        return zeltool::Fail(kTool.name, "the request failed with result " + ResultText(result));
    }
    return 0;
}

int Run(int argc, char** argv) {
    Options options;
    std::string error;
    if (!Parse(argc, argv, options, error)) {
        return zeltool::UsageError(kTool, error);
    }
    // Asking the service reads the machine's settings and writes nothing of its own: a folder
    // that holds no machine is named as such, and nothing is made in it.
    if (!zeltool::CheckMachine(kTool.name)) {
        return zeltool::kExitFailure;
    }
    AutoCOMController com;
    return options.mode == "live" ? Live(options) : Message(options);
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}
