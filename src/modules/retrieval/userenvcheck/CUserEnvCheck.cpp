#include "modules/retrieval/userenvcheck/CUserEnvCheck.h"

#include <atomic>

namespace Quillon::ZEL {

struct CUserEnvCheck::State {
    UserEnvCheckSeams seams;
    std::atomic<INT32> code{0};
};

INT32 UserEnvStateCodeOf(const std::u16string&) {
    return kUserEnvUnknown;
}

std::u16string UserEnvStateText(INT32) {
    return u"Couldnot Process";
}

CUserEnvCheck::CUserEnvCheck(UserEnvCheckSeams seams) : state_(std::make_unique<State>()) {
    state_->seams = std::move(seams);
}

CUserEnvCheck::~CUserEnvCheck() = default;

void CUserEnvCheck::SetSeams(UserEnvCheckSeams seams) {
    state_->seams = std::move(seams);
}

INT32 CUserEnvCheck::GetStateCode() const {
    return state_->code.load();
}

void CUserEnvCheck::SetStateCode(INT32 code) {
    state_->code.store(code);
}

BOOL CUserEnvCheck::CanRun(std::u16string&, const std::function<BOOL()>& isUserEnvCheckSucceeded) {
    state_->code.store(kUserEnvUnknown);
    return isUserEnvCheckSucceeded();
}

LONG CUserEnvCheck::OnUserEnvCheckMsg(const Ostrand::Message&) {
    return 0;
}

int CUserEnvCheck::ProcessUserEnvMsgRecieved(const Quillon::json::Value&, std::u16string&) {
    return 0;
}

void CUserEnvCheck::CloseCheckEvent() {}

CUserEnvCheck& ProcessUserEnvCheck() {
    static CUserEnvCheck check;
    return check;
}

}  // namespace Quillon::ZEL
