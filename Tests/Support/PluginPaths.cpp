/*
 * Builds the paths of plugins, host executable and build folder from a fixed system folder and
 * from macros set at compile time, and reads plugin descriptions through JUCE. The path functions
 * do not check that anything exists there.
 */
#include "Support/PluginPaths.h"

namespace ko::test
{
juce::File zamPluginFolder()
{
    return juce::File ("/usr/lib/vst3");
}

juce::File zamPlugin (const juce::String& name)
{
    return zamPluginFolder().getChildFile (name + ".vst3");
}

juce::File fixturePluginFolder()
{
    return juce::File (KO_FIXTURE_PLUGIN_DIR);
}

juce::File fixturePlugin (const juce::String& name)
{
    return fixturePluginFolder().getChildFile (name + ".vst3");
}

juce::File fixturePluginModule (const juce::String& name)
{
    return fixturePlugin (name).getChildFile ("Contents/x86_64-linux/" + name + ".so");
}

juce::File hostExecutable()
{
    return juce::File (KO_TEST_EXECUTABLE);
}

juce::File buildFolder()
{
    return juce::File (KO_TEST_BUILD_DIR);
}

juce::PluginDescription describeFirstPlugin (const juce::File& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    // Scanning a VST3 bundle can load its module into this process, so a crash or hang in it hits
    // the caller.
    format.findAllTypesForFile (found, bundle.getFullPathName());
    // Returned by value, since the array deletes its descriptions on return.
    return found.isEmpty() ? juce::PluginDescription() : *found.getFirst();
}

juce::PluginDescription describeZam (const juce::String& name)
{
    return describeFirstPlugin (zamPlugin (name));
}
} // namespace ko::test
