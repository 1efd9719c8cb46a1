#include "components/api/exports.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "components/api/component_wrapper.h"
#include "components/api/export_table.h"
#include "components/mail/html_mailer_numbers.h"
#include "components/net/ipdaemon_numbers.h"
#include "components/net/ipinfo_numbers.h"
#include "components/net/mx_numbers.h"
#include "components/security/cert_mgr_numbers.h"
#include "platform/win32/iphlp.h"
#include "tests/support/files.h"
#include "tests/support/scoped_home.h"

namespace dorvane::components::api {
namespace {

TEST(SharedLibrary, ExportsExactlyTheSixtyNames) {
    void* library = dlopen(QUILLNET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const auto& e : kExportTable) EXPECT_NE(dlsym(library, e.name), nullptr) << e.name;
    // Decorated names cannot be ELF symbols, and nothing of the implementation leaks out.
    EXPECT_EQ(dlsym(library, "_Quillnet_MX_Do@20"), nullptr);
    EXPECT_EQ(dlsym(library, "_ZN5win3211WSAStartupEtPNS_7WSADATAE"), nullptr);
    EXPECT_EQ(dlsym(library, "_ZN7dorvane10components6moduleENS0_13ComponentKindE"), nullptr);

    // The library works on its own: start the module, query a null object, stop the module.
    using StaticInit = int32_t (*)(void*);
    using StaticDestroy = int32_t (*)();
    using GetLastErrorCode = int32_t (*)(void*);
    auto init = reinterpret_cast<StaticInit>(dlsym(library, "_Quillnet_IPDaemon_StaticInit"));
    auto destroy = reinterpret_cast<StaticDestroy>(dlsym(library, "_Quillnet_IPDaemon_StaticDestroy"));
    auto code = reinterpret_cast<GetLastErrorCode>(dlsym(library, "_Quillnet_IPDaemon_GetLastErrorCode"));
    EXPECT_EQ(init(nullptr), 0);
    EXPECT_EQ(code(nullptr), 200);
    EXPECT_EQ(destroy(), 0);
    // Left loaded: the library keeps per-thread state of the calling thread until the process ends.
}

TEST(Exports, NullObjectRules) {
    int32_t length = 0;
    intptr_t params[1] = {0};
    EXPECT_EQ(_Quillnet_MX_Set(nullptr, 1, 0, 0, 0), 200);
    EXPECT_EQ(_Quillnet_MX_Do(nullptr, 2, 1, params, nullptr), 200);
    EXPECT_EQ(_Quillnet_MX_CheckIndex(nullptr, 1, 0), 200);
    EXPECT_EQ(_Quillnet_MX_GetLastErrorCode(nullptr), 200);
    EXPECT_EQ(_Quillnet_MX_Get(nullptr, 0, 0, &length), 0);
    EXPECT_EQ(_Quillnet_MX_GetLastError(nullptr), nullptr);
    EXPECT_EQ(_Quillnet_MX_Destroy(nullptr), 0);
    EXPECT_EQ(_QuillnetSSL_CertMgr_Destroy(nullptr), 0);
}

#define COMPONENT_EXPORTS(P)                                                                        \
    ComponentExports {                                                                              \
        &P##_Create, &P##_Destroy, &P##_Get, &P##_Set, &P##_Do, &P##_CheckIndex, &P##_GetLastError, \
            &P##_GetLastErrorCode, &P##_StaticInit, &P##_StaticDestroy                              \
    }

// In every component, a Set of an id the component does not have, or of one without a setter, answers -1
// and changes nothing: the last error of an earlier failed call stays, code and text. A Set of an id that has
// a setter starts afresh, as before.
TEST(Exports, SetOfAnIdWithoutASetterLeavesTheLastErrorAlone) {
    velmora_test::ScopedHome home;
    velmora_test::writeFile(home.path() + "/resolv.conf", "# no servers\n");
    win32::IpHelperSetResolvConfPath(home.path() + "/resolv.conf");  // MX finds no DNS server
    using Call = std::function<int32_t(const ComponentExports&, void*)>;
    struct Component {
        const char* name;
        ComponentExports exports;
        Call fail;                           // a call that fails and leaves a last error
        std::vector<int32_t> withoutSetter;  // read-only ids, ids past the table, a raw-form unknown id
        int32_t setter;                      // a Set that succeeds, of this value
        intptr_t value;
    };
    const Component components[] = {
        {"IPDaemon",
         COMPONENT_EXPORTS(_Quillnet_IPDaemon),
         [](const ComponentExports& e, void* o) {
             EXPECT_EQ(e.set(o, IPDaemonNumbers::kListening, 0, 1, 0), 0);
             return e.set(o, IPDaemonNumbers::kLocalPort, 0, 1, 0);  // not while listening
         },
         {IPDaemonNumbers::kConnectionCount, IPDaemonNumbers::kSslRequestClientCertificate, 999, 20999},
         IPDaemonNumbers::kConnectionBacklog,
         5},
        {"IPDaemonS",
         COMPONENT_EXPORTS(_QuillnetSSL_IPDaemonS),
         [](const ComponentExports& e, void* o) {
             EXPECT_EQ(e.set(o, IPDaemonNumbers::kSslStartMode, 0, 2, 0), 0);
             return e.set(o, IPDaemonNumbers::kListening, 0, 1, 0);  // implicit TLS without a certificate
         },
         {IPDaemonNumbers::kConnectionCount, IPDaemonNumbers::kSslStartMode + 1, 999, 20999},
         IPDaemonNumbers::kConnectionBacklog,
         5},
        {"MX",
         COMPONENT_EXPORTS(_Quillnet_MX),
         [](const ComponentExports& e, void* o) {
             intptr_t address[1] = {intptr_t("x@ab.c")};
             return e.doMethod(o, MXNumbers::kResolve, 1, address, nullptr);
         },
         {MXNumbers::kIdle, MXNumbers::kPreferredServer, MXNumbers::kStatus, MXNumbers::kTimeout + 1, 999,
          20999},
         MXNumbers::kTimeout,
         5},
        {"IPInfo",
         COMPONENT_EXPORTS(_Quillnet_IPInfo),
         [](const ComponentExports& e, void* o) { return e.set(o, IPInfoNumbers::kAdapterIndex, 0, -1, 0); },
         {IPInfoNumbers::kAdapterCount, IPInfoNumbers::kAdapterIPAddress, IPInfoNumbers::kServiceProtocol + 1,
          999, 20999},
         IPInfoNumbers::kPendingRequests,
         0},
        {"CertMgr",
         COMPONENT_EXPORTS(_QuillnetSSL_CertMgr),
         [](const ComponentExports& e, void* o) {
             return e.set(o, CertMgrNumbers::kCertEncoded, 0, intptr_t("no certificate"), 14);
         },
         {CertMgrNumbers::kCertValidFrom, CertMgrNumbers::kCertIssuer, CertMgrNumbers::kCertStoreType + 1,
          999, 20999},
         CertMgrNumbers::kCertExtendedKeyUsage,
         intptr_t("")},
        {"HTMLMailerS",
         COMPONENT_EXPORTS(_QuillnetSSL_HTMLMailerS),
         [](const ComponentExports& e, void* o) {
             return e.set(o, HtmlMailerNumbers::kImageCount, 0, HtmlMailerNumbers::kMaxImages + 1, 0);
         },
         {HtmlMailerNumbers::kIdle, HtmlMailerNumbers::kSSLServerCert, HtmlMailerNumbers::kUser + 1, 999,
          20999},
         HtmlMailerNumbers::kSubject,
         intptr_t("subject")},
    };
    const auto text = [](const char* t) { return std::string(t ? t : ""); };
    for (const Component& c : components) {
        SCOPED_TRACE(c.name);
        const ComponentExports& e = c.exports;
        ASSERT_EQ(e.staticInit(nullptr), 0);
        void* o = e.create(nullptr, nullptr, nullptr);
        ASSERT_NE(o, nullptr);
        const int32_t failure = c.fail(e, o);
        EXPECT_NE(failure, 0);
        EXPECT_EQ(e.getLastErrorCode(o), failure);
        const std::string failureText = text(e.getLastError(o));
        EXPECT_NE(failureText, "");
        for (const int32_t id : c.withoutSetter) {
            SCOPED_TRACE(id);
            EXPECT_EQ(e.set(o, id, 0, intptr_t("5"), 1), -1);
            EXPECT_EQ(e.getLastErrorCode(o), failure);
            EXPECT_EQ(text(e.getLastError(o)), failureText);
        }
        EXPECT_EQ(e.set(o, c.setter, 0, c.value, 0), 0);
        EXPECT_EQ(e.getLastErrorCode(o), 0);
        EXPECT_EQ(text(e.getLastError(o)), "");
        EXPECT_EQ(e.destroy(o), 0);
        EXPECT_EQ(e.staticDestroy(), 0);
    }
    win32::IpHelperSetResolvConfPath("");
}

#undef COMPONENT_EXPORTS

// The wrapper base routes the component's callbacks: UTF-16 deliveries to FireWideEvent, the others to the
// component wrapper's dispatch. A fake component stands in for the exports.
struct FakeComponent {
    QuillnetEventSink sink = nullptr;
    void* user = nullptr;
    bool destroyed = false;
} gFake;

void* fakeCreate(QuillnetEventSink sink, void* user, const char*) {
    gFake = {sink, user, false};
    return &gFake;
}
int32_t fakeDestroy(void* object) {
    static_cast<FakeComponent*>(object)->destroyed = true;
    return 0;
}

class RecordingWrapper : public ComponentWrapper {
  public:
    RecordingWrapper() : ComponentWrapper(kFakeExports) {}
    int32_t lastPlain = 0;
    int32_t lastWide = 0;
    int32_t FireWideEvent(int32_t id, int32_t, intptr_t*, int32_t*) override {
        lastWide = id;
        return 3;
    }

  protected:
    int32_t dispatchEvent(int32_t id, int32_t, intptr_t* params, int32_t*) override {
        lastPlain = id;
        params[0] = 0;  // a by-reference field written back
        return id == 1 ? -10000 : 0;
    }

  private:
    static constexpr ComponentExports kFakeExports = {&fakeCreate, &fakeDestroy, nullptr, nullptr, nullptr,
                                                      nullptr,     nullptr,      nullptr, nullptr, nullptr};
};

TEST(ComponentWrapper, RoutesEvents) {
    {
        RecordingWrapper wrapper;
        ASSERT_EQ(wrapper.object(), &gFake);
        ASSERT_EQ(gFake.user, &wrapper);
        intptr_t params[1] = {1};
        int32_t lengths[1] = {0};
        EXPECT_EQ(gFake.sink(gFake.user, 1, 1, params, lengths), -10000);
        EXPECT_EQ(params[0], 0);
        EXPECT_EQ(gFake.sink(gFake.user, 10001, 1, params, lengths), 3);
        EXPECT_EQ(wrapper.lastPlain, 1);
        EXPECT_EQ(wrapper.lastWide, 1);
    }
    EXPECT_TRUE(gFake.destroyed);
}

// Every wrapper decodes its events through EventWords: a word the component did not pass reads as nothing,
// and a by-reference field is written back only into a word that was passed.
TEST(EventWords, ReadsOnlyThePassedWordsAndWritesBackOnlyIntoThem) {
    const int64_t transferred = int64_t(1) << 40;
    intptr_t params[5] = {intptr_t("text"), -7, intptr_t(&transferred), 0, 99};
    int32_t lengths[5] = {4, 0, 0, 0, 0};
    struct Case {
        const char* name;
        int32_t count;
        int32_t* lengths;
        const char* text0;  // null: no text
        int32_t length0;
        int32_t number1;
        int64_t number64;
        const char* textOrEmpty3;
        bool writesBack;  // word 4 takes the Accept field
    };
    const Case cases[] = {
        {"all passed", 5, lengths, "text", 4, -7, transferred, "", true},
        {"no lengths", 5, nullptr, "text", 0, -7, transferred, "", true},
        {"three words", 3, lengths, "text", 4, -7, transferred, "", false},
        {"one word", 1, lengths, "text", 4, 0, 0, "", false},
        {"none", 0, lengths, nullptr, 0, 0, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params[4] = 99;
        const EventWords w{c.count, params, c.lengths};
        if (c.text0 == nullptr) {
            EXPECT_EQ(w.text(0), nullptr);
            EXPECT_STREQ(w.textOrEmpty(0), "");
        } else {
            EXPECT_STREQ(w.text(0), c.text0);
        }
        EXPECT_EQ(w.length(0), c.length0);
        EXPECT_EQ(w.number(1), c.number1);
        EXPECT_EQ(w.number64(2), c.number64);
        EXPECT_STREQ(w.textOrEmpty(3), c.textOrEmpty3);  // passed as null
        w.setWord(4, 1);
        EXPECT_EQ(params[4], c.writesBack ? 1 : 99);
    }
}

}  // namespace
}  // namespace dorvane::components::api
