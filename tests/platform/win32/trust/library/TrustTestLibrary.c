/* A library the trust and loader tests load: signed by the build like every library. */
__attribute__((visibility("default"))) int ZelTrustTestAnswer(void) {
    return 42;
}
