/* A second library, to tell two loaded libraries apart. */
__attribute__((visibility("default"))) int ZelTrustTestOther(void) {
    return 7;
}
