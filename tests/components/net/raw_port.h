#pragma once
// A UDP port of the plain edition's module for the raw-frame tests, with its configuration keys and bound
// port at hand.
#include <gtest/gtest.h>

#include <string>

#include "components/net/udp_port.h"
#include "components/runtime/config_request.h"
#include "components/runtime/module.h"

namespace dorvane::components::test {

class RawPort : public UdpPort {
  public:
    RawPort() {
        setModule(&components::module(ComponentKind::IPDaemon));
        EXPECT_EQ(initialise(), 1);
    }
    int32_t config(const std::string& text) {
        ConfigRequest request;
        EXPECT_EQ(request.parse(text.c_str(), false), 0);
        const char* answer = "";
        return configure(request, &answer);
    }
    int32_t boundPort() { return localPort(); }
};

}  // namespace dorvane::components::test
