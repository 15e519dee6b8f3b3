// The stored MIDI mappings: the settings value the MIDI learn manager loads at start, in a
// settings file that passed the host's check. What it kept is saved again and must load
// back the same, and a value it could not read stays as it was.

#include "FuzzSupport.h"

#include "Foundation/SettingsFileCheck.h"
#include "Foundation/SettingsOptions.h"
#include "Live/MidiLearnManager.h"

#include <cstdlib>
#include <vector>

namespace
{
std::vector<ko::MidiMapping> mappingsOf (const ko::MidiLearnManager& manager)
{
    std::vector<ko::MidiMapping> result;
    for (int i = 0; i < manager.getNumMappings(); ++i)
        result.push_back (manager.getMapping (i));
    return result;
}

/** The user settings file as the host finds it at start, holding the value; false when
    the host's check of the file would set it aside before anything reads it. */
bool storeValue (const juce::String& value)
{
    juce::XmlElement document ("PROPERTIES");
    auto* entry = document.createNewChildElement ("VALUE");
    entry->setAttribute ("name", ko::MidiLearnManager::settingsKey);
    entry->setAttribute ("val", value);

    const auto file = ko::settingsOptions().getDefaultFile();
    KO_FUZZ_CHECK (file.getParentDirectory().createDirectory().wasOk() && file.replaceWithText (document.toString()),
                   "the settings file is written");
    return ko::SettingsFileCheck::problemWith (file).isEmpty();
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The settings live in a home folder of the target's own, never the user's.
    const auto home = ko::fuzz::workFolder().getChildFile ("home");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    juce::MessageManager::getInstance();

    // The manager logs every value it skips: millions of lines would only slow the run.
    struct Silent : juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };
    static Silent silent;
    juce::Logger::setCurrentLogger (&silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (! storeValue (ko::fuzz::asText (data, size)))
        return 0;

    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());
    const auto stored = properties.getUserSettings()->getValue (ko::MidiLearnManager::settingsKey);

    std::vector<ko::MidiMapping> loaded;
    {
        ko::MidiLearnManager manager (properties);
        loaded = mappingsOf (manager);
        KO_FUZZ_CHECK (properties.getUserSettings()->getValue (ko::MidiLearnManager::settingsKey) == stored,
                       "loading never changes the stored value");

        for (const auto& m : loaded)
        {
            KO_FUZZ_CHECK (m.action.isNotEmpty(), "a kept mapping has an action");
            KO_FUZZ_CHECK (m.type == ko::MidiMapping::controllerType || m.type == ko::MidiMapping::noteType,
                           "a kept mapping is a controller change or a note");
        }
        manager.persist();
    }

    juce::ApplicationProperties nextRun;
    nextRun.setStorageParameters (ko::settingsOptions());
    ko::MidiLearnManager reloaded (nextRun);
    KO_FUZZ_CHECK (mappingsOf (reloaded) == loaded,
                   "the saved mappings load back the same: "
                       + nextRun.getUserSettings()->getValue (ko::MidiLearnManager::settingsKey));
    return 0;
}
