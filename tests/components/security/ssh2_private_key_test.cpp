// SSH2 encrypted private keys ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"). No packaged tool writes them,
// so Python builds each file from the documented layout on a key OpenSSL made: the numbers from
// python3-cryptography, the SSH key derivation from hashlib and the encryption by `openssl enc`. The blob
// read must equal the one built from OpenSSL's own DER of the key (key_blob, itself checked against
// OpenSSL's numbers); the PEM key loader reaches the same reader and the PuTTY one after the PEM forms.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "components/runtime/component_base.h"
#include "components/security/key_blob.h"
#include "components/security/pem_codec.h"
#include "components/security/pem_keys.h"
#include "components/security/ssh_keys.h"
#include "tests/components/crypto/crypto_test_support.h"
#include "tests/components/security/key_test_support.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

using keytest::bytesOfBuffer;
using keytest::readFile;

// argv: PEM key file, "rsa" or "dsa", cipher name, password, key type (empty: the usual one), out file.
constexpr const char* kWriter = R"PY(
import base64, hashlib, struct, subprocess, sys
from cryptography.hazmat.primitives import serialization
pem, kind, cipher, password, keytype, out = sys.argv[1:7]
key = serialization.load_pem_private_key(open(pem, 'rb').read(), None)
def bits(v):
    b = v.to_bytes((v.bit_length() + 7) // 8, 'big')
    return struct.pack('>I', 8 * len(b)) + b
def string(b):
    return struct.pack('>I', len(b)) + b
n = key.private_numbers()
if kind == 'rsa':
    # The body's p and q are OpenSSL's q and p, so that its u (p^-1 mod q) is OpenSSL's iqmp.
    e, nn = n.public_numbers.e, n.public_numbers.n
    rest = bits(e) + bits(n.d) + bits(nn) + bits(n.iqmp) + bits(n.q) + bits(n.p)
    body = struct.pack('>I', len(rest)) + rest
    keytype = keytype or 'if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}'
else:
    pn = n.public_numbers.parameter_numbers
    rest = bits(pn.p) + bits(pn.g) + bits(pn.q) + bits(n.public_numbers.y) + bits(n.x)
    body = struct.pack('>II', len(rest), 0) + rest
    keytype = keytype or 'dl-modp{sign{dsa-nist-sha1},dh{plain}}'
tools = {'3des-cbc': ('des-ede3-cbc', 24, 8), 'DES-EDE3-CBC': ('des-ede3-cbc', 24, 8),
         'AES-128-CBC': ('aes-128-cbc', 16, 16)}
if cipher in tools:
    tool, keylen, block = tools[cipher]
    derived, d = b'', b''
    while len(derived) < keylen:  # MD5(password | previous block), no salt
        d = hashlib.md5(password.encode() + d).digest()
        derived += d
    body += b'\0' * (-len(body) % block)
    body = subprocess.run(['openssl', 'enc', '-' + tool, '-nopad', '-K', derived[:keylen].hex(),
                           '-iv', '00' * block], input=body, capture_output=True, check=True).stdout
data = string(keytype.encode()) + string(cipher.encode()) + string(body)
data = struct.pack('>II', 0x3F6FF9EB, len(data) + 8) + data
text = base64.b64encode(data).decode()
with open(out, 'w') as f:
    f.write('---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: "made for a test"\n')
    f.write(''.join(text[i:i + 70] + '\n' for i in range(0, len(text), 70)))
    f.write('---- END SSH2 ENCRYPTED PRIVATE KEY ----\n')
)PY";

struct Key {
    TempDir dir;
    bool dss;
    std::string pem;
    Bytes expected;  // the blob of OpenSSL's DER

    explicit Key(bool dsa) : dss(dsa), pem(dir.file("key.pem")) {
        const std::string make = dsa ? "openssl dsaparam -out " + dir.file("p") +
                                           " 1024 2>/dev/null && openssl gendsa -out " + dir.file("k") + " " +
                                           dir.file("p") + " 2>/dev/null && openssl dsa -in " +
                                           dir.file("k") + " -out " + pem + " 2>/dev/null"
                                     : "openssl genrsa -traditional -out " + pem + " 1024 2>/dev/null";
        EXPECT_EQ(std::system(make.c_str()), 0);
        const std::string der = dir.file("key.der");
        EXPECT_EQ(std::system(("openssl " + std::string(dsa ? "dsa" : "rsa -traditional") + " -in " + pem +
                               " -outform DER -out " + der + " 2>/dev/null")
                                  .c_str()),
                  0);
        const std::string d = readFile(der);
        StringBuffer blob;
        EXPECT_EQ(dsa ? dsaDerToKeyBlob(d.data(), int32_t(d.size()), blob)
                      : rsaDerToKeyBlob(d.data(), int32_t(d.size()), blob),
                  0);
        expected = bytesOfBuffer(blob);
        writeFile(dir.file("writer.py"), kWriter);
    }
    // The SSH2 encrypted key file of this key.
    std::string ssh2(const std::string& cipher, const std::string& password, const std::string& type = "") {
        const std::string out = dir.file("key.ssh2");
        const std::string command = std::string(kPython) + " " + dir.file("writer.py") + " " + pem + " " +
                                    (dss ? "dsa" : "rsa") + " '" + cipher + "' '" + password + "' '" + type +
                                    "' " + out;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readFile(out);
    }
};

struct Read {
    int32_t rc = -1;
    bool dss = false;
    Bytes blob;
    std::string error;
};

// The whole file through the PEM key loader (which decodes the armour and calls readSsh2EncryptedKey).
Read load(const std::string& text, const char* password) {
    ComponentBase owner;
    StringBuffer blob;
    Read r;
    std::vector<uint8_t> copy(text.begin(), text.end());
    r.rc = loadPemPrivateKey(owner, copy.data(), int32_t(copy.size()), password, blob, &r.dss);
    r.blob = bytesOfBuffer(blob);
    r.error = owner.lastErrorText();
    return r;
}

class Ssh2PrivateKeys : public ::testing::TestWithParam<bool> {};

// "none" needs no password; 3des-cbc and DES-EDE3-CBC read with the right password; AES-128-CBC reads
// with a zero 16-byte IV. Each gives OpenSSL's key.
TEST_P(Ssh2PrivateKeys, EveryCipherGivesOpenSslsKey) {
    Key key(GetParam());
    const struct {
        const char* cipher;
        const char* password;
    } cases[] = {{"none", ""}, {"3des-cbc", "ssh2 secret"}, {"DES-EDE3-CBC", "x"}, {"AES-128-CBC", "aes pw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        const Read r = load(key.ssh2(c.cipher, c.password), c.password);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.dss, GetParam());
        EXPECT_EQ(toHex(r.blob), toHex(key.expected));
    }
    // "none" with any password.
    const Read any = load(key.ssh2("none", ""), "whatever");
    EXPECT_EQ(any.rc, 0) << any.error;
    EXPECT_EQ(toHex(any.blob), toHex(key.expected));
}

INSTANTIATE_TEST_SUITE_P(RsaAndDsa, Ssh2PrivateKeys, ::testing::Values(false, true));

// A wrong password gives the blob builder's code and no blob (and not the reader's text, the garbage
// parses as far as the builder); another cipher or key type and a broken layout give the reader's text.
TEST(Ssh2PrivateKey, RefusalsAndTheirTexts) {
    Key key(false);
    const Read wrong = load(key.ssh2("3des-cbc", "right"), "wrong");
    EXPECT_NE(wrong.rc, 0);
    EXPECT_NE(wrong.rc, kSshKeyFailed);
    EXPECT_TRUE(wrong.blob.empty());
    EXPECT_NE(wrong.error, "Could not read SSH2 encrypted key");

    for (const std::string& text : {key.ssh2("blowfish-cbc", "pw"), key.ssh2("none", "", "ssh-ed25519")}) {
        const Read r = load(text, "pw");
        EXPECT_EQ(r.rc, kSshKeyFailed) << text;
        EXPECT_EQ(r.error, "Could not read SSH2 encrypted key");
        EXPECT_TRUE(r.blob.empty());
    }

    // Cuts of the decoded bytes, a wrong magic and a zero length word: the text, nothing read outside.
    const std::string file = key.ssh2("none", "");
    StringBuffer decoded;
    ASSERT_EQ(pemDecode(decoded, "SSH2 ENCRYPTED PRIVATE KEY", file.data(), int32_t(file.size()), "", true),
              0);
    const Bytes whole = bytesOfBuffer(decoded);
    ComponentBase owner;
    bool dss = false;
    for (size_t n = 0; n < whole.size(); n += n < 40 ? 1 : 9) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(n));
        StringBuffer blob;
        EXPECT_EQ(readSsh2EncryptedKey(owner, cut.data(), int32_t(cut.size()), "", blob, dss), kSshKeyFailed)
            << n;
        EXPECT_TRUE(blob.isEmpty()) << n;
    }
    for (size_t at : {size_t(0), size_t(4)}) {
        Bytes bad = whole;
        bad[at] = bad[at + 1] = bad[at + 2] = bad[at + 3] = 0;
        StringBuffer blob;
        EXPECT_EQ(readSsh2EncryptedKey(owner, bad.data(), int32_t(bad.size()), "", blob, dss), kSshKeyFailed);
        EXPECT_STREQ(owner.lastErrorText(), "Could not read SSH2 encrypted key");
    }
}

// The loader's order: PEM, SSH2, then PuTTY (a puttygen file reads through it); nothing: 1424 and its text.
TEST(Ssh2PrivateKey, LoaderReachesPuttyFilesAndReportsNothingFound) {
    Key key(false);
    const std::string ppk = key.dir.file("key.ppk");
    ASSERT_EQ(
        std::system(
            ("puttygen " + key.pem + " -O private --ppk-param version=2 -o " + ppk + " 2>/dev/null").c_str()),
        0);
    const Read putty = load(readFile(ppk), "");
    ASSERT_EQ(putty.rc, 0) << putty.error;
    EXPECT_EQ(toHex(putty.blob), toHex(key.expected));

    const Read nothing = load("no key in here", "");
    EXPECT_EQ(nothing.rc, 1424);
    EXPECT_EQ(nothing.error, "Failed to decode PEM file.");
}

}  // namespace
