/*
 * Binds the CertMgr wrapper to the component's ten exports and converts between the component's
 * word arrays and typed calls. Events arrive through dispatchEvent, which copies the words into
 * that event's record by position and hands it to the overridable Fire operation. Methods pack
 * their arguments into a params and lengths pair, run doMethod, and may read a text answer back
 * from one parameter word. Property access adds length-carrying text and byte variants to
 * ComponentWrapper's own setters and getters.
 */
#include "components/api/certmgr.h"

#include <cstring>

namespace dorvane::components::api {
namespace {

// Aggregate initialization is positional, so the entries must follow the member order of
// ComponentExports: create, destroy, get, set, doMethod, checkIndex, getLastError,
// getLastErrorCode, staticInit, staticDestroy.
constexpr ComponentExports kCertMgrExports = {
    &_QuillnetSSL_CertMgr_Create,       &_QuillnetSSL_CertMgr_Destroy,
    &_QuillnetSSL_CertMgr_Get,          &_QuillnetSSL_CertMgr_Set,
    &_QuillnetSSL_CertMgr_Do,           &_QuillnetSSL_CertMgr_CheckIndex,
    &_QuillnetSSL_CertMgr_GetLastError, &_QuillnetSSL_CertMgr_GetLastErrorCode,
    &_QuillnetSSL_CertMgr_StaticInit,   &_QuillnetSSL_CertMgr_StaticDestroy};

// Pointers travel to the component as integer words in the params array.
intptr_t arg(const void* p) { return reinterpret_cast<intptr_t>(p); }

}  // namespace

CertMgr::CertMgr() : ComponentWrapper(kCertMgrExports) {}

int32_t CertMgr::dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    // EventWords reads a word the component did not pass as 0, so a short event leaves the
    // record's later fields null or zero instead of reading past the arrays.
    const EventWords w{count, params, lengths};
    switch (id) {
        case kEventCertChain: {
            // Word 0 is the encoded certificate, and its byte count comes from lengths[0]; the
            // reserved field always starts at 0.
            CertMgrCertChainEventParams e{w.text(0), w.length(0), w.text(1),   w.text(2),
                                          w.text(3), w.number(4), w.number(5), 0};
            return FireCertChain(&e);
        }
        case kEventCertList: {
            CertMgrCertListEventParams e{w.text(0), w.length(0), w.text(1), w.text(2),
                                         w.text(3), w.number(4), 0};
            return FireCertList(&e);
        }
        case kEventError: {
            CertMgrErrorEventParams e{w.number(0), w.text(1), 0};
            return FireError(&e);
        }
        case kEventKeyList: {
            CertMgrKeyListEventParams e{w.text(0), w.number(1), w.text(2), w.number(3), 0};
            return FireKeyList(&e);
        }
        case kEventStoreList: {
            CertMgrStoreListEventParams e{w.text(0), 0};
            return FireStoreList(&e);
        }
    }
    // An id not handled above answers 0, the same as the default operations.
    return 0;
}

int32_t CertMgr::setText(int32_t property, const char* value) {
    // Unlike ComponentWrapper::setText, which sends length 0, this measures the text; a null text
    // goes with length 0. Declaring setText here hides the base version for calls made through
    // CertMgr.
    return exports().set(object(), property, 0, arg(value), value ? int32_t(std::strlen(value)) : 0);
}

int32_t CertMgr::setBytes(int32_t property, const void* data, int32_t size) {
    return exports().set(object(), property, 0, arg(data), size);
}

const char* CertMgr::getBytes(int32_t property, int32_t index, int32_t* size) {
    int32_t n = 0;
    // The component writes the data's byte count into n.
    const auto* b = reinterpret_cast<const char*>(exports().get(object(), property, index, &n));
    // With no data, the length reported is 0 and the text is "", so a caller never receives null.
    if (size) *size = b ? n : 0;
    return b ? b : "";
}

int32_t CertMgr::call(int32_t method, int32_t count, intptr_t* params, int32_t* lengths, int32_t answerSlot,
                      const char** answer) {
    const int32_t rc = exports().doMethod(object(), method, count, params, lengths);
    if (answer) {
        // The component writes its answer into params[answerSlot]; a slot of -1 or a word left
        // null gives "".
        const char* t = answerSlot >= 0 ? reinterpret_cast<const char*>(params[answerSlot]) : nullptr;
        *answer = t ? t : "";
    }
    return rc;
}

int32_t CertMgr::config(const char* setting, const char** answer) {
    return configMethod(kConfig, setting, answer);
}

int32_t CertMgr::createCertificate(const char* subject, int32_t serialNumber) {
    // The serial number is passed as a plain number word rather than a pointer, and length 0 lets
    // the component measure the subject.
    intptr_t params[2] = {arg(subject), serialNumber};
    int32_t lengths[2] = {0, 0};
    return call(kCreateCertificate, 2, params, lengths, -1, nullptr);
}

int32_t CertMgr::createKey(const char* keyContainer) {
    intptr_t params[1] = {arg(keyContainer)};
    int32_t lengths[1] = {0};
    return call(kCreateKey, 1, params, lengths, -1, nullptr);
}

int32_t CertMgr::deleteCertificate() {
    // CertMgr's own six-parameter call hides the base's one-argument call, so doMethod is reached
    // directly, with null arrays for a method without parameters.
    return exports().doMethod(object(), kDeleteCertificate, 0, nullptr, nullptr);
}

int32_t CertMgr::deleteKey(const char* keyContainer) {
    intptr_t params[1] = {arg(keyContainer)};
    int32_t lengths[1] = {0};
    return call(kDeleteKey, 1, params, lengths, -1, nullptr);
}

int32_t CertMgr::exportCertificate(const char* file, const char* password) {
    intptr_t params[2] = {arg(file), arg(password)};
    int32_t lengths[2] = {0, 0};
    return call(kExportCertificate, 2, params, lengths, -1, nullptr);
}

int32_t CertMgr::generateCsr(const char* subject, const char* keyContainer, const char** request) {
    intptr_t params[3] = {arg(subject), arg(keyContainer), 0};
    int32_t lengths[3] = {0, 0, 0};
    // Word 2 starts at 0 and receives the request text, which comes back through `request`.
    return call(kGenerateCSR, 3, params, lengths, 2, request);
}

int32_t CertMgr::importPfx(const char* file, const char* password, const char* subject) {
    intptr_t params[3] = {arg(file), arg(password), arg(subject)};
    int32_t lengths[3] = {0, 0, 0};
    return call(kImportPFX, 3, params, lengths, -1, nullptr);
}

int32_t CertMgr::importSignedCertificate(const void* certificate, int32_t size, const char* keyContainer) {
    intptr_t params[2] = {arg(certificate), arg(keyContainer)};
    // The certificate is binary, so its byte count travels in lengths[0]; the key container goes
    // with 0 and is measured by the component.
    int32_t lengths[2] = {size, 0};
    return call(kImportSignedCertificate, 2, params, lengths, -1, nullptr);
}

int32_t CertMgr::issueCertificate(const char* subject, int32_t serialNumber) {
    intptr_t params[2] = {arg(subject), serialNumber};
    int32_t lengths[2] = {0, 0};
    return call(kIssueCertificate, 2, params, lengths, -1, nullptr);
}

int32_t CertMgr::listStores(const char** list) {
    intptr_t params[1] = {0};
    int32_t lengths[1] = {0};
    // Each list method passes one empty word that the component fills with the list text, which is
    // read back from that same slot 0.
    return call(kListStores, 1, params, lengths, 0, list);
}

int32_t CertMgr::listKeys(const char** list) {
    intptr_t params[1] = {0};
    int32_t lengths[1] = {0};
    return call(kListKeys, 1, params, lengths, 0, list);
}

int32_t CertMgr::listMachineStores(const char** list) {
    intptr_t params[1] = {0};
    int32_t lengths[1] = {0};
    return call(kListMachineStores, 1, params, lengths, 0, list);
}

int32_t CertMgr::listStoreCertificates(const char** list) {
    intptr_t params[1] = {0};
    int32_t lengths[1] = {0};
    return call(kListStoreCertificates, 1, params, lengths, 0, list);
}

int32_t CertMgr::listCertificateChain(const char** list) {
    intptr_t params[1] = {0};
    int32_t lengths[1] = {0};
    return call(kListCertificateChain, 1, params, lengths, 0, list);
}

int32_t CertMgr::reset() { return exports().doMethod(object(), kReset, 0, nullptr, nullptr); }

int32_t CertMgr::checkIndex(int32_t property, int32_t index) {
    // Passes straight through to the component's CheckIndex export with the object.
    return exports().checkIndex(object(), property, index);
}

}  // namespace dorvane::components::api
