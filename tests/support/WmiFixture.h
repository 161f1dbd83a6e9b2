// Test fixture: a machine whose WMI locator is the layer's own, registered with the machine's
// regsvr tool, and whose video controllers come from a fixture /sys tree (WriteSys). COM is
// initialised on the test's thread. A test that includes this names regsvr and WmiServer among
// the files it uses.
#pragma once

#include <gtest/gtest.h>

#include "objbase.h"
#include "support/PerfTreeFixture.h"
#include "support/ProgramRunner.h"

namespace zeltest {

class WmiMachineTest : public perftest::PerfTreeTest {
protected:
    void SetUp() override {
        PerfTreeTest::SetUp();
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(0, RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_WmiServer}));
    }
    void TearDown() override {
        CoUninitialize();
        PerfTreeTest::TearDown();
    }
};

}  // namespace zeltest
