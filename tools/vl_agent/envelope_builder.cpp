/*
 * Produces the test agent's envelopes one per call from a fixed description. One seeded random
 * source is shared by the event generator and the reflection filler, so the order of draws decides
 * every value. The builder carries its counters (sequence number, event time, image count) from
 * one call to the next, so envelope k depends on all calls before it.
 */
#include "tools/vl_agent/envelope_builder.h"

#include "tools/vl_agent/item_filler.h"

namespace dorvane::velmora::vlagent {

namespace gp = google::protobuf;

namespace {

// A stable address per host name from the documentation range, so reruns send the same bytes.
std::string documentationAddress(const std::string& hostname) {
    // Hashes the name byte by byte (xor, then multiply, wrapping at 32 bits); h % 254 lies in
    // 0..253, so the last part of the address is 1 to 254, never 0 or 255.
    uint32_t h = 2166136261u;
    for (unsigned char c : hostname) h = (h ^ c) * 16777619u;
    return "192.0.2." + std::to_string(1 + h % 254);
}

}  // namespace

// Initialisers run in member declaration order, so random_ is seeded before events_. Its first
// draw, from range(1000, 900000), sets the generator's first record number before any envelope
// content is drawn.
EnvelopeBuilder::EnvelopeBuilder(EnvelopeDescription description)
    : description_(std::move(description)),
      random_(description_.seed),
      events_(description_.hostname, int64_t(random_.range(1000, 900000))),
      sequenceNr_(description_.firstSequenceNr),
      unixTime_(description_.unixTime) {}

void EnvelopeBuilder::next(PBData& envelope) {
    envelope.Clear();
    envelope.set_hostname(description_.hostname);
    if (!description_.hostnameFqdn.empty()) envelope.set_hostnamefqdn(description_.hostnameFqdn);
    envelope.set_ipaddress(documentationAddress(description_.hostname));
    envelope.set_agentversion("9.4.1");
    envelope.set_group(description_.group);
    for (const auto& action : description_.actions) envelope.add_action(action);
    envelope.set_sequencenr(sequenceNr_++);
    envelope.set_producttype("agent");
    for (int i = 0; i < description_.eventsPerEnvelope; ++i) {
        // Each record takes the next second, and unixTime_ carries over into the next envelope.
        // One processed flag per record keeps both lists the same length.
        events_.make(*envelope.add_eventlog(), random_, unixTime_++);
        envelope.add_processed(false);
    }
    if (envelope.eventlog_size() > 0) {
        if (!description_.imageBytes.empty()) {
            PBEventLog& image = *envelope.mutable_eventlog(0);
            image.set_source("Velmora");
            // This overwrites the source, identifier and binary data of the already generated
            // first record and keeps its other fields. Identifiers cycle, so the 101st image
            // (imageCount_ 100) gets 12100 again.
            image.set_eventid(12100 + imageCount_++ % 100);
            image.set_binary(description_.imageBytes);
        }
        // With a single record, the image record and the overridden record are the same one.
        PBEventLog& last = *envelope.mutable_eventlog(envelope.eventlog_size() - 1);
        if (description_.overrideSubject) last.set_overridesubject(*description_.overrideSubject);
        if (description_.overrideBody) last.set_overridebody(*description_.overrideBody);
    }
    if (description_.allKinds) addEveryOtherKind(envelope, random_, unixTime_);
}

void addEveryOtherKind(PBData& envelope, AgentRandom& random, int64_t unixTime) {
    const gp::Descriptor* d = envelope.GetDescriptor();
    const gp::Reflection* r = envelope.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const gp::FieldDescriptor* f = d->field(i);
        if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE ||
            f->number() == PBData::kEventlogFieldNumber)
            continue;
        fillMessage(f->is_repeated() ? *r->AddMessage(&envelope, f) : *r->MutableMessage(&envelope, f),
                    random, unixTime);
    }
}

}  // namespace dorvane::velmora::vlagent
