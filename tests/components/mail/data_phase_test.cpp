// The data-phase encoding: one line end (CR LF) and leading dots doubled, the same whether the bytes come in
// one piece or in blocks split anywhere; and the body text kept ready in that form.

#include "components/mail/data_phase.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "components/mail/mail_message.h"

using namespace dorvane::components;

namespace {

std::string encodeWhole(const std::string& in) {
    DataPhaseEncoder encoder;
    StringBuffer out;
    EXPECT_EQ(encoder.encode(in.data(), int32_t(in.size()), out), 0);
    return std::string(out.data(), size_t(out.length()));
}

}  // namespace

TEST(DataPhase, LineEndsAndLeadingDots) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {".", ".."},
        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
        {"a\n.b\n", "a\r\n..b\r\n"},
        {"a\r.b\r", "a\r\n..b\r\n"},
        {"a\n\rb", "a\r\n\r\nb"},  // LF then CR: two bare line ends
        {"a\r\r\nb", "a\r\n\r\nb"},
        {"..x", "...x"},
        {"a.b\r\n x.", "a.b\r\n x."},
        {"\n.", "\r\n.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encodeWhole(c.in), c.out);
    }
}

TEST(DataPhase, BlocksSplitAnywhereEncodeAsOnePiece) {
    std::mt19937 random(55);
    const char alphabet[] = {'.', '.', '\r', '\n', 'a', ' '};
    std::uniform_int_distribution<int> pick(0, 5);
    for (int round = 0; round < 200; ++round) {
        std::string in(size_t(1 + round % 97), ' ');
        for (auto& c : in) c = alphabet[pick(random)];
        const std::string whole = encodeWhole(in);
        DataPhaseEncoder encoder;
        StringBuffer out;
        size_t offset = 0;
        std::uniform_int_distribution<size_t> piece(0, 7);
        while (offset < in.size()) {
            const size_t n = std::min(piece(random), in.size() - offset);
            ASSERT_EQ(encoder.encode(in.data() + offset, int32_t(n), out), 0);
            offset += n;
        }
        ASSERT_EQ(std::string(out.data(), size_t(out.length())), whole) << round;
        // The result has no bare CR or LF, and no line starts with a single dot followed by CR LF.
        for (size_t i = 0; i < whole.size(); ++i) {
            if (whole[i] == '\r') {
                ASSERT_TRUE(i + 1 < whole.size() && whole[i + 1] == '\n');
            }
            if (whole[i] == '\n') {
                ASSERT_TRUE(i > 0 && whole[i - 1] == '\r');
            }
        }
        ASSERT_EQ(("\r\n" + whole + "\r\n").find("\r\n.\r\n"), std::string::npos);
    }
}

TEST(DataPhase, BodyTextIsHeldReadyToSend) {
    MailMessage m;
    ASSERT_EQ(m.setBodyText(".\nline\r.x", 9), 0);
    EXPECT_EQ(std::string(m.bodyText.data(), size_t(m.bodyText.length())), "..\r\nline\r\n..x");
    ASSERT_EQ(m.setBodyText(nullptr, 0), 0);
    EXPECT_TRUE(m.bodyText.isEmpty());
}
