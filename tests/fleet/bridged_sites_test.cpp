// A site that outgrew one broker: its benches publish to a mosquitto of
// the site's own, which bridges their topics to a central mosquitto where
// the collector runs. The bridge's link (a relay of the test's) drops for ten
// seconds while the ports stream. With persistence and an unlimited queue
// the site's broker stores and forwards every message; with a queue too
// small for the outage it drops some, and the collector's resend requests
// travel the bridge the other way to the bench, whose answers fill the gaps.
#include <gtest/gtest.h>

#include <algorithm>

#include "collected_log.h"
#include "fleet_programs.h"
#include "tcp_relay.h"
#include "test_broker.h"

namespace tarnwell {
namespace {

using namespace test;

const std::string kPrefix = "lab";

// The bridge as the manual's recipe writes it: the data, gone and status
// topics out to the centre, the collector's resend requests in to the site,
// MQTT 5 so the user properties cross, and a session either side keeps.
std::string Bridge(int centralPort) {
    return "connection central\naddress 127.0.0.1:" + std::to_string(centralPort) +
           "\nbridge_protocol_version mqttv50\nclientid site-a\ncleansession false\n"
           "restart_timeout 1 2\nnotifications false\n"
           "topic " +
           kPrefix +
           "/+/status out 1\n"
           "topic " +
           kPrefix +
           "/+/+/status out 1\n"
           "topic " +
           kPrefix +
           "/+/+/data out 1\n"
           "topic " +
           kPrefix +
           "/+/+/gone out 1\n"
           "topic " +
           kPrefix + "/+/+/resend in 1\n";
}

struct Case {
    const char* name;
    // More lines for the site broker, before its bridge.
    const char* site;
    bool lossy;  // the site's queue cannot hold the outage
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

struct BridgedSites : ::testing::TestWithParam<Case> {};

TEST_P(BridgedSites, CentralLogsAreWholeAfterTheBridgeWasDown) {
    const Case& c = GetParam();
    TempDir dir;
    TestBroker central(dir, {}, {}, "central");
    TcpRelay link(central.Port());
    TestBroker site(dir, {}, std::string(c.site) + Bridge(link.Port()), "site");
    const std::string into = dir.File("fleet");
    // Asks again soon for what a resend lost on the way.
    auto collector = StartCollector(dir.Path() / "collector", central.Port(), kPrefix, into,
                                    "resend_wait = 5\n");
    ASSERT_TRUE(WaitFor([&] { return Says(*collector, "collecting " + kPrefix); }, seconds(30)))
        << collector->Err();
    // The bridge has subscribed for the requests at the centre.
    ASSERT_TRUE(WaitFor([&] { return link.Accepted() > 0; }, seconds(30)));

    std::vector<std::unique_ptr<Bench>> benches;
    for (int n = 0; n < 2; ++n) {
        benches.push_back(std::make_unique<Bench>(n, dir.Path(), site.Port(), kPrefix));
        benches.back()->Start();
    }
    const auto all = [&](auto&& pred) {
        for (const auto& b : benches)
            if (!pred(*b)) return false;
        return true;
    };
    const auto report = [&] {
        std::string out;
        for (const auto& b : benches) out += b->Sizes(into) + b->program->Err();
        return out + collector->Err() + ReadAll(site.File("broker.log")) +
               ReadAll(central.File("broker.log"));
    };
    const auto collected = [&] {
        return all([&](const Bench& b) { return b.CollectedAll(into); });
    };
    ASSERT_TRUE(WaitFor([&] { return all([](const Bench& b) { return b.Ready(); }); }, seconds(60)))
        << report();
    uint32_t seed = 7;
    const auto feed = [&](size_t size) {
        ++seed;
        for (auto& b : benches) ASSERT_TRUE(b->Feed(size, seed));
    };
    feed(16 * 1024);
    ASSERT_TRUE(WaitFor(collected, seconds(60))) << report();

    const auto cutAt = std::chrono::steady_clock::now();
    link.Cut();
    for (int step = 0; step < 8; ++step) {
        feed(4096);
        std::this_thread::sleep_for(seconds(1));  // the traffic's pace, not a check
    }
    ASSERT_TRUE(
        WaitFor([&] { return all([](const Bench& b) { return b.Logged(); }); }, seconds(30)))
        << report();
    // The benches never lost their own broker: to them the outage is the site's.
    for (const auto& b : benches) EXPECT_FALSE(Says(*b->program, "lost the broker"));
    const int links = link.Accepted();
    std::this_thread::sleep_until(cutAt + seconds(10));
    link.Restore();
    ASSERT_TRUE(WaitFor([&] { return link.Accepted() > links; }, seconds(30))) << report();

    // The ports go on streaming. A short queue can drop the newest messages
    // too, right after the bridge is back: the collector learns of such a
    // loss from the port's next bytes, as it would from a live port.
    feed(8192);
    ASSERT_TRUE(WaitFor(
        [&] {
            if (WaitFor(collected, seconds(3))) return true;
            feed(1024);
            return false;
        },
        seconds(60)))
        << report();
    for (auto& b : benches) b->program->Signal(SIGTERM);
    for (auto& b : benches)
        EXPECT_TRUE(b->program->WaitForExit(seconds(30)) && b->program->Exited(0))
            << b->program->Err();
    collector->Signal(SIGTERM);
    ASSERT_TRUE(collector->WaitForExit(seconds(30)) && collector->Exited(0)) << collector->Err();
    for (const auto& b : benches)
        for (int i = 0; i < kPorts; ++i) {
            const std::string got = ReadAll(b->Collected(into, i));
            const auto differ =
                std::mismatch(got.begin(), got.end(), b->sent[i].begin(), b->sent[i].end());
            EXPECT_TRUE(got == b->sent[i])
                << b->Collected(into, i) << ": " << got.size() << " of " << b->sent[i].size()
                << " bytes, the first other one at " << (differ.first - got.begin()) << "\n"
                << report();
            ExpectIndexCovers(b->Collected(into, i));
        }
    // Store and forward lost nothing; a short queue lost bytes that the
    // benches sent again when asked across the bridge.
    const bool asked = Says(*collector, "have not arrived");
    EXPECT_EQ(asked, c.lossy) << collector->Err();
    if (c.lossy) {
        EXPECT_TRUE(Says(*collector, "the log is whole again")) << collector->Err();
        EXPECT_TRUE(all([](const Bench& b) { return Says(*b.program, "asks for bytes"); }))
            << report();
    }
    EXPECT_FALSE(Says(*collector, "lost for good")) << collector->Err();
}

INSTANTIATE_TEST_SUITE_P(Queues, BridgedSites,
                         ::testing::Values(Case{"StoreAndForward", "", false},
                                           Case{"ShortQueue", "max_queued_messages 10\n", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell
