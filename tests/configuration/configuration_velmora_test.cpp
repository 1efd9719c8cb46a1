// The product configuration's change protocol (counter, cycles, subscribers, acknowledgements) and the IP
// network lists, on the real registry store.
#include "configuration/configuration_velmora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/network_helpers.h"
#include "configuration/ip_network_lists.h"
#include "configuration_test_home.h"

using namespace dorvane;
using namespace dorvane::velmora::configuration;

namespace {

class ChangeProtocol : public velmora_test::ConfigurationTestHome {};

// The test expects any counter value that differs from the last one seen to count as a change, not
// only a rise. Here 7 is the baseline, 8 is a change, 0 and 1 are changes though below 8, and each
// value is reported only once.
TEST_F(ChangeProtocol, AnyNewCounterValueIsAChangeALowerOneToo) {
    // The counter is written before the constructor runs, so 7 becomes the baseline read at
    // construction and the first hasChanged reports false.
    setDword("Notify", "trigger", 7);
    ConfigurationVelmora configuration(productKey());
    EXPECT_EQ(configuration.readChangeCounter(), 7);
    EXPECT_FALSE(configuration.hasChanged());

    setDword("Notify", "trigger", 8);
    EXPECT_TRUE(configuration.hasChanged());
    EXPECT_FALSE(configuration.isChangeReady());
    EXPECT_FALSE(configuration.hasChanged()) << "8 again is no new change";

    // A settings file imported while the collector runs may set the counter back to 0; the next value the
    // operator sets (even one below the old height) must reload.
    setDword("Notify", "trigger", 0);
    EXPECT_TRUE(configuration.hasChanged()) << "set lower";
    EXPECT_FALSE(configuration.hasChanged());
    setDword("Notify", "trigger", 1);
    EXPECT_TRUE(configuration.hasChanged()) << "1 after 8 and 0";
    setDword("Notify", "trigger", 2);
    EXPECT_TRUE(configuration.hasChanged()) << "raising works as before";
}

// A missing value and a REG_SZ value both read 0, and the DWORD is taken as signed. So 0xFFFFFFFF
// reads -1 and counts as a change from 0, and going back to text gives 0 again, which differs from
// -1.
TEST_F(ChangeProtocol, MissingOrMistypedCounterReadsZero) {
    ConfigurationVelmora configuration(productKey());
    EXPECT_EQ(configuration.readChangeCounter(), 0);
    setText("Notify", "trigger", "5");
    EXPECT_EQ(configuration.readChangeCounter(), 0);
    // A missing counter at construction and a text counter now both read 0, so nothing has
    // changed.
    EXPECT_FALSE(configuration.hasChanged());
    setDword("Notify", "trigger", 0xFFFFFFFF);
    EXPECT_EQ(configuration.readChangeCounter(), -1) << "read as a signed number";
    EXPECT_TRUE(configuration.hasChanged());
    setText("Notify", "trigger", "5");
    EXPECT_TRUE(configuration.hasChanged()) << "a mistyped counter reads 0, which differs from -1";
}

// Registering the same id twice keeps two occurrences, so two ids give three entries. The cycle
// expects 3 by occurrence, but acknowledgement goes by id, so acknowledging a and b completes it.
TEST_F(ChangeProtocol, CycleExpectsTheSubscribersRegisteredWhenItOpens) {
    ConfigurationVelmora configuration(productKey());
    const auto a = newRandomUuid();
    const auto b = configuration.registerNewSubscriber();
    configuration.registerSubscriber(a);
    configuration.registerSubscriber(a);
    EXPECT_EQ(configuration.subscribers().size(), 3u);

    setDword("Notify", "trigger", 1);
    ASSERT_TRUE(configuration.hasChanged());
    // This is a reference to the configuration's own tracker, so the same tracker is checked in
    // both cycles below.
    ConfigurationChangeTracker& tracker = configuration.changeTracker();
    EXPECT_EQ(tracker.expectedCount(), 3u);
    EXPECT_FALSE(tracker.allAcknowledged());

    configuration.acknowledgeChange(a);  // one acknowledgement covers both occurrences
    EXPECT_TRUE(configuration.isAcknowledged(a));
    EXPECT_FALSE(configuration.isAcknowledged(b));
    EXPECT_FALSE(tracker.allAcknowledged());
    configuration.acknowledgeChange(b);
    EXPECT_TRUE(tracker.allAcknowledged());

    // Only one of a's two occurrences goes, so a stays registered and the next cycle expects two
    // entries.
    configuration.unregisterSubscriber(a);
    EXPECT_EQ(configuration.subscribers().size(), 2u) << "one occurrence removed";
    configuration.unregisterSubscriber(newRandomUuid());  // unknown: nothing happens
    EXPECT_EQ(configuration.subscribers().size(), 2u);

    // The second cycle takes the subscriber list as it is now and starts with earlier
    // acknowledgements cleared.
    setDword("Notify", "trigger", 2);
    ASSERT_TRUE(configuration.hasChanged());
    EXPECT_FALSE(configuration.isAcknowledged(a)) << "a new cycle starts with no acknowledgements";
    EXPECT_EQ(tracker.expectedCount(), 2u);
}

// With no cycle begun nothing is expected, so an acknowledgement reports no completion and
// allAcknowledged is true.
TEST(ConfigurationChangeTracker, CompletionIsAnsweredOncePerCycle) {
    ConfigurationChangeTracker tracker;
    const auto a = newRandomUuid();
    EXPECT_FALSE(tracker.acknowledgeAndCheckComplete(a)) << "no cycle: nothing expected, nothing to report";
    EXPECT_TRUE(tracker.allAcknowledged());

    // Each round has eight threads that each acknowledge their own id twice. Of those sixteen
    // calls exactly one, the one that completes the set, returns true.
    for (int round = 0; round < 20; ++round) {
        std::vector<boost::uuids::uuid> ids(8);
        for (auto& id : ids) id = newRandomUuid();
        // beginCycle replaces the previous round's completed cycle with eight fresh ids.
        tracker.beginCycle(ids);
        std::atomic<int> completions{0};
        std::vector<std::thread> threads;
        for (const auto& id : ids) {
            // completions is atomic and captured by reference because all eight threads increment
            // it at once.
            threads.emplace_back([&, id] {
                if (tracker.acknowledgeAndCheckComplete(id)) ++completions;
                if (tracker.acknowledgeAndCheckComplete(id)) ++completions;  // a repeat never reports again
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(completions.load(), 1);
        EXPECT_TRUE(tracker.allAcknowledged());
    }
}

class IpNetworks : public velmora_test::ConfigurationTestHome {};

TEST_F(IpNetworks, ListsAreReadInEnumerationOrder) {
    importReg(
        "[" + velmora_test::kProductKey +
        "\\collector\\ipnetworks]\n"
        "\"a\"=\"10.0.0.0/8\"\n\"b\"=\"192.168.1.5\"\n\"c\"=\"172.16.0.0/x\"\n\"d\"=\" 10.1.0.0/16/4\"\n"
        "[" +
        velmora_test::kProductKey +
        "\\collector\\ipnetworks_blocked]\n"
        "\"x\"=\"10.9.9.9/32\"\n\"y\"=dword:00000001\n\"z\"=\"10.8.8.8\"\n");
    auto collector = productKey()->openSubKey("collector");
    const IpNetworkLists lists = readIpNetworkLists(*collector);
    // allow_all_ip_networks is true while the value is absent and false once it is set to 0.
    EXPECT_TRUE(lists.allowAllIpNetworks) << "missing allow_all_ip_networks allows all";
    const std::vector<IpNetwork> expected = {
        {"10.0.0.0", 8}, {"192.168.1.5", 32}, {"172.16.0.0", 0}, {" 10.1.0.0", 16}};
    EXPECT_EQ(lists.ipNetworks, expected);
    EXPECT_EQ(lists.ipNetworksBlocked, (std::vector<IpNetwork>{{"10.9.9.9", 32}}))
        << "a value of another type ends the list";

    setDword("collector", "allow_all_ip_networks", 0);
    EXPECT_FALSE(readIpNetworkLists(*collector).allowAllIpNetworks);
    // A subkey that does not exist gives an empty list rather than an exception.
    EXPECT_TRUE(readIpNetworkList(*collector, "missing").empty());
}

}  // namespace
