#pragma once
// The line settings an open applies and what a pseudo-terminal behind the port
// then holds, for the channel suites of both platforms: a pty keeps the rate,
// CSTOPB, PARODD, CMSPAR and the flow flags.

#include <gtest/gtest.h>

#include <cstdint>

#include "comm_types.h"

namespace tarnwell::test {

struct LineCase {
    uint32_t baud;
    uint8_t bytes, stop, parity, flow;
    bool cstopb, parodd, cmspar, crtscts, ixon;
};

// Rates with and without a B constant, every parity, every stop-bit kind and
// every flow-control choice.
inline constexpr LineCase kLineCases[] = {
    {14400, 8, ONESTOPBIT, ODDPARITY, 0, false, true, false, false, false},
    {256000, 7, TWOSTOPBITS, MARKPARITY, 1, true, true, true, false, true},
    {100, 6, TWOSTOPBITS, SPACEPARITY, 2, true, false, true, true, false},
    {56000, 5, ONE5STOPBITS, EVENPARITY, 2, true, false, false, true, false},
    {128000, 8, ONESTOPBIT, NOPARITY, 1, false, false, false, false, true},
};

// `held` is what the pty's master reads back (LineState or HostLineState).
template <typename Held>
void ExpectLineHolds(const Held& held, const LineCase& c) {
    EXPECT_EQ(held.baud, c.baud);
    EXPECT_EQ(held.cstopb, c.cstopb);
    EXPECT_EQ(held.parodd, c.parodd);
    EXPECT_EQ(held.cmspar, c.cmspar);
    EXPECT_EQ(held.crtscts, c.crtscts);
    EXPECT_EQ(held.ixon, c.ixon);
    EXPECT_EQ(held.ixoff, c.ixon);
}

}  // namespace tarnwell::test
