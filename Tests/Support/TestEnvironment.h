#pragma once

#include <gtest/gtest.h>

#include "Support/HeldInput.h"
#include "Support/TempHome.h"

#include <memory>

namespace ko::test
{
namespace detail
{
// Gives every test its own HOME: made before the fixture is built, removed
// after it is gone, so a fixture's own TempHome (HomeTest) nests inside it.
class PerTestHome : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart (const ::testing::TestInfo&) override { home = std::make_unique<TempHome>(); }
    void OnTestEnd (const ::testing::TestInfo&) override { home.reset(); }

private:
    std::unique_ptr<TempHome> home;
};
} // namespace detail

// Installed once by every test program. Nothing a test program does may touch
// the real user's home: the whole run gets a temporary HOME (for suite set-up
// code), and each test another one of its own. And no test may leave a key or
// button down on its X display (the display is shared by the tests of a run).
class ProcessEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        processHome = std::make_unique<TempHome>();

        if (! listenersInstalled)
        {
            auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
            listeners.Append (new detail::PerTestHome());
            listeners.Append (new detail::NothingLeftHeld());
            listenersInstalled = true;
        }
    }

    void TearDown() override { processHome.reset(); }

private:
    std::unique_ptr<TempHome> processHome;
    bool listenersInstalled = false;
};
} // namespace ko::test
