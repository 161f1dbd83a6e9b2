#include "diagnostics/exception/ProductVersion.h"

#include "diagnostics/ETWLogging.h"

namespace ExceptionReporting {

std::u16string ReadProductVersion() {
    ZEL_LOG(ETWLogging::LevelError, u"ExceptionReporting::ReadProductVersion",
            u"Unable to read the ZEL version from the registry");
    return u"0.0";
}

}  // namespace ExceptionReporting
