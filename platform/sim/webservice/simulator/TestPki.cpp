/*
 * Makes a throwaway test PKI on disk: a root CA and a server certificate it issues for the given
 * host names, both made by zeltrust::testing. The three PEM files are written with fixed names and
 * modes, certificates readable by others and the key by its owner only. Any write failure or
 * exception derived from std::exception is reported on standard error and yields no PkiFiles.
 */
#include "webservice/simulator/TestPki.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "testing/TestPki.h"

namespace sim::webservice {

namespace {

// Writes a new file (replacing one there) created with the given mode.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    ::unlink(path.c_str());
    // Unlinking first lets O_EXCL create a fresh file, so its mode comes from this call and not
    // from a file already there; if the path reappears in between, the open fails instead of
    // writing into it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // Any failed or zero-length write, EINTR included, abandons the file as unwritten.
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += size_t(n);
    }
    // The result of close is checked too, so a write error reported only at close still counts as
    // a failure.
    return ::close(fd) == 0;
}

}  // namespace

std::optional<PkiFiles> MakeTestPki(const std::string& folder,
                                    const std::vector<std::string>& hostNames,
                                    const std::string& caName) {
    try {
        // Others may read the certificates (not the keys), never change them, whatever the
        // umask of the process.
        std::filesystem::create_directories(folder);
        // The folder's mode is set explicitly to 0755, overriding whatever the umask gave
        // create_directories.
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        const zeltrust::testing::Credential ca = zeltrust::testing::MakeRoot(caName);
        zeltrust::testing::CertificateOptions options;
        options.organisation = caName;
        // With no host names, the certificate is made for "localhost" as both its common name and
        // its only host name.
        options.commonName = hostNames.empty() ? "localhost" : hostNames.front();
        options.codeSigning = false;
        options.hostNames = hostNames.empty() ? std::vector<std::string>{"localhost"} : hostNames;
        const zeltrust::testing::Credential server = zeltrust::testing::Issue(ca, options);

        PkiFiles files{folder + "/ca.pem", folder + "/server.pem", folder + "/server-key.pem"};
        // The writes are tried in order and stop at the first failure, so files already written
        // are left in the folder.
        if (!WriteFile(files.caCert, ca.certificatePem, 0644) ||
            !WriteFile(files.serverCert, server.certificatePem, 0644) ||
            !WriteFile(files.serverKey, server.keyPem, 0600)) {
            std::fprintf(stderr, "test PKI: cannot write into %s\n", folder.c_str());
            return std::nullopt;
        }
        return files;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test PKI: %s\n", e.what());
        return std::nullopt;
    }
}

}  // namespace sim::webservice
