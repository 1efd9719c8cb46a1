// A private VELMORA_HOME for the service core's in-process tests: its registry (through the configuration
// tests' home), an open debug log writing to files only, and the event log read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging_file.h"
#include "platform/win32/eventlog.h"
#include "tests/configuration/configuration_test_home.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "tests/win32/event_log_reader.h"

namespace service_test {

using namespace dorvane;

using velmora_test::waitUntil;

using velmora_test::readFile;

// A private VELMORA_HOME with an open debug log (file only) and the event log read back.
class ServiceCoreHome : public velmora_test::ConfigurationTestHome {
  protected:
    void SetUp() override {
        ConfigurationTestHome::SetUp();
        win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
        logging::loggingMode.fileLogging = true;
        logging::loggingMode.consoleOutput = false;
        ASSERT_TRUE(log_.openDebugLog(QString()));
    }
    void TearDown() override {
        log_.close();
        win32::testing::setSyslogSink({});
        ConfigurationTestHome::TearDown();
    }
    std::string logText() {
        log_.drainQueue();
        return readFile(log_.currentPath());
    }
    std::vector<eventlog_test::Entry> events(uint32_t id) const {
        std::vector<eventlog_test::Entry> out;
        if (!std::filesystem::exists(win32::eventLogFilePath())) return out;
        for (const auto& e : eventlog_test::readEventLog(win32::eventLogFilePath()))
            if (e.id == id) out.push_back(e);
        return out;
    }

    logging::LoggingFile log_;
};

}  // namespace service_test
