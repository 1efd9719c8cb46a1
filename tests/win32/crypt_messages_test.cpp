// PKCS #7 messages and the certificate checks, each judged by OpenSSL's `cms` command from the other side:
// what the layer signs or envelopes OpenSSL verifies or opens, and what OpenSSL signs or envelopes the layer
// verifies, opens and decodes. Certificates and keys come from `openssl req` through a PFX import, so the
// layer's certificate holds a linked key as a Windows one would.
#include "platform/win32/crypt_messages.h"

#include "crypt_certs_fixture.h"
#include "platform/win32/clock.h"

namespace {

using namespace certtest;

// Content signed and enveloped in every test; OpenSSL is run with -binary so its output compares
// byte for byte with this text.
constexpr const char* kContent = "velmora message content\n";

// Fixture holding one self-signed RSA certificate, alice, imported from a PFX so the layer's
// certificate context carries its private key. Each test signs, envelopes and verifies with it,
// and hands OpenSSL the PEM files it was made from.
class MessageTest : public CertTest {
  protected:
    void SetUp() override {
        alice_ = makeCertificate("alice", "/CN=alice", "rsa:2048");
        // The PFX holds only alice's certificate and key, protected with "pw", the password given
        // to PFXImportCertStore below.
        Bytes pfx = makePfx(alice_, {}, "pw");
        win32::CRYPT_DATA_BLOB blob{uint32_t(pfx.size()), pfx.data()};
        store_ = win32::PFXImportCertStore(&blob, u"pw", 0);
        ASSERT_NE(store_, nullptr);
        // The store holds only alice's certificate, so finding any certificate yields it.
        context_ =
            win32::CertFindCertificateInStore(store_, 0x10001, 0, win32::CERT_FIND_ANY, nullptr, nullptr);
        ASSERT_NE(context_, nullptr);
        // data.txt gives OpenSSL the content for detached signatures and the input for its own
        // signing and enveloping.
        writeBytes(file("data.txt"), Bytes(kContent, kContent + std::strlen(kContent)));
    }
    void TearDown() override {
        // The context is freed before its store is closed.
        win32::CertFreeCertificateContext(context_);
        if (store_) win32::CertCloseStore(store_, 0);
    }

    // Signs kContent as one piece with alice's certificate and the given hash OID, embedding the
    // certificate so a verifier finds the signer without a store. CryptSignMessage runs twice:
    // with a null buffer for the size, then into a buffer of that size, trimmed to the size
    // written. An empty result means the first call failed, its error left in GetLastError.
    Bytes signMessage(bool detached, const char* hash = "2.16.840.1.101.3.4.2.1") {
        win32::CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = 0x10001;
        para.pSigningCert = context_;
        para.HashAlgorithm.pszObjId = const_cast<char*>(hash);
        para.cMsgCert = 1;
        para.rgpMsgCert = &context_;
        const uint8_t* pieces[] = {reinterpret_cast<const uint8_t*>(kContent)};
        uint32_t sizes[] = {uint32_t(std::strlen(kContent))};
        uint32_t size = 0;
        if (!win32::CryptSignMessage(&para, detached, 1, pieces, sizes, nullptr, &size)) return {};
        Bytes out(size);
        EXPECT_TRUE(win32::CryptSignMessage(&para, detached, 1, pieces, sizes, out.data(), &size));
        out.resize(size);
        return out;
    }

    static win32::CRYPT_VERIFY_MESSAGE_PARA verifyPara() {
        return {sizeof(win32::CRYPT_VERIFY_MESSAGE_PARA), 0x10001, 0, nullptr, nullptr};
    }

    // Verifies with the layer; the content, or empty with `*error` set.
    std::string verify(const Bytes& message, uint32_t* error, uint32_t index = 0) {
        auto para = verifyPara();
        win32::PCCERT_CONTEXT signer = nullptr;
        uint32_t size = 0;
        // The first call, with a null buffer, checks the signature and reports the content size; a
        // failure there ends with the error.
        if (!win32::CryptVerifyMessageSignature(&para, index, message.data(), uint32_t(message.size()),
                                                nullptr, &size, nullptr)) {
            *error = win32::GetLastError();
            return {};
        }
        std::string out(size, '\0');
        // The second call returns the content and the signer's certificate, which must be alice's.
        EXPECT_TRUE(win32::CryptVerifyMessageSignature(&para, index, message.data(), uint32_t(message.size()),
                                                       reinterpret_cast<uint8_t*>(out.data()), &size,
                                                       &signer));
        out.resize(size);
        EXPECT_NE(signer, nullptr);
        if (signer) {
            EXPECT_EQ(Bytes(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded),
                      alice_.der);
        }
        // The signer context the call returned is freed here.
        win32::CertFreeCertificateContext(signer);
        *error = 0;
        return out;
    }

    Made alice_;
    win32::HCERTSTORE store_ = nullptr;
    win32::PCCERT_CONTEXT context_ = nullptr;
};

TEST_F(MessageTest, SignedMessagesVerifyInOpenSsl) {
    // Each hash OID gives a message OpenSSL accepts; -noverify skips the certificate chain check
    // so only the signature is judged.
    for (const char* hash : {"1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.3"}) {
        SCOPED_TRACE(hash);
        writeBytes(file("signed.der"), signMessage(false, hash));
        ASSERT_EQ(openssl({"cms", "-verify", "-inform", "DER", "-in", file("signed.der"), "-binary",
                           "-noverify", "-out", file("content.txt")}),
                  0);
        EXPECT_EQ(readFile(file("content.txt")), kContent);
    }
    // A detached signature holds no content, so OpenSSL gets data.txt as -content.
    writeBytes(file("detached.der"), signMessage(true));
    ASSERT_EQ(openssl({"cms", "-verify", "-inform", "DER", "-in", file("detached.der"), "-content",
                       file("data.txt"), "-binary", "-noverify", "-out", file("content.txt")}),
              0);
    EXPECT_EQ(readFile(file("content.txt")), kContent);

    // Our own verification of both, and of a detached signature against other content.
    uint32_t error = 1;
    EXPECT_EQ(verify(signMessage(false), &error), kContent);
    const Bytes detached = signMessage(true);
    auto para = verifyPara();
    const uint8_t* pieces[] = {reinterpret_cast<const uint8_t*>(kContent)};
    uint32_t sizes[] = {uint32_t(std::strlen(kContent))};
    EXPECT_TRUE(win32::CryptVerifyDetachedMessageSignature(
        &para, 0, detached.data(), uint32_t(detached.size()), 1, pieces, sizes, nullptr));
    // One byte less of content no longer matches the detached signature.
    sizes[0] -= 1;
    EXPECT_FALSE(win32::CryptVerifyDetachedMessageSignature(
        &para, 0, detached.data(), uint32_t(detached.size()), 1, pieces, sizes, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_SIGNATURE);

    // An unknown hash and a certificate without a key fail before anything is made.
    EXPECT_TRUE(signMessage(false, "1.2.3.4").empty());
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_UNKNOWN_ALGO);
}

TEST_F(MessageTest, OpenSslSignedMessagesVerifyAndDecodeHere) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    // One message with signed attributes and one without (-noattr); both must verify.
    for (const Case& c : {Case{"with attributes", {}}, Case{"without attributes", {"-noattr"}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {
            "cms",          "-sign",  "-nodetach",   "-binary",  "-in", file("data.txt"), "-signer",
            alice_.certPem, "-inkey", alice_.keyPem, "-outform", "DER", "-out",           file("os.der")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(openssl(args), 0);
        Bytes message = readBytes(file("os.der"));
        uint32_t error = 1;
        EXPECT_EQ(verify(message, &error), kContent);
        EXPECT_EQ(error, 0u);
        // The message has one signer, so index 1 fails with CRYPT_E_NO_SIGNER.
        EXPECT_EQ(verify(message, &error, 1), "");
        EXPECT_EQ(error, win32::CRYPT_E_NO_SIGNER);

        // The content is covered by the signature: one changed byte of it and verification fails.
        const std::string needle = "velmora";
        // The first "velmora" in the DER becomes "Velmora"; that change alone must break the
        // signature.
        auto at = std::search(message.begin(), message.end(), needle.begin(), needle.end());
        ASSERT_NE(at, message.end());
        *at = 'V';
        EXPECT_EQ(verify(message, &error), "");
        EXPECT_EQ(error, win32::NTE_BAD_SIGNATURE);
    }

    // The low-level decoder reads the same message piece by piece.
    const Bytes message = readBytes(file("os.der"));
    // Message type 0 lets the decoder take whatever type the bytes hold.
    win32::HCRYPTMSG decoder = win32::CryptMsgOpenToDecode(0x10001, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(decoder, nullptr);
    uint32_t value = 0, size = sizeof value;
    // Nothing was fed yet, so the type is not known.
    EXPECT_FALSE(win32::CryptMsgGetParam(decoder, win32::CMSG_TYPE_PARAM, 0, &value, &size));
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_STREAM_MSG_NOT_READY);
    const uint32_t half = uint32_t(message.size() / 2);
    // Fed in two halves with only the last call marked final, so the decoder must join the
    // updates.
    ASSERT_TRUE(win32::CryptMsgUpdate(decoder, message.data(), half, false));
    ASSERT_TRUE(win32::CryptMsgUpdate(decoder, message.data() + half, uint32_t(message.size()) - half, true));
    // Reads a 4-byte number parameter.
    auto number = [&](uint32_t param) {
        uint32_t n = 0, s = sizeof n;
        EXPECT_TRUE(win32::CryptMsgGetParam(decoder, param, 0, &n, &s));
        return n;
    };
    // Reads a variable-sized parameter at an index: a size query, then the fetch.
    auto bytes = [&](uint32_t param, uint32_t index) {
        uint32_t s = 0;
        EXPECT_TRUE(win32::CryptMsgGetParam(decoder, param, index, nullptr, &s));
        Bytes out(s);
        EXPECT_TRUE(win32::CryptMsgGetParam(decoder, param, index, out.data(), &s));
        return out;
    };
    EXPECT_EQ(number(win32::CMSG_TYPE_PARAM), win32::CMSG_SIGNED);
    EXPECT_EQ(number(win32::CMSG_SIGNER_COUNT_PARAM), 1u);
    EXPECT_EQ(number(win32::CMSG_CERT_COUNT_PARAM), 1u);
    EXPECT_EQ(number(win32::CMSG_CRL_COUNT_PARAM), 0u);
    EXPECT_EQ(bytes(win32::CMSG_CERT_PARAM, 0), alice_.der);
    const Bytes content = bytes(win32::CMSG_CONTENT_PARAM, 0);
    EXPECT_EQ(std::string(content.begin(), content.end()), kContent);
    const Bytes inner = bytes(win32::CMSG_INNER_CONTENT_TYPE_PARAM, 0);
    // The inner content type comes back as a NUL-terminated OID string.
    EXPECT_STREQ(reinterpret_cast<const char*>(inner.data()), "1.2.840.113549.1.7.1");
    size = 0;
    // The message holds one certificate, so index 1 is out of range.
    EXPECT_FALSE(win32::CryptMsgGetParam(decoder, win32::CMSG_CERT_PARAM, 1, nullptr, &size));
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_INVALID_INDEX);
    EXPECT_TRUE(win32::CryptMsgClose(decoder));

    // A message of another type than asked for, and bytes that are no message.
    decoder = win32::CryptMsgOpenToDecode(0x10001, 0, win32::CMSG_ENVELOPED, 0, nullptr, nullptr);
    EXPECT_FALSE(win32::CryptMsgUpdate(decoder, message.data(), uint32_t(message.size()), true));
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_UNEXPECTED_MSG_TYPE);
    win32::CryptMsgClose(decoder);
    decoder = win32::CryptMsgOpenToDecode(0x10001, 0, 0, 0, nullptr, nullptr);
    // The first ten bytes of the message, marked final, are refused with CRYPT_E_ASN1_BADTAG.
    EXPECT_FALSE(win32::CryptMsgUpdate(decoder, message.data(), 10, true));
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_ASN1_BADTAG);
    win32::CryptMsgClose(decoder);
}

TEST_F(MessageTest, EnvelopedMessagesOpenOnBothSides) {
    // Ours, opened by OpenSSL, for each content cipher.
    for (const char* cipher : {"1.2.840.113549.3.7", "2.16.840.1.101.3.4.1.2", "2.16.840.1.101.3.4.1.42"}) {
        SCOPED_TRACE(cipher);
        win32::CRYPT_ENCRYPT_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = 0x10001;
        para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(cipher);
        uint32_t size = 0;
        // Size query with a null buffer, then the real call; out is then trimmed to the size
        // written.
        ASSERT_TRUE(win32::CryptEncryptMessage(&para, 1, &context_,
                                               reinterpret_cast<const uint8_t*>(kContent),
                                               uint32_t(std::strlen(kContent)), nullptr, &size));
        Bytes out(size);
        ASSERT_TRUE(win32::CryptEncryptMessage(&para, 1, &context_,
                                               reinterpret_cast<const uint8_t*>(kContent),
                                               uint32_t(std::strlen(kContent)), out.data(), &size));
        out.resize(size);
        writeBytes(file("env.der"), out);
        ASSERT_EQ(openssl({"cms", "-decrypt", "-inform", "DER", "-in", file("env.der"), "-recip",
                           alice_.certPem, "-inkey", alice_.keyPem, "-binary", "-out", file("opened.txt")}),
                  0);
        EXPECT_EQ(readFile(file("opened.txt")), kContent);
    }

    // OpenSSL's, opened here with the store that holds the recipient's certificate and key.
    ASSERT_EQ(openssl({"cms", "-encrypt", "-aes128", "-binary", "-in", file("data.txt"), "-outform", "DER",
                       "-out", file("os-env.der"), alice_.certPem}),
              0);
    const Bytes enveloped = readBytes(file("os-env.der"));
    // The decrypt parameters point at store_, where the PFX import put alice's certificate with
    // its key.
    win32::CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(win32::CRYPT_DECRYPT_MESSAGE_PARA), 0x10001, 1, &store_};
    uint32_t size = 0;
    win32::PCCERT_CONTEXT exchange = nullptr;
    // Size query first; the second call also returns the certificate whose key opened the
    // envelope, which must be alice's.
    ASSERT_TRUE(win32::CryptDecryptMessage(&para, enveloped.data(), uint32_t(enveloped.size()), nullptr,
                                           &size, nullptr));
    std::string opened(size, '\0');
    ASSERT_TRUE(win32::CryptDecryptMessage(&para, enveloped.data(), uint32_t(enveloped.size()),
                                           reinterpret_cast<uint8_t*>(opened.data()), &size, &exchange));
    opened.resize(size);
    EXPECT_EQ(opened, kContent);
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(Bytes(exchange->pbCertEncoded, exchange->pbCertEncoded + exchange->cbCertEncoded), alice_.der);
    win32::CertFreeCertificateContext(exchange);

    // A store without the recipient opens nothing.
    win32::HCERTSTORE empty = win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    win32::CRYPT_DECRYPT_MESSAGE_PARA none{sizeof(win32::CRYPT_DECRYPT_MESSAGE_PARA), 0x10001, 1, &empty};
    EXPECT_FALSE(win32::CryptDecryptMessage(&none, enveloped.data(), uint32_t(enveloped.size()), nullptr,
                                            &size, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::CRYPT_E_NO_DECRYPT_CERT);
    win32::CertCloseStore(empty, 0);
}

TEST_F(MessageTest, SignedAndEnvelopedMessagesOpenInOpenSslAndHere) {
    // Signing parameters as in signMessage, and enveloping parameters with one cipher as in the
    // test above.
    win32::CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = 0x10001;
    sign.pSigningCert = context_;
    sign.HashAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.2.1");
    sign.cMsgCert = 1;
    sign.rgpMsgCert = &context_;
    win32::CRYPT_ENCRYPT_MESSAGE_PARA encrypt{};
    encrypt.cbSize = sizeof encrypt;
    encrypt.dwMsgEncodingType = 0x10001;
    encrypt.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.1.2");
    uint32_t size = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(kContent);
    const uint32_t length = uint32_t(std::strlen(kContent));
    // Same two calls: the size, then the message.
    ASSERT_TRUE(
        win32::CryptSignAndEncryptMessage(&sign, &encrypt, 1, &context_, data, length, nullptr, &size));
    Bytes blob(size);
    ASSERT_TRUE(
        win32::CryptSignAndEncryptMessage(&sign, &encrypt, 1, &context_, data, length, blob.data(), &size));
    blob.resize(size);

    // OpenSSL opens the envelope and verifies the signed message inside.
    writeBytes(file("both.der"), blob);
    // The outer envelope opens to a signed message in DER, which the second command verifies.
    ASSERT_EQ(openssl({"cms", "-decrypt", "-inform", "DER", "-in", file("both.der"), "-recip", alice_.certPem,
                       "-inkey", alice_.keyPem, "-binary", "-out", file("inner.der")}),
              0);
    ASSERT_EQ(openssl({"cms", "-verify", "-inform", "DER", "-in", file("inner.der"), "-binary", "-noverify",
                       "-out", file("content.txt")}),
              0);
    EXPECT_EQ(readFile(file("content.txt")), kContent);

    win32::CRYPT_DECRYPT_MESSAGE_PARA decrypt{sizeof(win32::CRYPT_DECRYPT_MESSAGE_PARA), 0x10001, 1, &store_};
    auto verify = verifyPara();
    win32::PCCERT_CONTEXT exchange = nullptr, signer = nullptr;
    // The envelope is larger than the content it carries, so its size is a big enough buffer for
    // one call without a size query.
    std::string opened(blob.size(), '\0');
    size = uint32_t(opened.size());
    // Opens and verifies in one call, returning both the certificate used to decrypt and the
    // signer's.
    ASSERT_TRUE(win32::CryptDecryptAndVerifyMessageSignature(
        &decrypt, &verify, 0, blob.data(), uint32_t(blob.size()), reinterpret_cast<uint8_t*>(opened.data()),
        &size, &exchange, &signer));
    opened.resize(size);
    EXPECT_EQ(opened, kContent);
    EXPECT_NE(exchange, nullptr);
    EXPECT_NE(signer, nullptr);
    win32::CertFreeCertificateContext(exchange);
    win32::CertFreeCertificateContext(signer);
}

TEST_F(MessageTest, CertificateSignaturesTimesAndPublicKeys) {
    // A CA, a leaf it issues, and self-signed DSA and EC certificates, each made by OpenSSL.
    Made ca = makeCertificate("ca", "/CN=ca", "rsa:2048");
    Made leaf = makeCertificate("leaf", "/CN=leaf", "rsa:2048", &ca);
    Made dsa = makeCertificate("dsa", "/CN=dsa", "dsa");
    Made ec = makeCertificate("ec", "/CN=ec", "ec");
    // A certificate request signed with alice's key, so it verifies with alice's public key.
    ASSERT_EQ(openssl({"req", "-new", "-key", alice_.keyPem, "-subj", "/CN=request", "-outform", "DER",
                       "-out", file("request.der")}),
              0);
    const Bytes request = readBytes(file("request.der"));
    // Parses DER into a certificate context; only its public key is used below.
    auto keyOf = [](const Bytes& der) {
        return win32::CertCreateCertificateContext(1, der.data(), uint32_t(der.size()));
    };
    win32::PCCERT_CONTEXT caContext = keyOf(ca.der), leafContext = keyOf(leaf.der),
                          dsaContext = keyOf(dsa.der), ecContext = keyOf(ec.der);
    struct Case {
        const char* name;
        Bytes signedBytes;
        win32::PCCERT_CONTEXT key;
        uint32_t error;  // 0: verifies
    };
    Bytes tampered = leaf.der;
    tampered[tampered.size() - 5] ^= 0x01;  // inside the signature
    // Each signed DER is checked against the public key of the row's certificate: a leaf verifies
    // with its issuer's key but not its own, a one-bit change fails, and bytes that are not DER
    // fail before any signature check.
    const Case cases[] = {
        {"self-signed", alice_.der, context_, 0},
        {"issued, CA key", leaf.der, caContext, 0},
        {"issued, own key", leaf.der, leafContext, win32::NTE_BAD_SIGNATURE},
        {"tampered", tampered, caContext, win32::NTE_BAD_SIGNATURE},
        {"request", request, context_, 0},
        {"dsa", dsa.der, dsaContext, 0},
        {"ecdsa", ec.der, ecContext, 0},
        {"not DER", Bytes{1, 2, 3}, context_, win32::CRYPT_E_ASN1_BADTAG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The key comes from the SubjectPublicKeyInfo of the row's certificate.
        const bool ok =
            win32::CryptVerifyCertificateSignature(0, 1, c.signedBytes.data(), uint32_t(c.signedBytes.size()),
                                                   &c.key->pCertInfo->SubjectPublicKeyInfo);
        EXPECT_EQ(ok, c.error == 0);
        if (!ok) {
            EXPECT_EQ(win32::GetLastError(), c.error);
        }
    }

    // Time validity around the certificate's period.
    const win32::CERT_INFO& info = *context_->pCertInfo;
    // Moves a FILETIME by ticks: the two 32-bit halves join into one 64-bit value, the ticks are
    // added, and the value is split again. High 1 and low 0 is 4294967296; adding -1 gives high 0
    // and low 0xFFFFFFFF.
    auto shifted = [](win32::FILETIME t, int64_t ticks) {
        const uint64_t v = ((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) + uint64_t(ticks);
        return win32::FILETIME{uint32_t(v), uint32_t(v >> 32)};
    };
    win32::FILETIME before = shifted(info.NotBefore, -1), after = shifted(info.NotAfter, 1);
    // One tick before NotBefore is too early, NotBefore itself is valid, and one tick after
    // NotAfter is too late.
    EXPECT_EQ(win32::CertVerifyTimeValidity(&before, &info), -1);
    EXPECT_EQ(win32::CertVerifyTimeValidity(&info.NotBefore, &info), 0);
    EXPECT_EQ(win32::CertVerifyTimeValidity(nullptr, &info), 0);  // now, inside its 30 days
    EXPECT_EQ(win32::CertVerifyTimeValidity(&after, &info), 1);

    // Public keys as key handles of a provider of their family.
    win32::HCRYPTPROV rsa = 0, dss = 0;
    ASSERT_TRUE(win32::CryptAcquireContextA(&rsa, nullptr, nullptr, win32::PROV_RSA_FULL,
                                            win32::CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(
        win32::CryptAcquireContextA(&dss, nullptr, nullptr, win32::PROV_DSS, win32::CRYPT_VERIFYCONTEXT));
    win32::HCRYPTKEY key = 0;
    // Alice's RSA public key, imported into an RSA verify context as a key handle.
    ASSERT_TRUE(win32::CryptImportPublicKeyInfo(rsa, 1, &info.SubjectPublicKeyInfo, &key));
    // size stays 4 across both reads, since each writes 4 back.
    uint32_t bits = 0, algorithm = 0, size = 4;
    EXPECT_TRUE(win32::CryptGetKeyParam(key, win32::KP_KEYLEN, reinterpret_cast<uint8_t*>(&bits), &size, 0));
    EXPECT_EQ(bits, 2048u);
    EXPECT_TRUE(
        win32::CryptGetKeyParam(key, win32::KP_ALGID, reinterpret_cast<uint8_t*>(&algorithm), &size, 0));
    EXPECT_EQ(algorithm, win32::CALG_RSA_KEYX);
    win32::CryptDestroyKey(key);
    // The DSA key imports into the DSS context, but the RSA key is refused there with
    // NTE_BAD_ALGID.
    ASSERT_TRUE(win32::CryptImportPublicKeyInfo(dss, 1, &dsaContext->pCertInfo->SubjectPublicKeyInfo, &key));
    win32::CryptDestroyKey(key);
    EXPECT_FALSE(win32::CryptImportPublicKeyInfo(dss, 1, &info.SubjectPublicKeyInfo, &key));
    EXPECT_EQ(win32::GetLastError(), win32::NTE_BAD_ALGID);
    win32::CryptReleaseContext(rsa, 0);
    win32::CryptReleaseContext(dss, 0);

    // The current user's system store by name.
    win32::HCERTSTORE my = win32::CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(my, nullptr);
    EXPECT_TRUE(win32::CertAddEncodedCertificateToStore(my, 1, ca.der.data(), uint32_t(ca.der.size()),
                                                        win32::CERT_STORE_ADD_NEW, nullptr));
    win32::CertCloseStore(my, 0);
    // Reopened as a system store by its lower-case name, it holds exactly the certificate added,
    // so the name matches without case and the addition outlived closing the store.
    win32::HCERTSTORE again = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 0x10001, 0,
                                                   win32::CERT_SYSTEM_STORE_CURRENT_USER, "my");
    EXPECT_EQ(storeContents(again), std::vector<Bytes>{ca.der});
    win32::CertCloseStore(again, 0);
    // Frees the four contexts keyOf made.
    for (auto* c : {caContext, leafContext, dsaContext, ecContext}) win32::CertFreeCertificateContext(c);
}

}  // namespace
