#pragma once
// A collector process with the e-mail action of tests/e2e/fixtures/email.reg: the packaged defaults, the
// clear-text listener on a free port (the TLS listener off) and the action towards a test's mail server.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "tests/e2e/collector_process.h"

namespace velmora_e2e {

class EmailActionProcess : public CollectorProcess {
  protected:
    // The action mails to `smtpPort` in `style` (0: all records of a pass in one mail, in plain text),
    // to `recipients`; `extra` is added to its values as .reg lines.
    void configure(int smtpPort, int style = 0, const std::string& extra = "",
                   const std::string& recipients = "ann@example.test") {
        std::filesystem::create_directories(home());
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg"}), 0)
            << readFile(dir_.file("reg.err"));
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        importReg(std::string("[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n") +
                  "\"plain_enable\"=dword:00000001\n\"plain_port\"=dword:" + hex(port_) +
                  "\n\"secure_enable\"=dword:00000000\n\n");
        std::string text = readFile(std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/fixtures/email.reg");
        const std::pair<std::string, std::string> values[] = {
            {"@PORT@", hex(smtpPort)},    {"@LIMIT@", hex(0)}, {"@STYLE@", hex(style)},
            {"@RECIPIENTS@", recipients}, {"@EXTRA@", extra},  {"@OUT@", home() + "/out"}};
        for (const auto& [key, value] : values)
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
        const std::string file = dir_.file("email.reg");
        std::ofstream(file, std::ios::binary) << text;
        ASSERT_EQ(reg({"import", file}), 0) << readFile(dir_.file("reg.err")) << text;
    }
    // Points the action at another server (the collector takes it at its next start or trigger).
    void setSmtpPort(int smtpPort) {
        ASSERT_EQ(reg({"add", "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\Mail", "/v", "SmtpPort", "/t",
                       "REG_DWORD", "/d", std::to_string(smtpPort), "/f"}),
                  0);
    }
    // A .reg file's dword text.
    static std::string hex(int value) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", value);
        return text;
    }
};

}  // namespace velmora_e2e
