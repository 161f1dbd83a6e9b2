// The Network List Manager's root interface (INetworkListManager) in Windows' method order, and
// its class, served on this machine by the in-process server OsClasses.so (platform/osclasses).
// Only the connectivity questions are answered; the network enumerations are not offered.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <objbase.h>
#include <unknwn.h>

// Bit flags: ALL is CONNECTED | DISCONNECTED (0x01 | 0x02 = 0x03).
typedef enum NLM_ENUM_NETWORK {
    NLM_ENUM_NETWORK_CONNECTED = 0x01,
    NLM_ENUM_NETWORK_DISCONNECTED = 0x02,
    NLM_ENUM_NETWORK_ALL = 0x03,
} NLM_ENUM_NETWORK;

// Bit flags that combine across both address families, e.g. IPv4 internet with IPv6 no traffic is
// 0x40 | 0x2 = 0x42; zero alone means disconnected.
typedef enum NLM_CONNECTIVITY {
    NLM_CONNECTIVITY_DISCONNECTED = 0,
    NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x1,
    NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x2,
    NLM_CONNECTIVITY_IPV4_SUBNET = 0x10,
    NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20,
    NLM_CONNECTIVITY_IPV4_INTERNET = 0x40,
    NLM_CONNECTIVITY_IPV6_SUBNET = 0x100,
    NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200,
    NLM_CONNECTIVITY_IPV6_INTERNET = 0x400,
} NLM_CONNECTIVITY;

// Declared only as incomplete types: the methods take pointers to them, so no layout is needed
// here.
struct NLM_SIMULATED_PROFILE_INFO;
struct IEnumNetworks;
struct INetwork;
struct IEnumNetworkConnections;
struct INetworkConnection;

// {DCB00C01-570F-4A9B-8D69-199FDBA5723B}
DEFINE_GUID(CLSID_NetworkListManager, 0xDCB00C01, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB,
            0xA5, 0x72, 0x3B);
// {DCB00000-570F-4A9B-8D69-199FDBA5723B}
DEFINE_GUID(IID_INetworkListManager, 0xDCB00000, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5,
            0x72, 0x3B);

// Callers call by vtable slot, so these pure virtuals must keep their order, after the slots
// IDispatch brings; inserting or moving one shifts every later slot.
struct INetworkListManager : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK Flags,
                                                  IEnumNetworks** ppEnumNetwork) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNetwork(GUID gdNetworkId, INetwork** ppNetwork) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetNetworkConnection(GUID gdNetworkConnectionId, INetworkConnection** ppNetworkConnection) = 0;
    // VARIANT_TRUE when the machine reaches the internet.
    virtual HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* pbIsConnected) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* pbIsConnected) = 0;
    // Writes a combination of the NLM_CONNECTIVITY bits, not a single enumerator.
    virtual HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* pConnectivity) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    SetSimulatedProfileInfo(NLM_SIMULATED_PROFILE_INFO* pSimulatedInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearSimulatedProfileInfo() = 0;

protected:
    // Protected and non-virtual: objects are released through IUnknown::Release, never deleted
    // through this interface, and no destructor slot enters the vtable.
    ~INetworkListManager() = default;
};
