#include "winnls.h"

// The emulated machine has one UI language; nothing in the system depends on another.
WINBASEAPI LANGID WINAPI GetUserDefaultUILanguage(void) {
    return MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}
