// GnuTLS initialises itself when it is loaded unless the process asks it not to. libcurl brings
// it in only as a dependency of its RTMP support, which the layer's HTTP never enables (its
// requests allow HTTP and HTTPS alone, over OpenSSL), so that start-up work (its crypto
// back-end, ASN.1 tables, random pool) would only cost the fetching process about 0.8 MB of
// resident memory. GnuTLS looks up this hook, which it defines weakly itself, when it is loaded:
// defined here, in the layer's base, which every program links, the definition is in the
// process's global scope, which is searched before the libraries libcurl is loaded with. Code that
// does use GnuTLS calls gnutls_global_init() first, which still initialises it (librtmp and
// libldap do so before their first TLS session).
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip(void) {
    return 1;
}
