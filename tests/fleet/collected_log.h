#pragma once
// Checks on a log the collector wrote.

#include <gtest/gtest.h>

#include <string>

#include "spawned_program.h"
#include "time_index.h"

namespace tarnwell::test {

// The collected index covers the collected log without a gap or an overlap.
inline void ExpectIndexCovers(const std::string& log) {
    const TimeIndex index = ReadTimeIndex(TimeIndexPath(log));
    uint64_t end = 0;
    for (const TimeRecord& r : index.records) {
        if (r.kind != TimeRecordKind::Data) continue;
        EXPECT_EQ(r.offset, end) << log;
        EXPECT_LE(r.time, r.readEnd);
        end = r.End();
    }
    EXPECT_EQ(end, FileSize(log)) << log;
}

}  // namespace tarnwell::test
