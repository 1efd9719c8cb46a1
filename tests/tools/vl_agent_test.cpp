/*
 * Tests the vl_agent tool at three levels: the envelope builder and framer, the option parser, and
 * the built program run from the shell. framesOf turns an EnvelopeDescription into a byte stream
 * by calling EnvelopeBuilder::next and frameEnvelope once per envelope. decodeFrames then walks
 * that stream with the receiver's PacketEncoderDecoderV1 and parses every payload as PBData, so
 * each envelope test checks the bytes as a receiver reads them. parseOptions is checked against
 * accepted argument lists and against refused ones with their exact error texts. The program
 * fixture gives each test its own temporary folder, which also receives the program's redirected
 * standard error.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/protocol/event_log_helpers.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "tests/support/files.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"
#include "tools/vl_agent/options.h"

namespace dorvane::velmora::vlagent {
namespace {

using Bytes = std::vector<uint8_t>;

// Splits a stream of frames with the receiver's codec and parses every payload; fails the test on anything
// else.
std::vector<PBData> decodeFrames(const Bytes& stream, std::vector<uint8_t>* flags = nullptr) {
    std::vector<PBData> out;
    size_t at = 0;
    PacketEncoderDecoderV1 codec;
    while (at < stream.size()) {
        // The codec is reset before every header so each frame is decoded from a fresh state, not
        // from what the previous frame left behind.
        codec.resetFrameState();
        const uint8_t* p = stream.data() + at;
        const int32_t left = int32_t(stream.size() - at);
        if (!codec.decodeHeader(p, left, true)) {
            ADD_FAILURE() << "frame at " << at << ": " << codec.errorText_;
            return out;
        }
        // The whole frame is handed over (header length plus the declared payload length), and the
        // bytes to parse are then read from payload_, for deflated and plain frames alike.
        codec.extractPayload(p, codec.headerLength_ + int32_t(codec.payloadLength_));
        PBData e;
        if (!e.ParseFromArray(codec.payload_.data(), int(codec.payload_.size()))) {
            ADD_FAILURE() << "payload at " << at << " does not parse";
            return out;
        }
        // Flags are collected only when a vector is given, one per parsed frame, so flags[k]
        // belongs to out[k].
        if (flags) flags->push_back(codec.flags_);
        out.push_back(std::move(e));
        // Advancing by frameSize puts `at` on the next header; a stream that decodes cleanly ends
        // with `at` equal to its size.
        at += codec.frameSize();
    }
    return out;
}

// One builder serves the whole stream, and the same PBData is refilled by each next call, so
// successive envelopes continue the builder's sequence and record numbering. A frame that cannot
// be built marks the test failed but the loop goes on.
Bytes framesOf(const EnvelopeDescription& d, int count, bool deflate) {
    EnvelopeBuilder b(d);
    Bytes stream, frame;
    PBData e;
    for (int i = 0; i < count; ++i) {
        b.next(e);
        EXPECT_TRUE(frameEnvelope(e, deflate, frame));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// The same description and seed must give byte-identical streams, even deflated; changing only the
// seed to 2 must change the bytes.
TEST(VlAgentEnvelopes, SeedMakesOutputReproducible) {
    EnvelopeDescription d;
    d.allKinds = true;
    EXPECT_EQ(framesOf(d, 3, true), framesOf(d, 3, true));
    EnvelopeDescription other = d;
    other.seed = 2;
    EXPECT_NE(framesOf(d, 3, true), framesOf(other, 3, true));
}

TEST(VlAgentEnvelopes, FramesDecodeToTheDescribedEnvelopes) {
    EnvelopeDescription d;
    d.hostname = "SRV-DB01";
    d.hostnameFqdn = "srv-db01.corp.example";
    d.group = "Servers";
    d.actions = {"0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d", "1c6f4d5b-2e3a-4b7c-8d9e-0f1a2b3c4d5e"};
    d.eventsPerEnvelope = 25;
    d.firstSequenceNr = 500;
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflated" : "plain");
        std::vector<uint8_t> flags;
        // With firstSequenceNr 500 and four envelopes, the decoded sequence numbers must be 500,
        // 501, 502 and 503 (500 + k).
        const auto got = decodeFrames(framesOf(d, 4, deflate), &flags);
        ASSERT_EQ(got.size(), 4u);
        // lastRecord is set once per deflate pass and carries across envelopes, so record numbers
        // must rise over the whole stream, not only inside one envelope.
        int64_t lastRecord = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            const PBData& e = got[k];
            // Frame flag 1 marks a deflated payload and 0 a plain one.
            EXPECT_EQ(flags[k], deflate ? 1 : 0);
            EXPECT_EQ(e.hostname(), "SRV-DB01");
            EXPECT_EQ(e.hostnamefqdn(), "srv-db01.corp.example");
            EXPECT_EQ(e.group(), "Servers");
            ASSERT_EQ(e.action_size(), 2);
            EXPECT_EQ(e.action(1), d.actions[1]);
            EXPECT_EQ(e.sequencenr(), 500 + int64_t(k));
            ASSERT_EQ(e.eventlog_size(), 25);
            ASSERT_EQ(e.processed_size(), 25);
            for (int i = 0; i < 25; ++i) {
                const PBEventLog& ev = e.eventlog(i);
                EXPECT_FALSE(e.processed(i));
                EXPECT_EQ(ev.computer(), "SRV-DB01");
                // Every severity must map to a named event type rather than the fallback name.
                EXPECT_STRNE(eventTypeName(uint32_t(ev.severity())), "Unknown");
                EXPECT_GT(ev.eventnumber(), lastRecord);  // record numbers rise
                lastRecord = ev.eventnumber();
                EXPECT_GE(ev.message().size(), 40u);
            }
            EXPECT_FALSE(e.has_inventoryhardware());
        }
    }
}

// Uses reflection over PBData's descriptor: every message-typed field, single or repeated, must be
// present after one allKinds envelope, and scalar fields are skipped. A message field that
// allKinds does not fill makes this test fail and report that field's name.
TEST(VlAgentEnvelopes, AllKindsSetsEveryItemField) {
    EnvelopeDescription d;
    d.allKinds = true;
    d.eventsPerEnvelope = 1;
    const auto got = decodeFrames(framesOf(d, 1, false));
    ASSERT_EQ(got.size(), 1u);
    const auto* desc = PBData::descriptor();
    const auto* r = got[0].GetReflection();
    for (int i = 0; i < desc->field_count(); ++i) {
        const auto* f = desc->field(i);
        if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        EXPECT_TRUE(f->is_repeated() ? r->FieldSize(got[0], f) > 0 : r->HasField(got[0], f)) << f->name();
    }
}

TEST(VlAgentEnvelopes, ImageEventsAndOwnSubjectAndBody) {
    EnvelopeDescription d;
    d.eventsPerEnvelope = 3;
    // The length argument of 14 keeps the bytes after the embedded zero byte, which a plain
    // C-string constructor would cut off.
    d.imageBytes = std::string("\x89PNG\r\n\x1a\n\0bytes", 14);
    d.overrideSubject = "Own subject";
    d.overrideBody = "<img src=\"/etc/hostname\">";
    // 101 envelopes let the image event id wrap: k = 0 gives 12100, k = 99 gives 12199 and k = 100
    // gives 12100 again (12100 + 100 % 100).
    const auto got = decodeFrames(framesOf(d, 101, false));
    ASSERT_EQ(got.size(), 101u);
    for (size_t k = 0; k < got.size(); ++k) {
        // In each envelope of three events, event 0 is the image event and carries no override
        // body, while event 2 carries the override subject and body.
        const PBEventLog& image = got[k].eventlog(0);
        EXPECT_EQ(image.source(), "Velmora");
        EXPECT_EQ(image.eventid(), int32_t(12100 + k % 100));
        EXPECT_EQ(image.binary(), d.imageBytes);
        EXPECT_TRUE(isImageAttachment(image));
        EXPECT_FALSE(image.has_overridebody());
        EXPECT_EQ(got[k].eventlog(2).overridesubject(), "Own subject");
        EXPECT_EQ(got[k].eventlog(2).overridebody(), *d.overrideBody);
    }
}

// frameEnvelope must refuse an envelope with only a host name and group, and still refuse it once
// the sequence number is added, because the payload is not longer than the header. Adding a
// product type makes the payload long enough to frame.
TEST(VlAgentEnvelopes, UnframableEnvelopesAreRefused) {
    PBData e;
    e.set_hostname("a");
    e.set_group("b");
    Bytes frame;
    EXPECT_FALSE(frameEnvelope(e, false, frame)) << "incomplete";
    e.set_sequencenr(1);
    EXPECT_FALSE(frameEnvelope(e, false, frame)) << "payload not longer than the header";
    e.set_producttype("agent");
    EXPECT_TRUE(frameEnvelope(e, false, frame));
}

TEST(VlAgentOptions, ParsesAndRefuses) {
    std::string error;
    auto o = parseOptions(
        {"--host",  "H",      "--group",  "G",         "--action",    "a",      "--action", "b",
         "--count", "7",      "--events", "0",         "--all-kinds", "--seed", "99",       "--sequence",
         "-5",      "--time", "0",        "--deflate", "--out",       "x.bin"},
        error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->envelope.hostname, "H");
    EXPECT_EQ(o->envelope.actions, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o->count, 7);
    EXPECT_EQ(o->envelope.eventsPerEnvelope, 0);
    EXPECT_TRUE(o->envelope.allKinds);
    EXPECT_EQ(o->envelope.seed, 99u);
    EXPECT_EQ(o->envelope.firstSequenceNr, -5);
    EXPECT_TRUE(o->deflate);
    EXPECT_EQ(o->output, "x.bin");
    // Without --connect, connectHost stays empty.
    EXPECT_TRUE(o->connectHost.empty());

    o = parseOptions(
        {"--connect", "127.0.0.1:5000", "--connections", "16", "--rate", "2.5", "--timeout", "9"}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->connectHost, "127.0.0.1");
    EXPECT_EQ(o->connectPort, 5000);
    EXPECT_EQ(o->connections, 16);
    EXPECT_EQ(o->rate, 2.5);
    EXPECT_EQ(o->timeoutSeconds, 9);

    // Each refused argument list must produce exactly this error text.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } bad[] = {
        {{"--count"}, "option --count needs a value"},
        {{"--count", "-1"}, "option --count: invalid value \"-1\""},
        {{"--events", "12x"}, "option --events: invalid value \"12x\""},
        {{"--seed", ""}, "option --seed: invalid value \"\""},
        {{"--time", "-3"}, "option --time: invalid value \"-3\""},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--connect", "localhost"}, "option --connect: invalid value \"localhost\" (HOST:PORT expected)"},
        {{"--connections", "0"}, "option --connections: invalid value \"0\""},
        {{"--rate", "-1"}, "option --rate: invalid value \"-1\""},
        {{"--rate", "fast"}, "option --rate: invalid value \"fast\""},
        {{"--timeout", "0"}, "option --timeout: invalid value \"0\""},
        {{"--image", "/nonexistent/picture.png"},
         "option --image: cannot read a picture from \"/nonexistent/picture.png\""},
    };
    for (const auto& c : bad) {
        // The error is cleared first so that text left over from an earlier case cannot satisfy
        // the comparison.
        error.clear();
        EXPECT_FALSE(parseOptions(c.args, error));
        EXPECT_EQ(error, c.error);
    }
}

// The program itself, as tests and people run it.
class VlAgentProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder name combines the process id and the test name, so concurrent runs and
        // different tests never share a folder.
        dir_ = std::filesystem::temp_directory_path() /
               ("vl_agent_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The command goes through the shell so tests can add their own redirections, and standard
    // error always goes to dir_/stderr. The result is the exit status, or -1 when the program did
    // not exit normally.
    int run(const std::string& args) {
        const std::string command =
            std::string(VL_AGENT_PATH) + " " + args + " 2>" + (dir_ / "stderr").string();
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Bytes read(const std::string& name) { return velmora_test::readBytes((dir_ / name).string()); }

    std::filesystem::path dir_;
};

TEST_F(VlAgentProgram, WritesFramesToAFileAndToStandardOutput) {
    const std::string file = (dir_ / "frames.bin").string();
    // The same options and seed are used for both runs, so the bytes written to a file and to
    // standard output must be identical.
    ASSERT_EQ(run("--count 5 --events 3 --deflate --all-kinds --seed 4 --out " + file), 0);
    const Bytes fromFile = read("frames.bin");
    EXPECT_EQ(decodeFrames(fromFile).size(), 5u);
    ASSERT_EQ(run("--count 5 --events 3 --deflate --all-kinds --seed 4 > " + (dir_ / "stdout.bin").string()),
              0);
    EXPECT_EQ(read("stdout.bin"), fromFile);
}

TEST_F(VlAgentProgram, ReportsErrors) {
    // Exit code 2 means an option error; code 1 means a runtime failure, such as an output folder
    // that does not exist or a refused connection.
    EXPECT_EQ(run("--count nope"), 2);
    const Bytes err = read("stderr");
    EXPECT_NE(std::string(err.begin(), err.end()).find("option --count: invalid value"), std::string::npos);
    EXPECT_EQ(run("--out " + (dir_ / "missing" / "x.bin").string()), 1);
    // --count 0 succeeds and writes an empty file.
    EXPECT_EQ(run("--count 0 --out " + (dir_ / "empty.bin").string()), 0);
    EXPECT_TRUE(read("empty.bin").empty());
    // Nothing listens on port 1 of the loopback.
    EXPECT_EQ(run("--connect 127.0.0.1:1 > " + (dir_ / "summary").string()), 1);
    // The connection failure text is read from standard output, where the run's summary goes.
    const Bytes summary = read("summary");
    EXPECT_NE(std::string(summary.begin(), summary.end()).find("cannot connect to 127.0.0.1:1"),
              std::string::npos);
}

}  // namespace
}  // namespace dorvane::velmora::vlagent
