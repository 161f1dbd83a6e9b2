#include "core/SenderBacklog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewire {
namespace {

// One step on a backlog of three places per sender: admit or finish a delivery of a uid, or
// flush, with what it must answer.
struct Step {
    enum Kind { Admit, Done, Flush } kind;
    uint32_t uid;
    bool admitted;        // Admit
    std::string report;   // Done: the line, "" for none
    size_t flushedLines;  // Flush
};

Step Admitted(uint32_t uid, bool admitted) {
    return {Step::Admit, uid, admitted, "", 0};
}
Step Finished(uint32_t uid, std::string report = "") {
    return {Step::Done, uid, false, std::move(report), 0};
}
Step Flushed(size_t lines) {
    return {Step::Flush, 0, false, "", lines};
}

TEST(SenderBacklogTest, EachSenderHasItsPlacesAndABurstOfDropsIsReportedOnceWhenItDrained) {
    const std::string burst1000 =
        "dropped 2 message(s) from uid 1000: that user had 3 deliveries waiting for this "
        "process's callbacks already";
    const std::string burst1000Again =
        "dropped 1 message(s) from uid 1000: that user had 3 deliveries waiting for this "
        "process's callbacks already";
    const Step steps[] = {
        Admitted(1000, true),
        Admitted(1000, true),
        Admitted(1000, true),
        Admitted(1000, false),
        // Another user is not held up by the first one's backlog.
        Admitted(2000, true),
        Admitted(1000, false),
        Finished(1000),
        // A freed place is taken again; the burst goes on while the backlog has not drained.
        Admitted(1000, true),
        Finished(1000),
        Finished(1000),
        Finished(2000),
        Finished(1000, burst1000),
        // A finish without a delivery is no burst.
        Finished(1000),
        // The next burst counts anew; one still going is reported when the handle closes.
        Admitted(1000, true),
        Admitted(1000, true),
        Admitted(1000, true),
        Admitted(1000, false),
        Flushed(1),
        Flushed(0),
        Finished(1000),
        Finished(1000),
        Finished(1000),
        Admitted(1000, true),
        Admitted(1000, true),
        Admitted(1000, true),
        Admitted(1000, false),
        Finished(1000),
        Finished(1000),
        Finished(1000, burst1000Again),
    };
    SenderBacklog backlog(3);
    int index = 0;
    for (const Step& step : steps) {
        switch (step.kind) {
            case Step::Admit:
                EXPECT_EQ(backlog.Admit(step.uid), step.admitted) << "step " << index;
                break;
            case Step::Done:
                EXPECT_EQ(backlog.Done(step.uid).value_or(""), step.report) << "step " << index;
                break;
            case Step::Flush:
                EXPECT_EQ(backlog.Flush().size(), step.flushedLines) << "step " << index;
                break;
        }
        ++index;
    }
}

}  // namespace
}  // namespace tidewire
