#include "programs/runner/RunnerEntry.h"

#include <zelidentity.h>

#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/exception/GuardedEntry.h"
#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/host/SecureDllSearch.h"
#include "messaging/cache/MarlLocalCache.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/text/TextConversions.h"
#include "programs/runner/BusLibraryPreload.h"
#include "programs/runner/RefusalRecord.h"

namespace Quillon::ZEL {
namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;

constexpr const char16_t* kFunction = u"wWinMain";
constexpr int kFailed = -1;

void FillDefaults(RunnerParts& parts) {
    if (!parts.marlClient) {
        parts.marlClient = [] { return Ostrand::MarlClientAPI::Create(); };
    }
    if (!parts.track) {
        parts.track = [] { return std::make_unique<CGetMessageTrack>(); };
    }
    if (!parts.alertPath) {
        parts.alertPath = [](std::shared_ptr<Messaging::MessagingParams> params,
                             std::shared_ptr<Ostrand::MarlClientAPI> client) {
            return std::make_unique<CAlertMgrMessagePath>(std::move(params), std::move(client),
                                                          nullptr);
        };
    }
    if (!parts.legacyPath) {
        parts.legacyPath = [] { return std::make_unique<CLegacyMessagePath>(); };
    }
    if (!parts.busFacts) {
        parts.busFacts = ProbeBusFacts;
    }
    if (!parts.vaultWaitSeconds) {
        // As the legacy track reads it: the policy's item, else its default.
        parts.vaultWaitSeconds = [](std::shared_ptr<Ostrand::MarlClientAPI> client) {
            DWORD seconds = FallbackFacts{}.vaultWaitSeconds;
            if (auto policy = Messaging::PolicyManager::Create()) {
                policy->GetRequestTimeout(std::move(client), seconds);
            }
            return seconds;
        };
    }
    if (!parts.userId) {
        parts.userId = [] { return ZelGetCurrentUserId(); };
    }
    if (!parts.recordRefusal) {
        parts.recordRefusal = [](const std::u16string& refusal, const std::u16string& line) {
            RecordRefusal(refusal, line);
        };
    }
    if (!parts.updateLastCadence) {
        parts.updateLastCadence = [](const std::u16string& applicationId, bool status) {
            return Messaging::Utilities::UpdateLastCadenceCallStatus(applicationId, status);
        };
    }
}

// The reason of the last program run's hand-over to the legacy track.
std::u16string& LastFallbackReason() {
    static std::u16string reason;
    return reason;
}

// Whether the result says no module host runs or none answered the show request in time: the
// legacy track asks the vault of the same host then.
bool IsHostMissingOrSilent(DWORD result) {
    using Path = CAlertMgrMessagePath;
    return result == Path::kNoHost || result == Path::kReplyTimedOut ||
           result == Path::kReplyPending || result == Path::kNoReply;
}

// What the alert-manager track decided: served, failed for good, or fall back to legacy.
enum class AlertOutcome { Served, Failed, Legacy };

AlertOutcome RunAlertManagerTrack(const Messaging::MessagingParams& params,
                                  const std::shared_ptr<Ostrand::MarlClientAPI>& client,
                                  RunnerParts& parts) {
    std::unique_ptr<CAlertMgrMessagePath> path =
        parts.alertPath(std::make_shared<Messaging::MessagingParams>(params), client);
    std::u16string errorText;
    const DWORD result = path->ProcessMessage(errorText);
    if (result == ERROR_SUCCESS) {
        // The last cadence status is written only for a request the sequencer took.
        parts.updateLastCadence(params.GetAppID(), true);
        return AlertOutcome::Served;
    }
    LogException(u"" __FILE_NAME__, kFunction, __LINE__, u"12000008", u"Error",
                 u"Processing AlertManager track failed with error %s", errorText);
    if (result == CAlertMgrMessagePath::kCategoryDisabled) {
        return AlertOutcome::Failed;
    }
    FallbackFacts facts;
    if (result == CAlertMgrMessagePath::kNoBus) {
        facts.bus = parts.busFacts();
    } else if (IsHostMissingOrSilent(result)) {
        facts.vaultWaitSeconds = parts.vaultWaitSeconds(client);
    }
    const std::u16string reason = FallbackReasonText(result, errorText, facts);
    // The trace keeps the operator's reason too (information: every session takes it, and it
    // never becomes the run's failure reason).
    ZEL_LOG(LevelInformation, kFunction, u"The legacy track takes the request: %s", reason);
    if (parts.fallbackReason) {
        parts.fallbackReason(reason);
    }
    return AlertOutcome::Legacy;
}

int Run(const std::u16string& commandLine, RunnerParts& parts) {
    // Information: the always-on trace keeps which request a run served.
    ZEL_LOG(LevelInformation, kFunction, u"Commandline arguments recieved %s", commandLine);
    if (const DWORD user = parts.userId(); user != 0) {
        // Another user's request could not be handed over, and the legacy track's objects are
        // root's: it would only wait out its retries. The trace and the outbox are root's alone:
        // the refusal is reported (for a platform whose outbox takes other users' reports) and
        // recorded in the user's own folder, where the operator finds it.
        const std::u16string refusal = NotRootText(user);
        LogException(u"" __FILE_NAME__, kFunction, __LINE__, u"12000008", u"Error", u"%s", refusal);
        parts.recordRefusal(refusal, commandLine);
        return kFailed;
    }
    Messaging::MessagingParams params;
    if (!params.ParseCmdLine(commandLine)) {
        ZEL_LOG(LevelError, kFunction,
                u"Invalid Command given. Failed to parse command line arguments. Command: %s",
                commandLine);
        return kFailed;
    }
    ZEL_LOG(LevelNormal, kFunction, u"Successfully parsed command line arguments.");
    const AutoCOMController com;
    if (!Messaging::MessagingParams::IsCleanupLine(commandLine)) {
        std::shared_ptr<Ostrand::MarlClientAPI> client = parts.marlClient();
        if (client && SUCCEEDED(client->Initialize())) {
            const DWORD track =
                parts.track()->RetrieveMsgTrackFromPolicy(params.GetAppID(), client);
            AlertOutcome outcome = AlertOutcome::Legacy;
            if (track == CGetMessageTrack::kAlertManagerTrack) {
                outcome = RunAlertManagerTrack(params, client, parts);
            }
            client->Uninitialize();
            client.reset();
            if (outcome == AlertOutcome::Served) {
                return 0;
            }
            if (outcome == AlertOutcome::Failed) {
                return kFailed;
            }
        }
    }
    return parts.legacyPath()->ProcessMessage(commandLine) ? 0 : kFailed;
}

// Runs the body; an escaping exception is reported and gives -1.
template <typename Body>
int Guarded(Body&& body) noexcept {
    return GuardedEntry(u"" __FILE_NAME__, kFunction, __LINE__, kFailed, body);
}

}  // namespace

std::u16string FallbackReasonText(DWORD result, const std::u16string& errorText,
                                  const FallbackFacts& facts) {
    using Path = CAlertMgrMessagePath;
    const auto decimal = [](uint64_t value) {
        return Messaging::Utilities::convertToWide(std::to_string(value));
    };
    // The legacy track asks the vault, which the same host serves, and waits for it in turn.
    const std::u16string vaultWait = u"; the legacy track then waits up to " +
                                     decimal(facts.vaultWaitSeconds) +
                                     u" s for the vault's reply from the same host";
    std::u16string what;
    switch (result) {
        case Path::kReplyTimedOut:
        case Path::kReplyPending:
            what = u"the module host did not answer the show request in " +
                   decimal(Path::kRequestTimeoutMs / 1000) + u" s (start-host status)" + vaultWait;
            break;
        case Path::kNoReply:
            what = u"no module host answered the show request (start-host status)" + vaultWait;
            break;
        case Path::kNoHost:
            what = u"no module host runs (start-host status)" + vaultWait;
            break;
        case Path::kNoBus:
            what = BusHintText(facts.bus);
            break;
        case Path::kNotQueued:
            what = u"the sequencer did not queue the show request";
            break;
        case Path::kMarlNotInitialized:
        case Path::kMissingObject:
            what = u"the service platform could not be reached";
            break;
        default:
            what = u"the alert-manager track failed";
            break;
    }
    return what + u" (" + errorText + u")";
}

std::u16string ProgramFallbackReason() {
    return LastFallbackReason();
}

int RunRequest(const std::u16string& commandLine, RunnerParts parts) {
    return Guarded([&] {
        FillDefaults(parts);
        return Run(commandLine, parts);
    });
}

int RunProgram(const std::u16string& commandLine) {
    return Guarded([&] {
        HMODULE self = nullptr;
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&RunProgram)), &self);
        ETWLogging::SetLoggerIdentity(nullptr, u"FarrowMsg", self, nullptr, 0);
        if (!Ostrand::enableSecureDllSearch()) {
            ZEL_LOG(LevelError, kFunction, u"Failed Ambertide::ISSDllD.");
        }
        if (ZelGetCurrentUserId() == 0) {
            // Where another user's refused run records its refusal: only root can make it.
            MakeUsersLogFolder();
        }
        if (Messaging::MessagingParams::IsCleanupLine(commandLine)) {
            return RunRequest(commandLine);  // a cleanup only signals: no bus
        }
        // Both tracks use the bus: it is loaded while the track and the category are read.
        BusLibraryPreload preload;
        RunnerParts parts;
        parts.alertPath = [&preload](std::shared_ptr<Messaging::MessagingParams> params,
                                     std::shared_ptr<Ostrand::MarlClientAPI> client) {
            return std::make_unique<CAlertMgrMessagePath>(
                std::move(params), std::move(client), nullptr,
                [&preload]() -> std::unique_ptr<Ostrand::MessageBus> {
                    preload.Wait();
                    return Ostrand::MessageBusClient::getInstance();
                });
        };
        parts.legacyPath = [&preload] {
            preload.Wait();
            return std::make_unique<CLegacyMessagePath>();
        };
        LastFallbackReason().clear();
        parts.fallbackReason = [](const std::u16string& reason) { LastFallbackReason() = reason; };
        return RunRequest(commandLine, std::move(parts));
    });
}

}  // namespace Quillon::ZEL

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    return Quillon::ZEL::RunProgram(commandLine != nullptr ? commandLine : u"");
}
