// A plugin's default file ("plugin-defaults/<plugin>.xml" in the library folder) as the rack
// reads it when the plugin is loaded into a slot. Afterwards:
//  - reading never changes the file;
//  - the state read, given back by the plugin, goes through the manager's own save and reads
//    back the same, with the window size the file recorded kept.

#include "HostFolders.h"

#include "Catalogue/PluginDefaultsManager.h"
#include "Rack/ProcessorDefaults.h"

namespace
{
juce::PluginDescription plugin()
{
    return ko::fuzz::zamPlugin ("ZamComp", 0x5a4d4370);
}

// A plugin whose whole state is the bytes it was given.
class StatePlugin final : public ko::ProcessorDefaults<juce::AudioPluginInstance>
{
public:
    explicit StatePlugin (juce::MemoryBlock s)
        : state (std::move (s))
    {
    }

    void fillInPluginDescription (juce::PluginDescription& d) const override { d = plugin(); }
    const juce::String getName() const override { return "ZamComp"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override { destData = state; }
    void setStateInformation (const void* data, int size) override { state = juce::MemoryBlock (data, (size_t) size); }

private:
    juce::MemoryBlock state;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace ko;
    fuzz::freshHome();

    PluginDefaultsManager defaults;
    const auto file = PluginDefaultsManager::fileFor (plugin());
    fuzz::writeFile (file, data, size);

    const auto read = defaults.loadDefaultData (plugin());
    KO_FUZZ_CHECK (fuzz::holds (file, data, size), "reading a default leaves its file as it was");
    KO_FUZZ_CHECK (read.windowWidth >= 0 && read.windowHeight >= 0, "a window size is never negative");
    if (read.state.isEmpty())
        return 0;

    StatePlugin instance (read.state);
    KO_FUZZ_CHECK (defaults.saveDefault (plugin(), instance, 0, 0), "the state read is saved again");

    const auto again = defaults.loadDefaultData (plugin());
    KO_FUZZ_CHECK (again.state == read.state, "the saved default reads back the same state");
    KO_FUZZ_CHECK (again.windowWidth == read.windowWidth && again.windowHeight == read.windowHeight,
                   "a save without an editor keeps the recorded window size");
    return 0;
}
