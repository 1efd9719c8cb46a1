// The HTMLMailerS wrapper: its events with their records during a real send to aiosmtpd, and the
// certificate event's length and by-reference Accept on the way back to the component.
#include "components/api/htmlmailers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/api/certmgr.h"
#include "components/api/ipdaemon.h"
#include "components/api/ipinfo.h"
#include "components/api/mx.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"

namespace dorvane::components::api {
namespace {

// Each overridden event appends a short text record to `seen`, so a test can compare a send's
// events as one ordered list; `raise` hands raw parameter arrays to dispatchEvent, so a test can
// drive an event without a connection.
class RecordingMailer : public HTMLMailerS {
  public:
    std::vector<std::string> seen;
    // A negative value leaves the event's Accept as the component passed it; 0 or more is written
    // into Accept.
    int32_t acceptTo = -1;
    int32_t certificateLength = -1;
    int64_t lastBytes = -1;

    int32_t FireConnectionStatus(HTMLMailerSConnectionStatusEventParams* e) override {
        seen.push_back(std::string("status ") + e->ConnectionEvent + " " + std::to_string(e->StatusCode));
        return 0;
    }
    int32_t FireStartTransfer(HTMLMailerSStartTransferEventParams* e) override {
        seen.push_back("start " + std::to_string(e->Direction));
        return 0;
    }
    // Only the latest count is kept, not a record in `seen`, so the compared list does not depend
    // on how many Transfer events one send raises.
    int32_t FireTransfer(HTMLMailerSTransferEventParams* e) override {
        lastBytes = e->BytesTransferred;
        return 0;
    }
    int32_t FireEndTransfer(HTMLMailerSEndTransferEventParams* e) override {
        seen.push_back("end " + std::to_string(e->Direction));
        return 0;
    }
    int32_t FireTrace(HTMLMailerSTraceEventParams* e) override {
        // rfind with position 0 is a prefix test: of all trace lines, only a Direction 0 line that
        // begins with MAIL FROM is recorded.
        if (e->Direction == 0 && std::string(e->Message).rfind("MAIL FROM", 0) == 0)
            seen.push_back("trace MAIL");
        return 0;
    }
    int32_t FireSSLServerAuthentication(HTMLMailerSSSLServerAuthenticationEventParams* e) override {
        certificateLength = e->lenCertEncoded;
        seen.push_back(std::string("certificate ") + e->CertSubject + "|" + e->CertIssuer + "|" + e->Status);
        if (acceptTo >= 0) e->Accept = acceptTo;
        return 0;
    }
    // Goes through dispatchEvent, the same entry the component uses, so the parameter unpacking
    // and the write-back of Accept are both exercised.
    int32_t raise(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
        return dispatchEvent(id, count, params, lengths);
    }
};

TEST(HTMLMailerSWrapper, EventsOfASendArriveAsRecords) {
    velmora_test::ScopedHome home;
    // The module is set up before any wrapper exists; the inner block ends the peer and the mailer
    // before StaticDestroy runs.
    _QuillnetSSL_HTMLMailerS_StaticInit(nullptr);
    {
        velmora_test::SmtpPeer peer;
        RecordingMailer m;
        ASSERT_NE(m.object(), nullptr);
        ASSERT_EQ(m.setText(HTMLMailerS::kMailServer, "127.0.0.1"), 0);
        ASSERT_EQ(m.setInt(HTMLMailerS::kMailPort, peer.port()), 0);
        ASSERT_EQ(m.setInt(HTMLMailerS::kSSLStartMode, 3), 0);  // clear text
        ASSERT_EQ(m.setText(HTMLMailerS::kFrom, "a@ab.test"), 0);
        ASSERT_EQ(m.setText(HTMLMailerS::kSendTo, "b@ab.test"), 0);
        ASSERT_EQ(m.setText(HTMLMailerS::kMessageText, "hello\r\n"), 0);
        const char* answer = nullptr;
        // A query with no value must still hand back a non-null answer.
        ASSERT_EQ(m.config("Hello", &answer), 0);
        ASSERT_NE(answer, nullptr);
        ASSERT_EQ(m.connect(), 0) << m.lastError();
        ASSERT_EQ(m.send(), 0) << m.lastError();
        EXPECT_EQ(m.disconnect(), 0);
        // Waiting for the peer to hold the message makes sure the send went through before the
        // records are compared.
        ASSERT_TRUE(peer.waitForMessages(1));
        // Transfer records nothing here, so the list holds only connect, the MAIL trace, start and
        // end (both Direction 0) and disconnect, in that order.
        EXPECT_EQ(m.seen,
                  (std::vector<std::string>{"status Remote host connection complete. 0", "trace MAIL",
                                            "start 0", "end 0", "status Remote host disconnected. 0"}));
        EXPECT_GT(m.lastBytes, 0);
        // A send to a server that is gone: its code, and the text beside it.
        peer.stop();
        // With the peer stopped, the second send must fail, and lastErrorCode must match the code
        // it returned.
        const int32_t rc = m.send();
        EXPECT_NE(rc, 0);
        EXPECT_EQ(m.lastErrorCode(), rc);
        EXPECT_STRNE(m.lastError(), "");
    }
    _QuillnetSSL_HTMLMailerS_StaticDestroy();
}

TEST(HTMLMailerSWrapper, CertificateEventCarriesItsLengthAndWritesAcceptBack) {
    RecordingMailer m;
    // The zero byte at index 2 means strlen would give 2, so the length of 4 can come only from
    // lengths[0].
    const char certificate[] = {'\x30', '\x82', '\0', '\x01'};
    for (const int32_t decision : {1, 0, -1}) {
        SCOPED_TRACE(decision);
        m.acceptTo = decision;
        m.seen.clear();
        // The order is encoded certificate, subject, issuer, status, and then the Accept word. The
        // Accept word starts at 7 so that a write-back shows up as a change.
        intptr_t params[5] = {intptr_t(certificate), intptr_t("CN=mail"), intptr_t("CN=root"), intptr_t("OK"),
                              7};
        int32_t lengths[5] = {4, 0, 0, 0, 0};
        EXPECT_EQ(m.raise(5, 5, params, lengths), 0);
        EXPECT_EQ(m.certificateLength, 4);
        EXPECT_EQ(m.seen, std::vector<std::string>{"certificate CN=mail|CN=root|OK"});
        // For a decision of 1 or 0 the handler's value lands in params[4]. For -1 the handler sets
        // nothing and the 7 remains.
        EXPECT_EQ(params[4], decision >= 0 ? decision : 7);  // left as the component passed it
    }
    // Ids the component does not have, and short parameter arrays, reach no operation.
    EXPECT_EQ(m.raise(9, 0, nullptr, nullptr), 0);
    m.seen.clear();
    intptr_t one[1] = {intptr_t("x")};
    // One parameter is fewer than the five that event 5 reads, and lengths is null.
    EXPECT_EQ(m.raise(5, 1, one, nullptr), 0);
    EXPECT_EQ(m.certificateLength, 0);
}

// Every wrapper reads a Config query's answer from the one parameter word the component answers in.
TEST(ComponentWrappers, ConfigAnswersAQueryInTheParameterWord) {
    velmora_test::ScopedHome home;
    _QuillnetSSL_HTMLMailerS_StaticInit(nullptr);
    _QuillnetSSL_IPDaemonS_StaticInit(nullptr);
    _QuillnetSSL_CertMgr_StaticInit(nullptr);
    _Quillnet_IPDaemon_StaticInit(nullptr);
    _Quillnet_IPInfo_StaticInit(nullptr);
    _Quillnet_MX_StaticInit(nullptr);
    using Config = std::function<int32_t(const char*, const char**)>;
    // The same four steps run for every wrapper: a set answers an empty text, the query then reads
    // back 65001, CharsetMode reads its default of 0, and an unknown key fails and leaves an empty
    // answer.
    auto check = [](const char* name, const Config& config) {
        SCOPED_TRACE(name);
        // The answer starts as a non-empty text, so the empty answers the check expects must
        // really have been written.
        const char* answer = "unset";
        EXPECT_EQ(config("CodePage=65001", &answer), 0);
        EXPECT_STREQ(answer, "");
        EXPECT_EQ(config("CodePage", &answer), 0);
        EXPECT_STREQ(answer, "65001");
        EXPECT_EQ(config("CharsetMode", &answer), 0);
        EXPECT_STREQ(answer, "0");
        EXPECT_NE(config("NoSuchSetting", &answer), 0);
        EXPECT_STREQ(answer, "");
    };
    {
        HTMLMailerS mailer;
        IPDaemonS daemonS;
        IPDaemon daemon;
        CertMgr certificates;
        IPInfo info;
        MX mx;
        // Wrapping each config in a std::function lets one check run against all six wrapper
        // types.
        check("HTMLMailerS", [&](const char* t, const char** a) { return mailer.config(t, a); });
        check("IPDaemonS", [&](const char* t, const char** a) { return daemonS.config(t, a); });
        check("IPDaemon", [&](const char* t, const char** a) { return daemon.config(t, a); });
        check("CertMgr", [&](const char* t, const char** a) { return certificates.config(t, a); });
        check("IPInfo", [&](const char* t, const char** a) { return info.config(t, a); });
        check("MX", [&](const char* t, const char** a) { return mx.config(t, a); });
        const char* answer = nullptr;
        // MaxHeaderLength is asked of the mailer only, since the other wrappers are not checked
        // for it.
        EXPECT_EQ(mailer.config("MaxHeaderLength", &answer), 0);
        EXPECT_STREQ(answer, "72");
    }
    // The modules are torn down in the reverse order of their StaticInit calls.
    _Quillnet_MX_StaticDestroy();
    _Quillnet_IPInfo_StaticDestroy();
    _Quillnet_IPDaemon_StaticDestroy();
    _QuillnetSSL_CertMgr_StaticDestroy();
    _QuillnetSSL_IPDaemonS_StaticDestroy();
    _QuillnetSSL_HTMLMailerS_StaticDestroy();
}

}  // namespace
}  // namespace dorvane::components::api
