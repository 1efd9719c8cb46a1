// The collector's delivery road inside the test process: the actions read from the registry store (configured
// with ".reg" fixtures through velmora-reg's import), the action manager with one thread per action, the
// raw-packet queue and its decoding threads. Frames go in with addRawPacket, as a listener puts them; what
// comes out is whatever the actions deliver (files, syslog lines). Each test has its own VELMORA_HOME.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "collector/actions/actions_manager.h"
#include "collector/ingest/queue_buffer.h"
#include "collector/ingest/queue_manager.h"
#include "common/registry_key.h"
#include "configuration/actions/actions.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "platform/win32/eventlog.h"
#include "tests/support/files.h"
#include "tests/support/home_test.h"
#include "tools/velmora-reg/reg_tool.h"

namespace e2e_test {

using velmora_test::readFile;

inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A private VELMORA_HOME with the product key, its collector temporary folder and an output folder.
class CollectorHome : public velmora_test::HomeTest {
  protected:
    void SetUp() override {
        tempDirectory_ = home_ + "/temp/collector";
        outDirectory_ = home_ + "/out";
        std::filesystem::create_directories(tempDirectory_);
        std::filesystem::create_directories(outDirectory_);
        importText(
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\n");
    }

    // Imports the fixture `name` from tests/e2e/fixtures with every "@KEY@" replaced by its value.
    void importFixture(const std::string& name, const std::map<std::string, std::string>& values) {
        std::string text = readFile(std::string(VELMORA_E2E_DIR) + "/fixtures/" + name);
        ASSERT_FALSE(text.empty()) << name;
        for (const auto& [key, value] : values) {
            const std::string marker = "@" + key + "@";
            for (size_t at; (at = text.find(marker)) != std::string::npos;)
                text.replace(at, marker.size(), value);
        }
        importText(text);
    }
    void importText(const std::string& text) {
        const std::string file = home_ + "/fixture.reg";
        std::ofstream(file, std::ios::binary) << text;
        std::istringstream in;
        std::ostringstream out, err;
        ASSERT_EQ(dorvane::velmora::regtool::runRegTool({"import", file}, in, out, err, false), 0)
            << err.str();
    }

    std::string tempDirectory_;
    std::string outDirectory_;
};

// A DWORD of a ".reg" file: eight hexadecimal digits.
inline std::string dword(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

class InProcessCollector {
  public:
    InProcessCollector(const std::string& tempDirectory, bool backupSwitch) {
        manager_ = std::make_unique<dorvane::velmora::collector::ActionsManager>(log_, backupSwitch);
        reload(tempDirectory);
        // As many decoding lanes as the service has.
        queue_ = std::make_unique<dorvane::velmora::collector::QueueBuffer>(
            log_, manager_.get(), dorvane::velmora::collector::QueueBuffer::defaultLaneCount());
        decoder_ = std::make_unique<dorvane::velmora::collector::QueueManager>(log_, *queue_);
        decoder_->startConsumers();
    }
    // Stops as the service does: waits until the decoding thread has taken every chunk sent (at most a
    // minute: a loaded machine can leave a backlog of large envelopes), stops it, then the actions (each
    // hands what is still queued to its backup file when it has one), then the queue. The service keeps
    // chunks it could not decode in a file it reads back at the next start; this harness does not, so
    // without the wait a stop right after a send lost envelopes on a busy machine.
    ~InProcessCollector() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (queue_->rawPacketCount() != 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        decoder_->stop();
        decoder_.reset();
        manager_.reset();
        queue_.reset();
    }

    // Frames `envelope` as an agent does and puts the bytes on the raw-packet queue.
    void send(const dorvane::velmora::PBData& envelope) {
        const std::string bytes = envelope.SerializeAsString();
        dorvane::velmora::PacketEncoderDecoderV1 codec;
        ASSERT_TRUE(codec.encode(std::vector<uint8_t>(bytes.begin(), bytes.end()), 0));
        queue_->addRawPacket(codec.packet_.data(), static_cast<int32_t>(codec.packet_.size()),
                             "127.0.0.1:50000");
    }

    dorvane::velmora::collector::ActionsManager& manager() { return *manager_; }

    // Reads the actions from the registry again (with `tempDirectory` as the temporary folder) and hands
    // them to the manager, as the main loop does after a change.
    void reload(const std::string& tempDirectory) {
        dorvane::velmora::configuration::Actions actions(
            dorvane::RegistryKey::localMachine().openSubKey("Software\\dorvanesoft\\velmora"));
        actions.read(QString::fromStdString(tempDirectory), dorvane::velmora::configuration::Variables());
        manager_->updateActions(actions.getActions());
    }

  private:
    dorvane::logging::LoggingFile log_;
    std::unique_ptr<dorvane::velmora::collector::ActionsManager> manager_;
    std::unique_ptr<dorvane::velmora::collector::QueueBuffer> queue_;
    std::unique_ptr<dorvane::velmora::collector::QueueManager> decoder_;
};

}  // namespace e2e_test
