#include "corvane-log.h"

#include <gtest/gtest.h>

#include "corvane-wrapper.h"

TEST(Placeholder, Builds) { Logger_Init("i"); EXPECT_EQ(veltrano::nivo::getLogSeverity(), 4); }
