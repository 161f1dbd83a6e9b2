// The runner's legacy track: serves a cleanup by aborting waiting runs, keeps two runs of one
// event category from overlapping, makes runs wait for the previous one to end, and then hosts
// the retrieval module through the module manager, handing it the whole command line, until the
// module asks to be unloaded. Runs coordinate through machine-wide named kernel objects.
//
// The module splits its parameter at commas and runs only one piece, so a line that holds a
// comma (and is not a cleanup this run served) is refused before any object is made or waited
// for: the module never runs a request other than the one this track decided on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "helpers/WinOSUtils.h"
#include "foundation/time/Clock.h"
#include "framework/host/ModuleManager.h"

namespace Quillon::ZEL {

inline constexpr char16_t kInstanceMutexName[] = u"Global\\{DB9A9265-20CC-4D2F-8877-63F30F6763A9}";
inline constexpr char16_t kContextChangeMutexName[] =
    u"Global\\{30785D4A-C085-4B37-A4C3-B64FAB56ECA4}";
inline constexpr char16_t kPolicyRefreshMutexName[] =
    u"Global\\{85E6942A-312B-4EB2-9CF8-BAD9DC86E0AB}";

class CLegacyMessagePath {
public:
    // The seams of the track: the system calls, the clock of the pause after a cleanup signal,
    // the module manager and the install folder. Empty members get the real ones.
    struct Seams {
        std::shared_ptr<ZelCommon::WinOSUtils> os;
        std::shared_ptr<Ambertide::Clock> clock;
        std::function<std::unique_ptr<Ostrand::ModuleManager>()> moduleManager;
        std::function<bool(std::u16string&)> installDir;
    };

    static constexpr DWORD kCleanupPauseMs = 3000;

    explicit CLegacyMessagePath(Seams seams = {});
    virtual ~CLegacyMessagePath() = default;

    // True when the run counts as served (exit code 0).
    virtual bool ProcessMessage(const std::u16string& commandLine);
    // True unless the abort event could be neither created nor opened.
    virtual bool DoHobrinCleanup();
    // True when the run may go on; the handles it made are handed out to be closed later.
    virtual bool WaitForPreviousInstanceExit(HANDLE& instanceMutex, HANDLE& abortEvent);
    // True when a run of the same category holds its mutex.
    virtual bool IsSameCategoryInstanceRunning(const std::u16string& commandLine,
                                               HANDLE& categoryMutex);
    virtual std::u16string GetCategoryMutexName(const std::u16string& commandLine);

private:
    // Hosts the retrieval module from "Gathwick.xml" in the install folder until it unloads.
    bool HostRetrievalModule(const std::u16string& commandLine, std::u16string& errorText);

    Seams seams_;
};

}  // namespace Quillon::ZEL
