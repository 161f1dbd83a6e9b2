/*
 * Serves one run on the legacy track. ProcessMessage takes the first branch that applies: a
 * cleanup line whose abort signal went out, a refused comma line, a same-category run already
 * holding its named mutex, or else a wait on the abort event and the instance mutex followed by
 * hosting the retrieval module. The handles it makes stay open in ProcessMessage until it returns,
 * so the named objects other runs look for exist exactly as long as this run does. The OS calls,
 * clock, module manager and install folder come from the seams the constructor fills.
 */
#include "programs/runner/LegacyMessagePath.h"

#include <string>

#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueHandle.h"
#include "framework/host/AppConfigFactory.h"
#include "framework/host/ModuleManagerClient.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/product/SecureKernelObjects.h"
#include "messaging/text/TextConversions.h"
#include "messaging/product/ZelRegistry.h"

namespace Quillon::ZEL {
namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;
using Messaging::Utilities::kAbortEventName;
using Messaging::Utilities::kObjectOpened;

constexpr const char16_t* kProcessMessage = u"Quillon::ZEL::CLegacyMessagePath::ProcessMessage";
// SYNCHRONIZE is what lets WaitForMultipleObjects wait on the instance mutex handle; the category
// mutex is only created or opened, never waited on.
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTANT_QUERY_STATE;
// Where the retrieval module splits its "cmdLine_In" parameter.
constexpr char16_t kModuleParameterSeparator = u',';

}  // namespace

// Each member left empty gets the real implementation, so a test can replace any one seam and keep
// the rest.
CLegacyMessagePath::CLegacyMessagePath(Seams seams) : seams_(std::move(seams)) {
    if (!seams_.os) {
        seams_.os = std::make_shared<ZelCommon::WinOSUtils>();
    }
    if (!seams_.clock) {
        seams_.clock = Ambertide::SystemClock();
    }
    if (!seams_.moduleManager) {
        seams_.moduleManager = [] { return Ostrand::ModuleManagerClient::getInstance(0); };
    }
    if (!seams_.installDir) {
        seams_.installDir = [](std::u16string& folder) {
            return Messaging::Utilities::GetZelInstallDir(folder);
        };
    }
}

bool CLegacyMessagePath::ProcessMessage(const std::u16string& commandLine) {
    // Closed at the return, the instance mutex first. It is not released: the next waiting run
    // sees it abandoned.
    Ambertide::UniqueHandle<> categoryMutex;
    Ambertide::UniqueHandle<> abortEvent;
    Ambertide::UniqueHandle<> instanceMutex;
    std::u16string errorText;
    bool result = false;
    // A cleanup line whose abort event could not be made falls through to the checks below like
    // any other request.
    if (Messaging::MessagingParams::IsCleanupLine(commandLine) && DoHobrinCleanup()) {
        ZEL_LOG(LevelNormal, kProcessMessage, u"Cleanup command processed.");
        result = true;
    } else if (commandLine.find(kModuleParameterSeparator) != std::u16string::npos) {
        // The retrieval module splits its parameter at commas and runs one piece, which would
        // not be the request decided on here: such a line is refused before anything is held.
        errorText =
            u"A command line with a comma cannot be handed to the retrieval module. "
            u"Halting the execution";
    } else if (IsSameCategoryInstanceRunning(commandLine, *categoryMutex.Receive())) {
        ZEL_LOG(LevelInformation, kProcessMessage,
                u"Same category instance is already running. Halting the execution");
        // A run of the same category already running counts as served: this run exits with code 0
        // without waiting or hosting.
        result = true;
    } else if (WaitForPreviousInstanceExit(*instanceMutex.Receive(), *abortEvent.Receive())) {
        // A wait ended by the abort event leaves result false with no error text, so the run fails
        // without an error line.
        result = HostRetrievalModule(commandLine, errorText);
    }
    if (!errorText.empty()) {
        ZEL_LOG(LevelError, kProcessMessage, u"%s", errorText);
    }
    return result;
}

bool CLegacyMessagePath::HostRetrievalModule(const std::u16string& commandLine,
                                             std::u16string& errorText) {
    const Ostrand::ModuleParameters parameters = {{u"cmdLine_In", commandLine}};
    std::u16string installDir;
    if (!seams_.installDir(installDir)) {
        errorText = u"Failed to get ZEL install directory.";
        return false;
    }
    const std::u16string path = installDir + u"\\Gathwick.xml";
    ZEL_LOG(LevelNormal, kProcessMessage, u"Path of config file %s", path);
    auto factory = std::make_unique<Ostrand::AppConfigFactory>();
    std::shared_ptr<Ostrand::AppConfig> config = factory->createAppConfigFromFile(path);
    if (!config) {
        errorText = u"Failed to get appConfig instance";
        return false;
    }
    std::unique_ptr<Ostrand::ModuleManager> manager = seams_.moduleManager();
    if (!manager) {
        errorText = u"Failed to get ModuleManagerClient instance";
        return false;
    }
    bool hosted = false;
    // initialize and start report success as 0, wait blocks until the module asks to unload, and
    // stop runs only after a successful start. A failed initialize or start leaves errorText
    // empty, so ProcessMessage logs no error for it.
    if (manager->initialize(config, parameters) == 0 && manager->start() == 0) {
        manager->wait();
        manager->stop();
        hosted = true;
    }
    // The manager goes first (it releases the module manager library), then what it was given.
    manager.reset();
    config.reset();
    factory.reset();
    return hosted;
}

bool CLegacyMessagePath::DoHobrinCleanup() {
    constexpr const char16_t* kFunction = u"Quillon::ZEL::CLegacyMessagePath::DoHobrinCleanup";
    Ambertide::UniqueHandle<> event;
    DWORD status = ERROR_SUCCESS;
    if (Messaging::Utilities::CreateSecureEvent(kAbortEventName, *event.Receive(), &status) !=
        ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction, u"Unable to create/open abort event. ABORT failed");
        return false;
    }
    // kObjectOpened means the event already existed, so another run made it and may be waiting on
    // it; a freshly created event has no waiter to signal.
    if (status != kObjectOpened) {
        ZEL_LOG(LevelInformation, kFunction, u"No instance running to ABORT. exiting");
    } else if (seams_.os->SetEvent(event.Get())) {
        ZEL_LOG(LevelInformation, kFunction, u"Successfully signalled ABORT event. Going to sleep");
        // The pause gives the signalled runs time to leave before this run exits; the result is
        // true whether or not the signal went out.
        seams_.clock->Sleep(kCleanupPauseMs);
        ZEL_LOG(LevelInformation, kFunction, u"Sleep complete. Assuming all instance exited");
    } else {
        ZEL_LOG(LevelError, kFunction, u"Unable to signal the Abort event");
    }
    return true;
}

bool CLegacyMessagePath::IsSameCategoryInstanceRunning(const std::u16string& commandLine,
                                                       HANDLE& categoryMutex) {
    constexpr const char16_t* kFunction =
        u"Quillon::ZEL::CLegacyMessagePath::IsSameCategoryInstanceRunning";
    const std::u16string name = GetCategoryMutexName(commandLine);
    if (name.empty()) {
        // Only context-change and policy-refresh runs have one: for every other run this is the
        // ordinary path, which standard error shows as no error.
        const ETWLogging::ExpectedFailures ordinary;
        ZEL_LOG(LevelError, kFunction,
                u"Category mutex not configured. Ignoring samecategory check");
        return false;
    }
    DWORD status = ERROR_SUCCESS;
    // Opening an existing name reports kObjectOpened. The handle stays open in ProcessMessage's
    // categoryMutex until the run returns, so a later run of the same category finds it. A failure
    // to make the mutex lets the run go on.
    if (Messaging::Utilities::CreateSecureMutex(name, false, categoryMutex, status, false,
                                                kMutexAccess) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction, u"Unable to create/open the instance mutex");
        return false;
    }
    if (status == kObjectOpened) {
        ZEL_LOG(LevelInformation, kFunction, u"Same category instance is already running.");
        return true;
    }
    return false;
}

std::u16string CLegacyMessagePath::GetCategoryMutexName(const std::u16string& commandLine) {
    const std::u16string event = Messaging::MessagingParams::CategoryEventOf(commandLine);
    // Only these two category events map to a mutex; any other event gives an empty name and the
    // same-category check is skipped.
    if (event == u"context_change") {
        return kContextChangeMutexName;
    }
    if (event == u"policy_refresh") {
        return kPolicyRefreshMutexName;
    }
    return {};
}

bool CLegacyMessagePath::WaitForPreviousInstanceExit(HANDLE& instanceMutex, HANDLE& abortEvent) {
    constexpr const char16_t* kFunction =
        u"Quillon::ZEL::CLegacyMessagePath::WaitForPreviousInstanceExit";
    DWORD status = ERROR_SUCCESS;
    // Failing to make either object returns true: the run goes on without waiting instead of
    // stopping.
    if (Messaging::Utilities::CreateSecureMutex(kInstanceMutexName, false, instanceMutex, status,
                                                false, kMutexAccess) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction, u"Unable to create/open the instance mutex");
        return true;
    }
    if (Messaging::Utilities::CreateSecureEvent(kAbortEventName, abortEvent) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction, u"Unable to create/open abort event");
        return true;
    }
    ZEL_LOG(LevelInformation, kFunction, u"Waiting for Abort/Previous instance exit events");
    // The abort event comes first, so when both are signalled together the wait reports index 0
    // and the abort wins.
    const HANDLE objects[] = {abortEvent, instanceMutex};
    const DWORD waited = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
    if (waited == WAIT_OBJECT_0) {
        ZEL_LOG(LevelInformation, kFunction, u"Instance aborted due to cleanup command");
        return false;
    }
    if (waited == WAIT_OBJECT_0 + 1) {
        ZEL_LOG(LevelInformation, kFunction, u"Previous instance exited. Proceeding execution");
        return true;
    }
    // Any other result also lets the run go on. A previous run exits still owning the instance
    // mutex it acquired, so the wait reports WAIT_ABANDONED_0 + 1, which lands here and not in the
    // branch above.
    const DWORD error = GetLastError();
    ZEL_LOG(LevelError, kFunction, u"Unexpected wait result %s error: %s",
            Messaging::Utilities::convertToWide(std::to_string(waited)),
            Messaging::Utilities::convertToWide(std::to_string(error)));
    return true;
}

}  // namespace Quillon::ZEL
