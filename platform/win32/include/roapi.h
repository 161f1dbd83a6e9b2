// The Windows Runtime's start-up and activation. RoInitialize enters the thread's COM apartment
// (the same counts as CoInitializeEx, RPC_E_CHANGED_MODE for the other kind); activation factories
// come from the layer's own table of built-in Runtime classes.
// Differences from Windows: only the built-in classes exist (see the winrt area); nothing is
// read from the registry or loaded from files.
#pragma once

#include "winrtbase.h"

typedef enum RO_INIT_TYPE { RO_INIT_SINGLETHREADED = 0, RO_INIT_MULTITHREADED = 1 } RO_INIT_TYPE;

WINBASEAPI HRESULT WINAPI RoInitialize(RO_INIT_TYPE initType);
WINBASEAPI void WINAPI RoUninitialize(void);
// CO_E_NOTINITIALIZED without an apartment; REGDB_E_CLASSNOTREG for a class that is not
// registered; E_NOINTERFACE when the factory lacks the interface.
WINBASEAPI HRESULT WINAPI RoGetActivationFactory(HSTRING activatableClassId, REFIID iid,
                                                 void** factory);
