/* A shared library that exports no DllGetClassObject: activation must refuse it. */
__attribute__((visibility("default"))) int NotAComServer(void) {
    return 1;
}
