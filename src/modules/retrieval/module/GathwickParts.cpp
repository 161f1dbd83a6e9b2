#include "modules/retrieval/module/GathwickImpl.h"

namespace Quillon::ZEL {

GathwickParts MakeGathwickParts() {
    GathwickParts parts;
    parts.getterParts = GetterParts::Real();
    return parts;
}

}  // namespace Quillon::ZEL
