#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The background server that one plugin vendor's plugins need before their first
    instance: at start-up the host makes sure it runs, so that the first load of such
    a plugin during a show is not slow. The host never talks to the server and never
    stops it. */
namespace ko::wls
{
/** True when some running process's executable path ends with the suffix. A null
    or empty suffix matches nothing. */
bool isProcessRunningWithPathSuffix (const char* suffix);

/** Where the vendor's installation puts the server and its login agent. */
struct Installation
{
    juce::String agentLabel;
    juce::File launchAgent;
    juce::File serverExecutable;
    juce::String processSuffix;

    /** The vendor's fixed locations. */
    static Installation vendorDefault();
};

/** The start-up kick-start: decides, logs "[WavesWLS] " + the status and returns the
    status. Switched off by "wavesLocalServerAutoStart" = false. This platform has no
    login-agent service to ask, and the host starts no vendor program itself: when
    the server is installed but not running, the status says so and nothing starts.
    Message thread. */
juce::String kickStart (juce::ApplicationProperties& settings,
                        const Installation& installation = Installation::vendorDefault());
} // namespace ko::wls
