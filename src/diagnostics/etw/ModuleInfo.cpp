/*
 * Finds the path, folder and dotted file version of the image that holds this code, once per
 * process. DottedVersion turns a four-part comma-separated version string into dotted form and
 * returns any other text unchanged.
 */
#include "diagnostics/etw/ModuleInfo.h"

#include "diagnostics/ModuleImage.h"
#include "foundation/FileVersionInfo.h"
#include "foundation/text/WideFormat.h"

namespace ETWLogging::internal {

std::u16string DottedVersion(const std::u16string& version) {
    unsigned parts[4] = {};
    size_t at = 0;
    for (int n = 0; n < 4; ++n) {
        if (n > 0) {
            if (at >= version.size() || version[at] != u',') {
                return version;
            }
            ++at;
        }
        while (at < version.size() && version[at] == u' ') {
            ++at;
        }
        const size_t start = at;
        uint64_t value = 0;
        while (at < version.size() && version[at] >= u'0' && version[at] <= u'9') {
            value = value * 10 + static_cast<unsigned>(version[at] - u'0');
            if (value > 0xFFFFFFFFu) {
                return version;
            }
            ++at;
        }
        if (at == start) {
            return version;
        }
        parts[n] = static_cast<unsigned>(value);
    }
    return Ambertide::text::Format(u"%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
}

const ModuleInfo& ThisModuleInfo() {
    // Built on the first call only. The version stays empty when the path is empty or no version
    // data loads.
    static const ModuleInfo info = [] {
        ModuleInfo m;
        m.path = ModuleImagePath(ThisImageModule());
        std::u16string name;
        SplitFileName(m.path, m.folder, name);
        Ambertide::FileVersionInfo version;
        if (!m.path.empty() && version.Load(m.path)) {
            m.version = DottedVersion(version.QueryValue(u"FileVersion"));
        }
        return m;
    }();
    return info;
}

}  // namespace ETWLogging::internal
