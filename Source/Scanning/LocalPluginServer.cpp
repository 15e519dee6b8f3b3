/*
 * Finds out at start-up whether a plugin vendor's local server is switched off, not installed,
 * already running or idle, and puts the answer into words. kickStart hands the settings and an
 * Installation to decide, which makes these tests in that order and stops at the first that
 * settles it; kickStart then logs the sentence and returns it. Nothing is kept between calls.
 */
#include "Scanning/LocalPluginServer.h"

#include "Platform/ProcessTable.h"

namespace ko::wls
{
bool isProcessRunningWithPathSuffix (const char* suffix)
{
    // An empty suffix would otherwise match the end of any path.
    if (suffix == nullptr || *suffix == '\0')
        return false;

    return ! platform::findByExecutableSuffix (juce::String::fromUTF8 (suffix)).empty();
}

Installation Installation::vendorDefault()
{
    Installation installation;
    installation.agentLabel = "com.WavesAudio.WavesLocalServer";
    installation.launchAgent = juce::File ("/Library/LaunchAgents").getChildFile (installation.agentLabel + ".plist");
    installation.serverExecutable = juce::File ("/Library/Application Support/Waves/WavesLocalServer/"
                                                "WavesLocalServer.bundle/Contents/MacOS/WavesLocalServer");
    // The leading slash makes the whole file name count: a program called MyWavesLocalServer does
    // not match.
    installation.processSuffix = "/WavesLocalServer";
    return installation;
}

namespace
{
juce::String decide (juce::ApplicationProperties& settings, const Installation& installation)
{
    // Without user settings the key cannot be read, and the kick-start counts as switched on.
    if (auto* user = settings.getUserSettings())
        if (! user->getBoolValue ("wavesLocalServerAutoStart", true))
            return "disabled by settings key 'wavesLocalServerAutoStart'";

    if (! installation.launchAgent.existsAsFile() && ! installation.serverExecutable.existsAsFile())
        return "not applicable here (no Waves local server installed)";

    if (isProcessRunningWithPathSuffix (installation.processSuffix.toRawUTF8()))
        return "WavesLocalServer already running - first Waves load will be fast";

    // Installed but not running: there is no launchd here to kickstart the agent, and
    // starting the vendor's program by hand is not ours to do on this platform.
    return "WavesLocalServer kickstart is not available on this platform - nothing started; "
           "first Waves load will pay the full server startup";
}
} // namespace

juce::String kickStart (juce::ApplicationProperties& settings, const Installation& installation)
{
    const auto status = decide (settings, installation);
    juce::Logger::writeToLog ("[WavesWLS] " + status);
    return status;
}
} // namespace ko::wls
