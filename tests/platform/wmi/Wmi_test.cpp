// The WMI locator as the system meets it: registered with the machine's regsvr tool, created by
// class id, queried for the video controllers of a fixture /sys tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/ProgramRunner.h"
#include "support/WmiFixture.h"
#include "wbemidl.h"

namespace {

// One video controller as read back by Query. hasRam is false when AdapterRAM came back as
// VT_NULL.
struct Controller {
    bool hasRam = false;
    uint32_t ram = 0;
    std::u16string name;
};

class WmiTest : public zeltest::WmiMachineTest {
protected:
    // services_ holds the reference from the last successful Connect and is released once here.
    void TearDown() override {
        if (services_ != nullptr) {
            services_->Release();
        }
        WmiMachineTest::TearDown();
    }

    // Connect creates the locator by class id and connects it to space, storing the result in
    // services_ and releasing the locator. It returns the CoCreateInstance failure, such as
    // REGDB_E_CLASSNOTREG when unregistered, or else ConnectServer's result.
    HRESULT Connect(const char16_t* space = u"ROOT\\CIMV2") {
        IWbemLocator* locator = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWbemLocator, reinterpret_cast<void**>(&locator));
        if (FAILED(hr)) {
            return hr;
        }
        // ConnectServer takes a BSTR, so the namespace is copied into one and freed right after
        // the call.
        BSTR name = SysAllocString(space);
        hr = locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    &services_);
        SysFreeString(name);
        locator->Release();
        return hr;
    }

    // Query appends one Controller per object to out without clearing it. It returns ExecQuery's
    // failure before enumerating, or ExecQuery's result once the enumerator is drained.
    HRESULT Query(std::vector<Controller>* out,
                  const char16_t* text = u"Select * from Win32_VideoController") {
        BSTR language = SysAllocString(u"WQL");
        BSTR query = SysAllocString(text);
        IEnumWbemClassObject* objects = nullptr;
        HRESULT hr = services_->ExecQuery(language, query,
                                          WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                          nullptr, &objects);
        SysFreeString(language);
        SysFreeString(query);
        if (FAILED(hr)) {
            return hr;
        }
        for (;;) {
            IWbemClassObject* object = nullptr;
            ULONG got = 0;
            // Next's result is not checked: the loop ends as soon as no object comes back, which
            // covers both the end of the list and a failed fetch.
            objects->Next(WBEM_INFINITE, 1, &object, &got);
            if (got == 0) {
                break;
            }
            Controller c;
            VARIANT v;
            VariantInit(&v);
            CIMTYPE type = 0;
            // AdapterRAM is typed CIM_UINT32 but carried as a signed VT_I4. Casting lVal back
            // restores the unsigned value, so a stored 0xFFFFFFFF reads as 4294967295 and not -1.
            EXPECT_EQ(S_OK, object->Get(u"AdapterRAM", 0, &v, &type, nullptr));
            EXPECT_EQ(CIM_UINT32, type);
            c.hasRam = v.vt == VT_I4;
            c.ram = static_cast<uint32_t>(v.lVal);
            EXPECT_TRUE(v.vt == VT_I4 || v.vt == VT_NULL);
            VariantClear(&v);
            EXPECT_EQ(S_OK, object->Get(u"Name", 0, &v, nullptr, nullptr));
            // Name arrives as a BSTR, which is copied out before VariantClear frees it.
            c.name = v.bstrVal;
            VariantClear(&v);
            // Each object refuses properties it does not have and refuses any write.
            EXPECT_EQ(WBEM_E_NOT_FOUND, object->Get(u"Bogus", 0, &v, nullptr, nullptr));
            EXPECT_EQ(WBEM_E_NOT_SUPPORTED, object->Put(u"Name", 0, &v, CIM_STRING));
            object->Release();
            out->push_back(c);
        }
        objects->Release();
        return hr;
    }

    IWbemServices* services_ = nullptr;
};

TEST_F(WmiTest, EachDrmCardIsOneVideoController) {
    // card1 has 6 GiB = 6442450944, more than 4294967295, so it is expected to be capped. card0
    // has 3 GiB = 3221225472, which fits.
    WriteSys("class/drm/card1/device/mem_info_vram_total", "6442450944\n");  // 6 GiB
    WriteSys("class/drm/card0/device/mem_info_vram_total", "3221225472\n");  // 3 GiB
    // The connector entry and renderD128 are not cards, so found.size() of 4 means only card0
    // through card3 count. card0 comes first although it was written after card1.
    WriteSys("class/drm/card1-HDMI-A-1/status", "connected\n");              // a connector
    WriteSys("class/drm/renderD128/dev", "226:128\n");
    // card2 gives no size and card3 an unreadable one, so the other two controllers report no RAM.
    WriteSys("class/drm/card2/device/vendor", "0x8086\n");  // no size
    WriteSys("class/drm/card3/device/mem_info_vram_total", "lots\n");
    ASSERT_EQ(S_OK, Connect());
    // A blanket on services_ is accepted, unlike the one on the locator in the last test.
    EXPECT_EQ(S_OK, CoSetProxyBlanket(services_, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                      RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                      EOAC_NONE));
    std::vector<Controller> found;
    ASSERT_EQ(S_OK, Query(&found));
    ASSERT_EQ(4u, found.size());
    EXPECT_EQ(u"card0", found[0].name);
    EXPECT_TRUE(found[0].hasRam);
    EXPECT_EQ(3221225472u, found[0].ram);
    EXPECT_EQ(u"card1", found[1].name);
    EXPECT_EQ(0xFFFFFFFFu, found[1].ram);  // capped to the property's 32 bits
    EXPECT_FALSE(found[2].hasRam);
    EXPECT_FALSE(found[3].hasRam);
}

TEST_F(WmiTest, NoDrmFolderGivesNoObjectsAnUnreadableOneFailsTheQuery) {
    // A lower-case name with forward slashes still reaches ROOT\CIMV2.
    ASSERT_EQ(S_OK, Connect(u"root/cimv2"));
    std::vector<Controller> found;
    EXPECT_EQ(S_OK, Query(&found));
    EXPECT_TRUE(found.empty());
    // A plain file where the drm folder should be makes the query fail instead of returning no
    // objects.
    WriteSys("class/drm", "not a folder\n");
    EXPECT_TRUE(FAILED(Query(&found)));
}

TEST_F(WmiTest, OnlyTheVideoControllerQueryOfRootCimv2IsServed) {
    EXPECT_EQ(WBEM_E_INVALID_NAMESPACE, Connect(u"ROOT\\DEFAULT"));
    // \\.\Root\CimV2 (the local-machine prefix with mixed case) is also accepted.
    ASSERT_EQ(S_OK, Connect(u"\\\\.\\Root\\CimV2"));
    std::vector<Controller> found;
    // Extra spaces and the case of keywords and class name are ignored. Another class gives
    // WBEM_E_INVALID_CLASS, and a property list instead of * gives WBEM_E_INVALID_QUERY.
    EXPECT_EQ(S_OK, Query(&found, u"  SELECT *   FROM win32_videocontroller "));
    EXPECT_EQ(WBEM_E_INVALID_CLASS, Query(&found, u"Select * from Win32_Processor"));
    EXPECT_EQ(WBEM_E_INVALID_QUERY, Query(&found, u"Select Name from Win32_VideoController"));
    IEnumWbemClassObject* none = nullptr;
    EXPECT_EQ(WBEM_E_NOT_SUPPORTED, services_->CreateInstanceEnum(nullptr, 0, nullptr, &none));
}

TEST_F(WmiTest, AnUnregisteredLocatorCannotBeCreatedAndObjectsWithoutSecurityRefuseABlanket) {
    // The first run removes the locator's registration, as the REGDB_E_CLASSNOTREG from Connect
    // shows. The second restores it, so CoCreateInstance succeeds again.
    ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/u", "/s", ZEL_PATH_WmiServer}));
    EXPECT_EQ(REGDB_E_CLASSNOTREG, Connect());
    EXPECT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_WmiServer}));
    IWbemLocator* locator = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IWbemLocator, reinterpret_cast<void**>(&locator)));
    // The locator offers no security interface, so it refuses a blanket with E_NOINTERFACE, while
    // a null proxy gives E_INVALIDARG.
    EXPECT_EQ(E_NOINTERFACE, CoSetProxyBlanket(locator, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE,
                                               nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
    EXPECT_EQ(E_INVALIDARG, CoSetProxyBlanket(nullptr, 0, 0, nullptr, 0, 0, nullptr, 0));
    locator->Release();
}

}  // namespace
