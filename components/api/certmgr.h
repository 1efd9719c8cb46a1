#pragma once
// The program-side wrapper of the CertMgr component. The collector's certificate manager derives from it and
// overrides the events it needs; each event operation receives its parameters as a record (a byte parameter
// with its length beside it). The defaults return 0. Thin helpers drive the component through its exports
// (numbers from cert_mgr_numbers.h, so a host writes none): a method's text answer points into the
// component and stays valid until the same method runs again.

#include <cstdint>

#include "components/api/component_wrapper.h"
#include "components/security/cert_mgr_numbers.h"

namespace dorvane::components::api {

struct CertMgrCertChainEventParams {
    const char* CertEncoded;  // PEM text
    int32_t lenCertEncoded;
    const char* CertSubject;
    const char* CertIssuer;
    const char* CertSerialNumber;
    int32_t TrustStatus;
    int32_t TrustInfo;
    int32_t reserved;
};
struct CertMgrCertListEventParams {
    const char* CertEncoded;  // PEM text
    int32_t lenCertEncoded;
    const char* CertSubject;
    const char* CertIssuer;
    const char* CertSerialNumber;
    int32_t HasPrivateKey;
    int32_t reserved;
};
struct CertMgrErrorEventParams {
    int32_t ErrorCode;
    const char* Description;
    int32_t reserved;
};
struct CertMgrKeyListEventParams {
    const char* KeyContainer;
    int32_t KeySpec;
    const char* AlgorithmName;
    int32_t KeyLength;
    int32_t reserved;
};
struct CertMgrStoreListEventParams {
    const char* StoreName;
    int32_t reserved;
};

class CertMgr : public ComponentWrapper, public CertMgrNumbers {
  public:
    CertMgr();
    virtual int32_t FireCertChain(CertMgrCertChainEventParams*) { return 0; }
    virtual int32_t FireCertList(CertMgrCertListEventParams*) { return 0; }
    virtual int32_t FireError(CertMgrErrorEventParams*) { return 0; }
    virtual int32_t FireKeyList(CertMgrKeyListEventParams*) { return 0; }
    virtual int32_t FireStoreList(CertMgrStoreListEventParams*) { return 0; }

    // Properties (setInt, getInt, getText and the last error: ComponentWrapper): a setter answers the result
    // code; a text getter "" when there is none; getBytes gives the length through `length`. setText passes
    // the text's length with it.
    int32_t setText(int32_t property, const char* text);
    int32_t setBytes(int32_t property, const void* data, int32_t length);
    const char* getBytes(int32_t property, int32_t index, int32_t* length);

    // Methods: each answers the result code.
    int32_t config(const char* text, const char** answer = nullptr);
    int32_t createCertificate(const char* subject, int32_t serialNumber);
    int32_t createKey(const char* keyContainer);
    int32_t deleteCertificate();
    int32_t deleteKey(const char* keyContainer);
    int32_t exportCertificate(const char* file, const char* password);
    int32_t generateCsr(const char* subject, const char* keyContainer, const char** request = nullptr);
    int32_t importPfx(const char* file, const char* password, const char* subject);
    int32_t importSignedCertificate(const void* certificate, int32_t length, const char* keyContainer);
    int32_t issueCertificate(const char* subject, int32_t serialNumber);
    int32_t listStores(const char** list = nullptr);
    int32_t listKeys(const char** list = nullptr);
    int32_t listMachineStores(const char** list = nullptr);
    int32_t listStoreCertificates(const char** list = nullptr);
    int32_t listCertificateChain(const char** list = nullptr);
    int32_t reset();
    int32_t checkIndex(int32_t property, int32_t index);

  protected:
    int32_t dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) override;

  private:
    // Runs a method with up to three parameters and returns the text answer of slot `answerSlot` (-1: none).
    int32_t call(int32_t method, int32_t count, intptr_t* params, int32_t* lengths, int32_t answerSlot,
                 const char** answer);
};

}  // namespace dorvane::components::api
