#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "Support/TestEnvironment.h"

// Every test program starts JUCE's message manager on the main thread, so tests
// can pump the message loop, and runs each test in its own temporary HOME.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::AddGlobalTestEnvironment (new ko::test::ProcessEnvironment());
    return RUN_ALL_TESTS();
}
