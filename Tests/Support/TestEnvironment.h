#pragma once
#include <gtest/gtest.h>
namespace ko::test { class ProcessEnvironment : public ::testing::Environment {}; }
