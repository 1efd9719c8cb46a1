// Encrypted PEM bodies and PEM private keys, judged by OpenSSL: bodies that `openssl enc` encrypted under
// the key its salted MD5 derivation prints (and the SSH form's derivation written out in Python's hashlib)
// decrypt to the plain bytes; keys that `openssl genrsa -traditional` and `openssl dsa` write,
// plain and encrypted, load into blobs that give back OpenSSL's own DER; a wrong password is refused by the
// key reader, never turned into a wrong key.
#include "components/security/pem_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cert_store_fixture.h"
#include "components/security/key_der.h"
#include "components/security/pem_codec.h"

namespace securitytest {
namespace {

using dorvane::components::decryptPemBody;
using dorvane::components::dsaBlobToDer;
using dorvane::components::loadPemPrivateKey;
using dorvane::components::pemDecode;
using dorvane::components::rsaBlobToPkcs1;
using dorvane::components::StringBuffer;

Bytes bytesOf(const StringBuffer& b) { return Bytes(b.bytes(), b.bytes() + b.length()); }

std::string base64(const Bytes& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()));
    out.resize(size_t(n));
    // Lines of 64 characters, as the files have them.
    std::string lines;
    for (size_t i = 0; i < out.size(); i += 64) lines += out.substr(i, 64) + "\n";
    return lines;
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

class PemKeysTest : public SecurityCertTest {
  protected:
    // The key of `openssl enc`'s salted MD5 derivation (one round, the salt being the IV's first 8 bytes).
    std::string opensslKey(const std::string& cipher, const std::string& saltHex,
                           const std::string& password) {
        EXPECT_EQ(
            openssl({"enc", "-" + cipher, "-S", saltHex, "-pass", "pass:" + password, "-md", "md5", "-P"}),
            0);
        const std::string out = output();
        const size_t at = out.find("key=");
        return at == std::string::npos ? "" : trim(out.substr(at + 4, out.find('\n', at) - at - 4));
    }
    // `openssl enc` of the file with a given key and IV; `pad` false adds -nopad.
    Bytes encrypt(const std::string& cipher, const std::string& keyHex, const std::string& ivHex,
                  const Bytes& plain) {
        writeBytes(file("plain.bin"), plain);
        EXPECT_EQ(openssl({"enc", "-" + cipher, "-K", keyHex, "-iv", ivHex, "-in", file("plain.bin"), "-out",
                           file("cipher.bin")}),
                  0);
        return readBytes(file("cipher.bin"));
    }
    // The SSH form's key: MD5(password | salt), MD5(password | previous | salt), ..., computed by Python.
    std::string sshFormKey(const std::string& saltHex, const std::string& password, int length) {
        const std::string script =
            "import hashlib,sys\n"
            "p=sys.argv[1].encode(); s=bytes.fromhex(sys.argv[2]); out=b''; d=b''\n"
            "while len(out) < int(sys.argv[3]):\n"
            "    d=hashlib.md5(p+d+s).digest(); out+=d\n"
            "print(out[:int(sys.argv[3])].hex())\n";
        const pid_t pid =
            velmora_test::spawn({"/usr/bin/python3", "-c", script, password, saltHex, std::to_string(length)},
                                {}, file("py.txt"), file("pyerr.txt"));
        EXPECT_EQ(velmora_test::waitExit(pid), 0) << readFile(file("pyerr.txt"));
        return trim(readFile(file("py.txt")));
    }
    static std::string pem(const std::string& dekInfo, const Bytes& body) {
        return "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: " + dekInfo + "\n\n" +
               base64(body) + "-----END RSA PRIVATE KEY-----\n";
    }
    int32_t loadKey(const std::string& text, const char* password, StringBuffer& blob, bool* dss) {
        return loadPemPrivateKey(*owner_, text.data(), int32_t(text.size()), password, blob, dss);
    }
};

TEST_F(PemKeysTest, EachCipherDecryptsWhatOpensslEncrypted) {
    const std::string password = "pem secret";
    Bytes plain;
    for (int i = 0; i < 45; ++i) plain.push_back(uint8_t(i * 37 + 11));
    struct Case {
        const char* name;    // as DEK-Info names it
        const char* cipher;  // as `openssl enc` names it
        const char* iv;
        bool padded;  // CBC bodies keep their PKCS #7 padding; CFB has none
    };
    const Case cases[] = {
        {"AES-128-CBC", "aes-128-cbc", "0F1E2D3C4B5A69788796A5B4C3D2E1F0", true},
        {"DES-EDE3-CBC", "des-ede3-cbc", "0102030405060708", true},
        {"3des-cbc", "des-ede3-cbc", "A1B2C3D4E5F60718", true},
        {"DES-EDE3-CFB", "des-ede3-cfb", "1122334455667788", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = opensslKey(c.cipher, std::string(c.iv).substr(0, 16), password);
        ASSERT_FALSE(key.empty());
        const Bytes body = encrypt(c.cipher, key, c.iv, plain);
        Bytes expected = plain;
        if (c.padded) {
            const size_t block = std::string(c.cipher).rfind("aes", 0) == 0 ? 16 : 8;
            const size_t pad = block - plain.size() % block;
            expected.insert(expected.end(), pad, uint8_t(pad));
        }
        const std::string text = pem(std::string(c.name) + "," + c.iv, body);
        StringBuffer out;
        dorvane::components::PemHeaderInfo info;
        ASSERT_EQ(pemDecode(out, "RSA PRIVATE KEY", text.data(), int32_t(text.size()), password.c_str(), true,
                            &info),
                  0);
        EXPECT_EQ(bytesOf(out), expected);
        EXPECT_EQ(bytesOf(info.iv), fromHex(c.iv));
    }
}

TEST_F(PemKeysTest, DecryptPemBodyForms) {
    Bytes plain(32);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(200 - i);
    const std::string iv = "5566778899AABBCC";

    // The SSH form: the password before the previous block, and eight zero bytes as the IV.
    const std::string sshKey = sshFormKey(iv, "ssh pass", 24);
    const Bytes body = encrypt("des-ede3-cbc", sshKey, "0000000000000000", plain);
    const Bytes ivBytes = fromHex(iv);
    StringBuffer buffer;
    buffer.assign(body.data(), int32_t(body.size()));
    ASSERT_EQ(decryptPemBody("DES-EDE3-CBC", buffer, "ssh pass", ivBytes.data(), 8, true), 0);
    Bytes expected = plain;
    expected.insert(expected.end(), 8, 8);
    EXPECT_EQ(bytesOf(buffer), expected);

    struct Case {
        const char* name;
        const char* cipher;
        int32_t ivLength;
        int32_t result;
    };
    const Case cases[] = {
        {"another cipher name", "DES-CBC", 8, 2001},
        {"names are case-sensitive", "aes-128-cbc", 16, 2001},
        {"an AES IV of 8 bytes", "AES-128-CBC", 8, 2006},
        {"a triple-DES IV of 16 bytes", "DES-EDE3-CBC", 16, 2006},
        {"no IV", "DES-EDE3-CFB", 0, 2006},
    };
    const Bytes longIv(16, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer.assign(body.data(), int32_t(body.size()));
        EXPECT_EQ(decryptPemBody(c.cipher, buffer, "pw", longIv.data(), c.ivLength, false), c.result);
        if (c.result == 2001) {
            EXPECT_EQ(bytesOf(buffer), body);
        }
    }
}

TEST_F(PemKeysTest, OpensslKeysLoadIntoBlobsOfTheSameNumbers) {
    ASSERT_EQ(openssl({"genrsa", "-traditional", "-out", file("rsa.pem"), "1024"}), 0);
    ASSERT_EQ(openssl({"genrsa", "-traditional", "-aes128", "-passout", "pass:right", "-out",
                       file("rsa_aes.pem"), "2048"}),
              0);
    ASSERT_EQ(openssl({"genrsa", "-traditional", "-des3", "-passout", "pass:right", "-out",
                       file("rsa_des3.pem"), "1024"}),
              0);
    ASSERT_EQ(openssl({"dsaparam", "-out", file("dsa.param"), "1024"}), 0);
    ASSERT_EQ(openssl({"gendsa", "-out", file("dsa8.pem"), file("dsa.param")}), 0);
    ASSERT_EQ(openssl({"dsa", "-in", file("dsa8.pem"), "-out", file("dsa.pem")}), 0);
    ASSERT_EQ(openssl({"dsa", "-in", file("dsa8.pem"), "-aes128", "-passout", "pass:right", "-out",
                       file("dsa_aes.pem")}),
              0);
    ASSERT_EQ(openssl({"dsa", "-in", file("dsa8.pem"), "-des3", "-passout", "pass:right", "-out",
                       file("dsa_des3.pem")}),
              0);
    // OpenSSL's own DER of each key: PKCS #1 for RSA, SEQUENCE { 0, p, q, g, y, x } for DSA.
    for (const char* name : {"rsa", "rsa_aes", "rsa_des3"})
        ASSERT_EQ(openssl({"rsa", "-in", file(std::string(name) + ".pem"), "-passin", "pass:right",
                           "-traditional", "-outform", "DER", "-out", file(std::string(name) + ".der")}),
                  0);
    ASSERT_EQ(openssl({"dsa", "-in", file("dsa.pem"), "-outform", "DER", "-out", file("dsa.der")}), 0);

    struct Case {
        const char* file;
        const char* der;
        bool dss;
    };
    const Case cases[] = {
        {"rsa.pem", "rsa.der", false},           {"rsa_aes.pem", "rsa_aes.der", false},
        {"rsa_des3.pem", "rsa_des3.der", false}, {"dsa.pem", "dsa.der", true},
        {"dsa_aes.pem", "dsa.der", true},        {"dsa_des3.pem", "dsa.der", true},
        {"rsa.der", "rsa.der", false},  // DER is always read as an RSA key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes raw = readBytes(file(c.file));
        const std::string text(raw.begin(), raw.end());
        StringBuffer blob;
        bool dss = !c.dss;
        ASSERT_EQ(loadKey(text, "right", blob, &dss), 0) << errorText();
        EXPECT_EQ(dss, c.dss);
        StringBuffer der;
        ASSERT_EQ(c.dss ? dsaBlobToDer(blob.data(), blob.length(), der)
                        : rsaBlobToPkcs1(blob.data(), blob.length(), der),
                  0);
        EXPECT_EQ(bytesOf(der), readBytes(file(c.der)));

        if (text.find("ENCRYPTED") != std::string::npos) {
            // A wrong password gives garbage that the key reader refuses.
            for (const char* wrong : {"wrong", ""}) {
                const int32_t rc = loadKey(text, wrong, blob, &dss);
                EXPECT_TRUE(rc == 446 || rc == 447) << wrong << ": " << rc;
                EXPECT_EQ(blob.length(), 0);
            }
        }
    }

    // No key at all.
    StringBuffer blob;
    bool dss = true;
    const std::string none = "-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(loadKey(none, "", blob, &dss), 1424);
    EXPECT_EQ(errorText(), "Failed to decode PEM file.");
    EXPECT_FALSE(dss);
    EXPECT_EQ(blob.length(), 0);
}

}  // namespace
}  // namespace securitytest
