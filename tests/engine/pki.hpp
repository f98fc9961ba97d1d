#pragma once

// Certificates and keys made fresh for a test with the openssl command-line
// tool and OpenSSL's random source, and the small process helpers the engine
// tests share.

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::testing {

// Runs a command to completion with its output discarded; its exit status.
inline int runCommand(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void mustRun(const std::vector<std::string>& argv) {
    if (runCommand(argv) != 0) {
        std::string line;
        for (const auto& arg : argv) {
            line += arg + " ";
        }
        throw std::runtime_error("command failed: " + line);
    }
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh 2048-bit static key in the runtime's text format, made here so that
// no runtime has to run outside a test's namespaces to make one.
inline void writeStaticKey(const std::filesystem::path& path) {
    std::array<unsigned char, 256> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("no random bytes for the static key");
    }
    std::string text = "-----BEGIN OpenVPN Static key V1-----\n";
    char pair[3];
    for (std::size_t i = 0; i < key.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02x", key[i]);
        text += pair;
        if (i % 16 == 15) {
            text += "\n";
        }
    }
    text += "-----END OpenVPN Static key V1-----\n";
    std::ofstream(path) << text;
}

// A CA, a gateway certificate for `gatewayName` signed by it, and a
// tls-crypt key, all in `dir`.
struct TestPKI {
    std::filesystem::path dir;
    std::string gatewayName;

    std::filesystem::path caCert() const { return dir / "ca.crt"; }
    std::filesystem::path caKey() const { return dir / "ca.key"; }
    std::filesystem::path serverCert() const { return dir / "server.crt"; }
    std::filesystem::path serverKey() const { return dir / "server.key"; }
    std::filesystem::path tlsCrypt() const { return dir / "tls-crypt.key"; }

    static TestPKI make(const std::filesystem::path& dir, const std::string& gatewayName) {
        TestPKI pki{dir, gatewayName};
        const std::string ca = pki.caCert().string();
        const std::string caKey = pki.caKey().string();
        mustRun({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 caKey,
                 "-out",
                 ca,
                 "-days",
                 "30",
                 "-subj",
                 "/CN=Quorvane Test CA",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
        const std::string csr = (dir / "server.csr").string();
        mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", pki.serverKey().string(), "-out", csr, "-subj",
                 "/CN=" + gatewayName});
        const std::string ext = (dir / "server.ext").string();
        std::ofstream(ext) << "basicConstraints=CA:FALSE\n"
                              "keyUsage=critical,digitalSignature,keyAgreement\n"
                              "extendedKeyUsage=serverAuth\n"
                              "subjectAltName=DNS:"
                           << gatewayName << "\n";
        mustRun({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey,
                 "-CAcreateserial", "-out", pki.serverCert().string(), "-days", "30", "-extfile",
                 ext});
        writeStaticKey(pki.tlsCrypt());
        return pki;
    }

    // The server profile as the account service hands it out.
    std::string serverProfile() const {
        return "client\n<ca>\n" + slurp(caCert()) + "</ca>\n<tls-crypt>\n" + keyText() +
               "</tls-crypt>\n";
    }

    // The static key without the comment lines openvpn writes before it.
    std::string keyText() const {
        const std::string text = slurp(tlsCrypt());
        return text.substr(text.find("-----BEGIN"));
    }
};

}  // namespace quorvane::testing
