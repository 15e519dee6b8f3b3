#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "Support/TestEnvironment.h"

#if defined(__SANITIZE_ADDRESS__)
// Plugin modules stay loaded until a sanitized test program ends. LeakSanitizer looks for
// leaks at exit, when it can no longer name the code of an unloaded module: what a
// third-party plugin's globals held would be reported as a leak of the test, with nothing
// to tell it from ours. The host itself unloads modules as always.
extern "C" int dlclose (void*)
{
    return 0;
}
#endif

// Every test program starts JUCE's message manager on the main thread, so tests
// can pump the message loop, and runs each test in its own temporary HOME.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::AddGlobalTestEnvironment (new ko::test::ProcessEnvironment());
    return RUN_ALL_TESTS();
}
