#pragma once
// A fixture PKI made by the `openssl` command in a test's own folder: a root, an intermediate under it and
// leaves under the intermediate, plus the odd ones a chain check must refuse. Every certificate is a PEM file
// "<name>.pem" beside its key "<name>.key" (P-256 keys, made quickly). Names:
//   root, inter                 the trusted root and the intermediate (CA:TRUE each)
//   mail                        CN and DNS "mail.test"
//   wild, wildsub               DNS "*.test", DNS "*.velmora.test"
//   ip                          CN "127.0.0.1" and IP 127.0.0.1
//   client                      DNS "client.test", extended key usage client authentication only
//   expired                     DNS "mail.test", valid 2020 to 2021 (made by `openssl ca`)
//   self                        self-signed, DNS "mail.test"
//   other_root, stranger        another root and a leaf for "mail.test" under it
//   notca, notca_leaf           an intermediate with CA:FALSE and a "mail.test" leaf under it
//   damaged                     the "mail.test" leaf with one byte of its signature changed
//   weak                        CN and IP 127.0.0.1 under the intermediate, an RSA key of 1024 bits (too
//                               small for the system's security level)
//   sha1                        CN and IP 127.0.0.1, signed by the intermediate with SHA-1 (a digest too
//                               weak for the system's security level, as older internal CAs still sign)
// ok() is false when a command failed (the test then stops with the command's output). rsaClientPfx() makes
// an RSA client certificate on demand only (an RSA key takes long to make and few tests need one).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace velmora_test {

class TestPki {
  public:
    explicit TestPki(std::string folder) : dir_(std::move(folder)) { ok_ = makeAll(); }
    bool ok() const { return ok_; }
    const std::string& log() const { return log_; }
    std::string pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
    // The DER bytes of a certificate.
    std::vector<unsigned char> der(const std::string& name) const {
        const std::string out = dir_ + "/" + name + ".der";
        if (!run("openssl x509 -in " + pem(name) + " -outform DER -out " + out)) return {};
        return readBytes(out);
    }
    // A PFX at `out`, protected by `password`, holding "rsaclient" (CN "client.test", RSA 2048, extended key
    // usage client authentication only, under the intermediate) with its key and the intermediate; false (the
    // log says why) when a command failed.
    bool rsaClientPfx(const std::string& out, const std::string& password) const {
        std::ofstream(dir_ + "/rsaclient.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
        return run("openssl req -new -newkey rsa:2048 -nodes -keyout rsaclient.key -out rsaclient.csr "
                   "-subj /CN=client.test") &&
               run("openssl x509 -req -in rsaclient.csr -CA inter.pem -CAkey inter.key -CAcreateserial "
                   "-days 30 -extfile rsaclient.ext -out rsaclient.pem") &&
               run("openssl pkcs12 -export -in rsaclient.pem -inkey rsaclient.key -certfile inter.pem -out " +
                   out + " -passout pass:" + password);
    }
    // Runs a shell command in the folder, its output kept in the log; true on exit status 0.
    bool run(const std::string& command) const {
        const std::string out = dir_ + "/last.log";
        const int rc = std::system(("cd '" + dir_ + "' && " + command + " >'" + out + "' 2>&1").c_str());
        std::ifstream in(out);
        log_ += "$ " + command + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
        return rc == 0;
    }

  private:
    bool makeAll() {
        const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
        return root("root", "/CN=Velmora Test Root") && root("other_root", "/CN=Velmora Other Root") &&
               signed_("inter", "inter", "/CN=Velmora Test Intermediate", "root", ca) &&
               signed_("notca", "notca", "/CN=Velmora Not A CA", "root",
                       "basicConstraints=critical,CA:FALSE\n") &&
               leaf("mail", "/CN=mail.test", "inter", "subjectAltName=DNS:mail.test\n") &&
               leaf("wild", "/CN=wild", "inter", "subjectAltName=DNS:*.test\n") &&
               leaf("wildsub", "/CN=wildsub", "inter", "subjectAltName=DNS:*.velmora.test\n") &&
               leaf("ip", "/CN=127.0.0.1", "inter", "subjectAltName=IP:127.0.0.1\n") &&
               leaf("client", "/CN=client.test", "inter",
                    "subjectAltName=DNS:client.test\nextendedKeyUsage=clientAuth\n") &&
               leaf("stranger", "/CN=mail.test", "other_root", "subjectAltName=DNS:mail.test\n") &&
               leaf("notca_leaf", "/CN=mail.test", "notca", "subjectAltName=DNS:mail.test\n") &&
               run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                   "self.key "
                   "-out self.pem -days 30 -subj /CN=mail.test -addext subjectAltName=DNS:mail.test") &&
               expired() && damaged() && weak() && sha1();
    }
    bool weak() {
        std::ofstream(dir_ + "/weak.ext") << "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n";
        return run("openssl req -new -newkey rsa:1024 -nodes -keyout weak.key -out weak.csr -subj "
                   "/CN=127.0.0.1") &&
               run("openssl x509 -req -in weak.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 "
                   "-extfile weak.ext -out weak.pem");
    }
    bool sha1() {
        std::ofstream(dir_ + "/sha1.ext") << "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n";
        return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                   "sha1.key "
                   "-out sha1.csr -subj /CN=127.0.0.1") &&
               run("openssl x509 -req -sha1 -in sha1.csr -CA inter.pem -CAkey inter.key -CAcreateserial "
                   "-days 30 -extfile sha1.ext -out sha1.pem");
    }
    bool root(const std::string& name, const std::string& subject) {
        return run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
            ".key -out " + name + ".pem -days 30 -subj '" + subject +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    bool leaf(const std::string& name, const std::string& subject, const std::string& issuer,
              const std::string& extensions) {
        return signed_(name, name, subject, issuer, "basicConstraints=CA:FALSE\n" + extensions);
    }
    bool signed_(const std::string& name, const std::string& file, const std::string& subject,
                 const std::string& issuer, const std::string& extensions) {
        std::ofstream(dir_ + "/" + file + ".ext") << extensions;
        return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   name + ".key -out " + name + ".csr -subj '" + subject + "'") &&
               run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                   ".key -CAcreateserial -days 30 -extfile " + file + ".ext -out " + name + ".pem");
    }
    bool expired() {
        std::ofstream(dir_ + "/ca.cnf") << "[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\nserial=serial\n"
                                           "new_certs_dir=.\ndefault_md=sha256\npolicy=p\nx509_extensions=e\n"
                                           "[p]\ncommonName=supplied\n[e]\nbasicConstraints=CA:FALSE\n"
                                           "subjectAltName=DNS:mail.test\n";
        std::ofstream(dir_ + "/index.txt");
        std::ofstream(dir_ + "/serial") << "1000\n";
        return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                   "expired.key -out expired.csr -subj /CN=mail.test") &&
               run("openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -in expired.csr "
                   "-startdate 20200101000000Z -enddate 20210101000000Z -notext -out expired.pem");
    }
    // The last byte of the signature changed: the ECDSA value no longer verifies (and still parses).
    bool damaged() {
        std::vector<unsigned char> bytes = der("mail");
        if (bytes.size() < 16) return false;
        bytes[bytes.size() - 1] ^= 0x01;
        std::ofstream(dir_ + "/damaged.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return run("openssl x509 -inform DER -in damaged.der -out damaged.pem");
    }

    std::string dir_;
    mutable std::string log_;
    bool ok_ = false;
};

}  // namespace velmora_test
