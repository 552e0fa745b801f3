// The window's and the headless runner's list of ports: what each new
// discovery changes in it.
#include "port_roster.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "port_discovery.h"

namespace tarnwell {
namespace {

TEST(Roster, ChangesKeepTheOrderAndAppendNewPorts) {
    const auto port = [](std::string name, bool present = true, bool pending = false) {
        DiscoveredPort p;
        p.name = p.displayName = std::move(name);
        p.present = present;
        p.identityPending = pending;
        return p;
    };
    using K = PortRoster::ChangeKind;
    PortRoster roster;
    roster.Add(port("a"));
    roster.Add(port("v", false));  // registered, not made yet
    roster.Add(port("dup"));
    roster.Add(port("dup"));

    auto changes = roster.Update({port("dup"), port("a"), port("dup"), port("v", false)});
    EXPECT_TRUE(changes.empty());

    auto b = port("b");
    b.displayName = "ttyUSB3 B";
    changes = roster.Update({port("v"), port("dup"), b, port("p", true, true)});
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].kind, K::Vanished);
    EXPECT_EQ(changes[0].index, 0u);
    EXPECT_EQ(changes[1].kind, K::Returned);
    EXPECT_EQ(changes[1].index, 1u);
    EXPECT_EQ(changes[2].kind, K::Vanished);
    EXPECT_EQ(changes[2].index, 3u) << "the second of two equal names";
    EXPECT_EQ(changes[3].kind, K::Added);
    EXPECT_EQ(changes[3].index, 4u);
    EXPECT_EQ(roster.Size(), 5u) << "a port udev has not named yet is not added";
    EXPECT_FALSE(roster.Present(0));
    EXPECT_EQ(roster.Port(4).displayName, "ttyUSB3 B");

    b.displayName = "ttyUSB9 B";
    changes = roster.Update({port("a"), b});
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, K::Returned);
    EXPECT_EQ(changes[1].kind, K::Vanished);
    EXPECT_EQ(changes[2].kind, K::Vanished);
    EXPECT_EQ(roster.Port(4).displayName, "ttyUSB9 B") << "a renumbered port shows its new name";
}

}  // namespace
}  // namespace tarnwell
