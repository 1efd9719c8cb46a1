// SSH public keys, PuTTY private keys and the SSH fingerprint on keys that OpenSSL makes and the real tools
// convert: ssh-keygen writes the OpenSSH line and the SSH2 public key file and prints the MD5 fingerprint,
// puttygen writes PuTTY files of format 2 (encryption none and aes256-cbc). Every key read must equal
// OpenSSL's own reading of the source key: the public key as its DER RSAPublicKey or DSA numbers, the
// private key as the blob built from OpenSSL's DER (key_blob, itself checked against OpenSSL's numbers).

#include "components/security/ssh_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "components/runtime/component_base.h"
#include "components/security/der_toolkit.h"
#include "components/security/key_blob.h"
#include "components/security/pem_codec.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/components/security/key_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

using keytest::bytesOfBuffer;
using keytest::readFile;

// One key made by OpenSSL in a temporary folder, with its converted forms.
struct KeyFiles {
    TempDir dir;
    bool dss = false;
    std::string pem;  // traditional PEM private key
    Bytes der;        // traditional DER private key (RSAPrivateKey or the DSA SEQUENCE)

    explicit KeyFiles(bool dsa) : dss(dsa) {
        pem = dir.file("key.pem");
        const std::string make =
            dsa ? "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
                  "dsa_paramgen_q_bits:160 2>/dev/null | openssl genpkey -paramfile /dev/stdin 2>/dev/null | "
                  "openssl dsa -out " +
                      pem + " 2>/dev/null"
                : "openssl genrsa -traditional -out " + pem + " 1024 2>/dev/null";
        EXPECT_EQ(std::system(make.c_str()), 0);
        EXPECT_EQ(std::system(("chmod 600 " + pem).c_str()), 0);
        const std::string derFile = dir.file("key.der");
        EXPECT_EQ(std::system(("openssl " + std::string(dsa ? "dsa" : "rsa -traditional") + " -in " + pem +
                               " -outform DER -out " + derFile + " 2>/dev/null")
                                  .c_str()),
                  0);
        const std::string d = readFile(derFile);
        der.assign(d.begin(), d.end());
    }
    std::string opensshLine(const std::string& comment) const {
        std::string line = runCommand("ssh-keygen -y -f " + pem);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!comment.empty()) line += " " + comment;
        return line;
    }
    Bytes expectedBlob() const {
        StringBuffer blob;
        EXPECT_EQ(dss ? dsaDerToKeyBlob(der.data(), int32_t(der.size()), blob)
                      : rsaDerToKeyBlob(der.data(), int32_t(der.size()), blob),
                  0);
        return bytesOfBuffer(blob);
    }
    // puttygen's format-2 file of the key; with a password file the private part is aes256-cbc.
    std::string ppk(const std::string& password) const {
        const std::string out = dir.file(password.empty() ? "key.ppk" : "key-enc.ppk");
        std::string command = "puttygen " + pem + " -O private --ppk-param version=2 -o " + out;
        if (!password.empty()) {
            writeFile(dir.file("pw"), password + "\n");
            command += " --new-passphrase " + dir.file("pw");
        }
        EXPECT_EQ(std::system((command + " 2>/dev/null").c_str()), 0);
        return readFile(out);
    }
};

Bytes base64Decode(const std::string& text) {
    StringBuffer b;
    b.assign(text.data(), int32_t(text.size()));
    b.decodeBase64();
    return bytesOfBuffer(b);
}

struct PublicRead {
    int32_t rc = -1;
    bool dss = false;
    std::string algorithm;
    Bytes parameters, keyBits;
    std::string error;
};

PublicRead readPublic(const void* data, size_t n) {
    ComponentBase owner;
    PublicKeyInfoParts info;
    PublicRead r;
    // An exact-size heap copy: a read past the data shows under ASan.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
    r.rc = readSsh2PublicKey(owner, copy.data(), int32_t(copy.size()), info, r.dss);
    r.algorithm = info.algorithm ? info.algorithm : "";
    r.parameters = bytesOfBuffer(info.parameters);
    r.keyBits = bytesOfBuffer(info.keyBits);
    r.error = owner.lastErrorText();
    return r;
}
PublicRead readPublic(const std::string& text) { return readPublic(text.data(), text.size()); }

// The base64 of the OpenSSH line (its second field).
std::string blobText(const std::string& line) {
    const size_t a = line.find(' ') + 1;
    const size_t b = line.find(' ', a);
    return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

void expectSameKey(const PublicRead& a, const PublicRead& b) {
    EXPECT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(b.rc, 0) << b.error;
    EXPECT_EQ(a.algorithm, b.algorithm);
    EXPECT_EQ(a.dss, b.dss);
    EXPECT_EQ(toHex(a.parameters), toHex(b.parameters));
    EXPECT_EQ(toHex(a.keyBits), toHex(b.keyBits));
}

class SshPublicKeys : public ::testing::TestWithParam<bool> {};

// The OpenSSH line with a comment, the bare blob, the bare base64 and ssh-keygen's SSH2 file (through the PEM
// reader, which drops its header lines) give one key, and that key is OpenSSL's.
TEST_P(SshPublicKeys, AllFormsGiveTheKeyOpenSslMade) {
    KeyFiles key(GetParam());
    const std::string line = key.opensshLine("someone@example.org a comment");
    const Bytes blob = base64Decode(blobText(line));
    const PublicRead fromLine = readPublic(line);
    ASSERT_EQ(fromLine.rc, 0) << fromLine.error;
    EXPECT_EQ(fromLine.dss, GetParam());
    expectSameKey(fromLine, readPublic(blob.data(), blob.size()));
    expectSameKey(fromLine, readPublic("  " + blobText(line) + "\r\n"));

    writeFile(key.dir.file("key.pub"), line + "\n");
    const std::string ssh2 = runCommand("ssh-keygen -e -f " + key.dir.file("key.pub"));
    ASSERT_NE(ssh2.find("---- BEGIN SSH2 PUBLIC KEY ----"), std::string::npos);
    StringBuffer decoded;
    ASSERT_EQ(pemDecode(decoded, "SSH2 PUBLIC KEY", ssh2.data(), int32_t(ssh2.size()), "", true), 0);
    expectSameKey(fromLine, readPublic(decoded.data(), size_t(decoded.length())));

    // OpenSSL's reading of the same key.
    if (!GetParam()) {
        const std::string out = key.dir.file("pub.der");
        ASSERT_EQ(std::system(("openssl rsa -in " + key.pem + " -RSAPublicKey_out -outform DER -out " + out +
                               " 2>/dev/null")
                                  .c_str()),
                  0);
        EXPECT_EQ(toHex(fromLine.keyBits), toHex(bytesOf(readFile(out))));
        EXPECT_EQ(fromLine.algorithm, "1.2.840.113549.1.1.1");
    } else {
        // The SubjectPublicKeyInfo OpenSSL writes holds the same parameters and y.
        const std::string out = key.dir.file("pub.der");
        ASSERT_EQ(
            std::system(("openssl dsa -in " + key.pem + " -pubout -outform DER -out " + out + " 2>/dev/null")
                            .c_str()),
            0);
        const std::string spki = readFile(out);
        EXPECT_NE(spki.find(std::string(fromLine.parameters.begin(), fromLine.parameters.end())),
                  std::string::npos);
        EXPECT_NE(spki.find(std::string(fromLine.keyBits.begin(), fromLine.keyBits.end())),
                  std::string::npos);
        EXPECT_EQ(fromLine.algorithm, "1.2.840.10040.4.1");
    }

    // Back to the blob, and its fingerprint as ssh-keygen prints it.
    StringBuffer again, fingerprint;
    ASSERT_EQ(sshPublicKeyBlob(fromLine.algorithm.c_str(), fromLine.parameters.data(),
                               int32_t(fromLine.parameters.size()), fromLine.keyBits.data(),
                               int32_t(fromLine.keyBits.size()), again),
              0);
    EXPECT_EQ(toHex(again), toHex(blob));
    ASSERT_EQ(sshFingerprint(again.data(), again.length(), fingerprint), 0);
    EXPECT_EQ(fingerprint.length(), 47);
    const std::string printed = runCommand("ssh-keygen -l -E md5 -f " + key.dir.file("key.pub"));
    EXPECT_NE(printed.find(std::string("MD5:") + fingerprint.data() + " "), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(RsaAndDsa, SshPublicKeys, ::testing::Values(false, true));

// A quoted Comment header continued with a backslash reads like a file without one; ssh-keygen -i agrees
// that the file is sound.
TEST(SshPublicKeyFile, ContinuedCommentHeaderReadsLikeNone) {
    KeyFiles key(false);
    const std::string line = key.opensshLine("");
    std::string body;
    const std::string b64 = blobText(line);
    for (size_t i = 0; i < b64.size(); i += 70) body += b64.substr(i, 70) + "\n";
    const std::string plain = "---- BEGIN SSH2 PUBLIC KEY ----\n" + body + "---- END SSH2 PUBLIC KEY ----\n";
    const std::string commented =
        "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"a comment long enough that it "
        "goes on \\\nto a second line\"\n" +
        body + "---- END SSH2 PUBLIC KEY ----\n";
    writeFile(key.dir.file("c.pub"), commented);
    EXPECT_EQ(runCommand("ssh-keygen -i -f " + key.dir.file("c.pub")).substr(0, 60), line.substr(0, 60));
    StringBuffer a, b;
    ASSERT_EQ(pemDecode(a, "SSH2 PUBLIC KEY", plain.data(), int32_t(plain.size()), "", true), 0);
    ASSERT_EQ(pemDecode(b, "SSH2 PUBLIC KEY", commented.data(), int32_t(commented.size()), "", true), 0);
    expectSameKey(readPublic(a.data(), size_t(a.length())), readPublic(b.data(), size_t(b.length())));
}

// Other key types, empty input and every cut of a blob give the reader's text and read nothing outside.
TEST(SshPublicKeyFile, UnknownTypesAndCutBlobsAreRefused) {
    KeyFiles key(true);
    const Bytes blob = base64Decode(blobText(key.opensshLine("")));
    for (size_t n = 0; n < blob.size(); ++n) {
        const PublicRead r = readPublic(blob.data(), n);
        EXPECT_EQ(r.rc, kSshKeyFailed) << n;
        EXPECT_EQ(r.error, "Unknown SSH2 public key type") << n;
    }
    TempDir dir;
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir.file("ed") + " >/dev/null").c_str()),
              0);
    for (const std::string& text : {readFile(dir.file("ed.pub")), std::string("ssh-rsa"),
                                    std::string("hello"), std::string("AAAAB3NzaC1yc2EA")}) {
        const PublicRead r = readPublic(text);
        EXPECT_EQ(r.rc, kSshKeyFailed) << text;
        EXPECT_EQ(r.error, "Unknown SSH2 public key type") << text;
    }
    StringBuffer out;
    EXPECT_EQ(sshPublicKeyBlob("1.2.840.10045.2.1", "", 0, "", 0, out), 446);
    EXPECT_EQ(sshPublicKeyBlob("1.2.840.113549.1.1.1", "", 0, "\x30\x03\x02\x01", 4, out), 446);
}

struct PpkRead {
    int32_t rc = -1;
    bool dss = false;
    Bytes blob;
    std::string error;
};
PpkRead readPpk(const std::string& text, const char* password) {
    ComponentBase owner;
    StringBuffer blob;
    PpkRead r;
    std::vector<uint8_t> copy(text.begin(), text.end());
    r.rc = readPpkFile(owner, copy.data(), int32_t(copy.size()), password, blob, r.dss);
    r.blob = bytesOfBuffer(blob);
    r.error = owner.lastErrorText();
    return r;
}

class PuttyKeys : public ::testing::TestWithParam<bool> {};

// puttygen's files, plain and encrypted, give the blob of OpenSSL's key: PuTTY's p is the blob's prime1 and
// its iqmp the coefficient (the blob built from OpenSSL's DER, whose p and qinv PuTTY keeps).
TEST_P(PuttyKeys, PuttygenFilesGiveOpenSslsKey) {
    KeyFiles key(GetParam());
    const Bytes expected = key.expectedBlob();
    const std::string plain = key.ppk("");
    for (const char* password : {"", "anything"}) {
        const PpkRead r = readPpk(plain, password);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.dss, GetParam());
        EXPECT_EQ(toHex(r.blob), toHex(expected));
    }
    const std::string encrypted = key.ppk("open sesame");
    ASSERT_NE(encrypted.find("Encryption: aes256-cbc"), std::string::npos);
    PpkRead r = readPpk(encrypted, "open sesame");
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(toHex(r.blob), toHex(expected));

    std::string capitals = encrypted;
    capitals.replace(capitals.find("aes256-cbc"), 10, "AES256-CBC");
    r = readPpk(capitals, "open sesame");
    EXPECT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(toHex(r.blob), toHex(expected));

    // A wrong password shows as a private part that does not parse (the MAC is not checked); the output
    // stays empty.
    r = readPpk(encrypted, "open sesame!");
    EXPECT_EQ(r.rc, kSshKeyFailed);
    EXPECT_EQ(r.error, "Could not read PPK key, password incorrect");
    EXPECT_TRUE(r.blob.empty());
}

INSTANTIATE_TEST_SUITE_P(RsaAndDsa, PuttyKeys, ::testing::Values(false, true));

// Broken files: their texts, and 1424 without a text for data that is no PuTTY file.
TEST(PuttyKeyFile, BrokenFilesGiveTheirTexts) {
    KeyFiles key(false);
    const std::string plain = key.ppk("");
    const size_t mac = plain.find("Private-MAC");
    ASSERT_NE(mac, std::string::npos);
    std::string otherCipher = plain;
    otherCipher.replace(otherCipher.find("Encryption: none"), 16, "Encryption: aes128-cbc");
    std::string noPrivate = plain;
    noPrivate.erase(noPrivate.find("Private-Lines"));
    std::string cutPrivate = plain;  // the private base64 cut short: the key does not parse
    const size_t privateLines = plain.find("Private-Lines");
    const size_t privateStart = plain.find('\n', privateLines) + 1;
    cutPrivate.erase(privateStart, 40);
    const struct {
        std::string text;
        int32_t rc;
        const char* error;
    } cases[] = {
        {plain.substr(0, mac), kSshKeyFailed, "Could not read PPK key"},
        {otherCipher, kSshKeyFailed, "Could not read PPK key"},
        {noPrivate, kSshKeyFailed, "Could not read PPK key"},
        {cutPrivate, kSshKeyFailed, "Could not read PPK key, password incorrect"},
        {"-----BEGIN RSA PRIVATE KEY-----\n", kNotPuttyKeyFile, ""},
        {"", kNotPuttyKeyFile, ""},
    };
    for (const auto& c : cases) {
        const PpkRead r = readPpk(c.text, "");
        EXPECT_EQ(r.rc, c.rc) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
        EXPECT_TRUE(r.blob.empty());
    }
}

// Every cut of the decoded public and private parts gives the PuTTY text, never a read outside.
TEST(PuttyKeyFile, CutPartsAreRefused) {
    KeyFiles key(false);
    const std::string plain = key.ppk("");
    const size_t a = plain.find('\n', plain.find("Public-Lines")) + 1;
    const Bytes pub = base64Decode(plain.substr(a, plain.find("Private-Lines") - a));
    const size_t b = plain.find('\n', plain.find("Private-Lines")) + 1;
    const Bytes priv = base64Decode(plain.substr(b, plain.find("Private-MAC") - b));
    ComponentBase owner;
    bool dss = false;
    for (size_t n = 0; n < priv.size(); n += 7) {
        std::vector<uint8_t> cut(priv.begin(), priv.begin() + long(n));
        StringBuffer blob;
        EXPECT_EQ(
            ppkToKeyBlob(owner, pub.data(), int32_t(pub.size()), cut.data(), int32_t(cut.size()), blob, dss),
            kSshKeyFailed)
            << n;
    }
    for (size_t n = 0; n < pub.size(); n += 5) {
        std::vector<uint8_t> cut(pub.begin(), pub.begin() + long(n));
        StringBuffer blob;
        EXPECT_EQ(ppkToKeyBlob(owner, cut.data(), int32_t(cut.size()), priv.data(), int32_t(priv.size()),
                               blob, dss),
                  kSshKeyFailed)
            << n;
    }
    EXPECT_STREQ(owner.lastErrorText(), "Could not read PPK key, password incorrect");
}

}  // namespace
