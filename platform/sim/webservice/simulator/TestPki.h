// Certificates for the simulated services, made at run time: a CA and a server certificate it
// signs for the given host names (and 127.0.0.1). Nothing here is committed or reused.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim::webservice {

struct PkiFiles {
    std::string caCert;      // PEM, the CA to trust
    std::string serverCert;  // PEM, the server certificate
    std::string serverKey;   // PEM, its private key (mode 0600)
};

// Writes ca.pem, server.pem and server-key.pem into the folder (created when missing). The CA's
// name tells two CAs apart in tests that need one the client does not trust.
std::optional<PkiFiles> MakeTestPki(const std::string& folder,
                                    const std::vector<std::string>& hostNames,
                                    const std::string& caName = "Zel Test CA");

}  // namespace sim::webservice
