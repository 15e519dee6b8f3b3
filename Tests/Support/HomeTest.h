#pragma once

#include <gtest/gtest.h>

#include "Support/TempHome.h"

namespace ko::test
{
// Fixture for tests that look at what lands in the home folder: settings,
// logs, the library folder. `home` is fresh for every test.
class HomeTest : public ::testing::Test
{
protected:
    TempHome home;
};
} // namespace ko::test
