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
} // namespace ko::test
