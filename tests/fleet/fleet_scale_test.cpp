// A fleet at scale: fifty headless copies, each with its own settings,
// stores and four virtual ports, publish into one broker and one collector,
// each through a link of its own that the test can cut. A few benches are cut
// off for ten seconds while every port streams; afterwards every collected
// log holds exactly the bytes fed to its port. The volume per port is small:
// the count of processes, connections and logs is what is tried here.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include "collected_log.h"
#include "fleet_programs.h"
#include "tcp_relay.h"
#include "test_broker.h"

namespace tarnwell {
namespace {

using namespace test;

constexpr int kBenches = 50;
const std::string kPrefix = "fleet";

// Fifty copies hold several descriptors each in this process (their ports'
// masters, both ends of every relayed connection), more than a soft limit
// of 1024 leaves room for.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TEST(FleetScale, FiftyBenchesStayByteExactWhileSomeAreCutOff) {
    RaiseDescriptorLimit();
    TempDir dir;
    TestBroker broker(dir);
    const std::string into = dir.File("fleet");

    auto collecting = StartCollector(dir.Path() / "collector", broker.Port(), kPrefix, into);
    SpawnedProgram& collector = *collecting;
    ASSERT_TRUE(WaitFor([&] { return Says(collector, "collecting " + kPrefix); }, seconds(60)))
        << collector.Err();

    // Each bench's link to the broker is a relay of its own.
    std::vector<std::unique_ptr<TcpRelay>> links;
    std::vector<std::unique_ptr<Bench>> benches;
    for (int n = 0; n < kBenches; ++n) {
        links.push_back(std::make_unique<TcpRelay>(broker.Port()));
        benches.push_back(std::make_unique<Bench>(n, dir.Path(), links.back()->Port(), kPrefix));
    }
    for (auto& b : benches) b->Start();
    const auto all = [&](auto&& pred) {
        for (const auto& b : benches)
            if (!pred(*b)) return false;
        return true;
    };
    const auto report = [&] {
        std::string out = "logged/collected of fed, per port:\n";
        for (const auto& b : benches)
            if (!b->CollectedAll(into)) out += b->Sizes(into) + b->program->Err();
        return out + collector.Err();
    };
    ASSERT_TRUE(
        WaitFor([&] { return all([](const Bench& b) { return b.Ready(); }); }, seconds(180)))
        << report();

    uint32_t seed = 1;
    const auto feed = [&](size_t size) {
        ++seed;
        for (auto& b : benches) ASSERT_TRUE(b->Feed(size, seed));
    };
    feed(4096);
    ASSERT_TRUE(WaitFor([&] { return all([&](const Bench& b) { return b.CollectedAll(into); }); },
                        seconds(120)))
        << report();

    // Every tenth bench loses its link while every port streams: the others
    // go on being collected, the cut-off ones log on and publish later.
    std::vector<Bench*> cut;
    std::vector<TcpRelay*> cutLinks;
    for (size_t n = 0; n < kBenches; n += 10) {
        cut.push_back(benches[n].get());
        cutLinks.push_back(links[n].get());
    }
    std::vector<std::string> before;
    for (Bench* b : cut)
        for (int i = 0; i < kPorts; ++i) before.push_back(b->sent[i]);
    const auto cutAt = std::chrono::steady_clock::now();
    for (TcpRelay* l : cutLinks) l->Cut();
    for (int step = 0; step < 5; ++step) {
        feed(2048);
        std::this_thread::sleep_for(seconds(1));  // the traffic's pace, not a check
    }
    ASSERT_TRUE(
        WaitFor([&] { return all([](const Bench& b) { return b.Logged(); }); }, seconds(60)))
        << report();
    for (Bench* b : cut)
        EXPECT_TRUE(
            WaitFor([&] { return Says(*b->program, "mqtt: lost the broker"); }, seconds(30)))
            << b->program->Err();
    const auto others = [&](const Bench& b) {
        return std::find(cut.begin(), cut.end(), &b) != cut.end() || b.CollectedAll(into);
    };
    EXPECT_TRUE(WaitFor([&] { return all(others); }, seconds(120))) << report();
    // Nothing of a cut-off bench's new bytes got through its link.
    for (size_t c = 0; c < cut.size(); ++c)
        for (int i = 0; i < kPorts; ++i)
            EXPECT_EQ(FileSize(cut[c]->Collected(into, i)), before[c * kPorts + i].size())
                << cut[c]->host;
    std::this_thread::sleep_until(cutAt + seconds(10));  // the outage's length
    for (TcpRelay* l : cutLinks) l->Restore();

    feed(4096);
    ASSERT_TRUE(WaitFor([&] { return all([&](const Bench& b) { return b.CollectedAll(into); }); },
                        seconds(180)))
        << report();
    for (Bench* b : cut)
        EXPECT_TRUE(Says(*b->program, "mqtt: connected again to")) << b->program->Err();

    for (auto& b : benches) b->program->Signal(SIGTERM);
    for (auto& b : benches)
        EXPECT_TRUE(b->program->WaitForExit(seconds(60)) && b->program->Exited(0))
            << b->host << b->program->Err();
    collector.Signal(SIGTERM);
    ASSERT_TRUE(collector.WaitForExit(seconds(60)) && collector.Exited(0)) << collector.Err();
    for (const auto& b : benches)
        for (int i = 0; i < kPorts; ++i) {
            const std::string collected = b->Collected(into, i);
            EXPECT_TRUE(ReadAll(collected) == b->sent[i]) << collected;
            EXPECT_TRUE(ReadAll(b->log[i]) == b->sent[i]) << b->log[i];
            ExpectIndexCovers(collected);
        }
    EXPECT_FALSE(Says(collector, "other content")) << collector.Err();
}

}  // namespace
}  // namespace tarnwell
