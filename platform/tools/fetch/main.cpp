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

#include "Common/AutoCOMController.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/QnRegAPI.h"
#include "messaging/facilitator/Facilitator.h"
#include "messaging/http/HTTPConnection.h"
#include "messaging/marl/MarlClientAPI.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/utilities/ZelRegistry.h"
#include "messaging/webservice/ZelWebService.h"

namespace {

// Usage prints this text for every command line that Parse refuses.
constexpr char kUsage[] =
    "usage:\n"
    "  fetch live <app-id> [--event E] [--category C] [--context KEY=VALUE]...\n"
    "  fetch message <app-id> [--event E] [--category C] [--environment-event X] [--retry N]\n";

// Writes the usage text to standard error and returns 2, the usage-error exit code, which main
// returns unchanged.
int Usage() {
    std::cerr << kUsage;
    return 2;
}

// Parse fills this from the command line. The u16string fields hold the UTF-8 arguments converted
// by helper::ToWString, and mode picks Live or Message in main.
struct Options {
    std::string mode;
    std::u16string appId;
    std::u16string event;
    std::u16string category;
    std::u16string environmentEvent;
    // Stays 0 unless --retry gives a number. Message passes a copy of it by pointer to
    // GetZelMessage.
    int32_t retry = 0;
    Messaging::Context context;
};

// The first two arguments are always the mode and the app id. The rest are read as name/value
// pairs, so any of these fails the parse: an unknown name, a name with no value after it, a
// --retry that stoi cannot read, or a --context without '=' or with nothing before it. The mode is
// checked only after every option has parsed.
bool Parse(int argc, char** argv, Options& o) {
    if (argc < 3) {
        return false;
    }
    o.mode = argv[1];
    o.appId = helper::ToWString(argv[2]);
    // Each option consumes its value, so the index steps by 2. With argc 6, the pair 3/4 is read,
    // and then i = 5 has no argv[6], so Parse fails.
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return false;
        }
        const std::string name = argv[i];
        const std::u16string value = helper::ToWString(argv[i + 1]);
        if (name == "--event") {
            o.event = value;
        } else if (name == "--category") {
            o.category = value;
        } else if (name == "--environment-event") {
            o.environmentEvent = value;
        } else if (name == "--retry") {
            try {
                // stoi throws invalid_argument for text that is not a number and out_of_range on
                // overflow, and both become usage errors. It parses leading digits, so "3x" is
                // accepted as 3.
                o.retry = std::stoi(argv[i + 1]);
            } catch (const std::exception&) {
                return false;
            }
        } else if (name == "--context") {
            // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". "=x" (empty key)
            // and "ab" (no '=') are refused.
            const size_t equals = value.find(u'=');
            if (equals == std::u16string::npos || equals == 0) {
                return false;
            }
            o.context[value.substr(0, equals)] = value.substr(equals + 1);
        } else {
            return false;
        }
    }
    // An app id given as an empty argument, or a mode other than live and message, makes the whole
    // command line a usage error.
    return (o.mode == "live" || o.mode == "message") && !o.appId.empty();
}

// The digest as the header line carries it, without the surrounding blank and line end.
std::string Trimmed(const std::u16string& text) {
    // Only blanks and carriage returns at the two ends are removed. For example, u" ab c\r"
    // becomes "ab c", and a digest made only of those characters becomes an empty string once
    // first meets last.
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

// Prints the result code and the message whatever the outcome, and exits 0 only for
// kLiveMessageSuccess.
int Live(const Options& o) {
    auto facilitator = Messaging::MakeFacilitator(o.appId);
    // A null facilitator means none could be made for this app id, and GetLiveMessage is never
    // reached.
    if (!facilitator) {
        std::cerr << "fetch: no facilitator for this application (see the log)\n";
        return 1;
    }
    std::u16string message;
    // GetLiveMessage fills message through its out parameter. It is printed even when left empty.
    const uint32_t result = facilitator->GetLiveMessage(o.event, o.category, o.context, message);
    std::cout << "result: " << result << "\n"
              << "message: " << helper::ToUTF8(message) << "\n";
    return result == Messaging::kLiveMessageSuccess ? 0 : 1;
}

// Builds a request line of slash switches, has MessagingParams parse it, and asks ZelWebService
// for the message. Options left empty are left out of the line, not sent as empty values.
int Message(const Options& o) {
    auto marl = Ostrand::MarlClientAPI::Create();
    // The client must initialize before it is handed to RequestHandler. On failure the HRESULT is
    // printed as eight hex digits, for example 0x80004005.
    const HRESULT hr = marl->Initialize();
    if (FAILED(hr)) {
        std::fprintf(stderr, "fetch: the service platform is not available (0x%08X)\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    // The request chain: RequestHandler sends through the marl client and an HTTPConnection over
    // the WinHTTP system API, and ZelWebService gets the registry wrapper, this handler and an
    // analytics wrapper.
    auto handler = std::make_shared<Messaging::RequestHandler>(
        marl,
        std::make_shared<Messaging::HTTPConnection>(std::make_shared<Ostrand::WinHTTPSystemAPI>()));
    Messaging::ZelWebService service(
        std::make_shared<Messaging::Utilities::ZelRegistry>(std::make_shared<Ostrand::QnRegAPI>()),
        handler, std::make_shared<AnalyticsWrapper>());
    // For example, app id A with --event E gives "/application_id:A /mode:get /product_event:E".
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
        std::cerr << "fetch: the request parameters were refused\n";
        return 1;
    }
    // These run only after ParseCmdLine has accepted the line. Their results are not checked.
    params.ParseEventName();
    params.ParseCategoryName();
    params.ParseEnvironmentEventName();
    // A local copy, because GetZelMessage takes a pointer to the retry count and o is const.
    int32_t retry = o.retry;
    std::vector<std::string> messages;
    std::u16string content;
    std::u16string digest;
    // Printed as 0 unless GetZelMessage writes it.
    uint16_t status = 0;
    const uint32_t result = service.GetZelMessage(params, &retry, u"", u"", o.context, messages,
                                                  content, digest, &status);
    std::cout << "result: " << result << "\n"
              << "status: " << status << "\n"
              << "digest: " << Trimmed(digest) << "\n"
              << "message: " << helper::ToUTF8(content) << "\n";
    // Exit 0 only when the service reports kAsked. The result, status, digest and message are
    // printed in every case.
    return result == Messaging::ZelWebService::kAsked ? 0 : 1;
}

}  // namespace

// Parsing comes first, so a usage error exits 2 before COM is set up. After that, any
// std::exception from either command is printed and exits 1.
int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        return Usage();
    }
    try {
        // The controller lives for the call to Live or Message and is destroyed before main
        // returns.
        AutoCOMController com;
        return options.mode == "live" ? Live(options) : Message(options);
    } catch (const std::exception& e) {
        std::cerr << "fetch: " << e.what() << "\n";
        return 1;
    }
}
