// The user settings file as the host opens it at start: checked (and set aside when damaged)
// before JUCE reads it, then the catalogue and every list the catalogue keeps in it loaded by
// the plugin scan manager, which saves them all again when it goes. Afterwards:
//  - a damaged file was moved aside whole, byte for byte;
//  - the file the manager saved passes the same check, and a second start reads back the
//    same catalogue and lists;
//  - every value the catalogue does not own is still there as it was (or, when JUCE's own
//    saving could not survive it, kept in a file beside the settings), and a damaged list
//    value is kept under "<key>.bad" or in such a file.

#include "HostFolders.h"

#include "Foundation/BoundedInput.h"
#include "Foundation/SettingsFileCheck.h"

#include <set>

namespace
{
// The values the manager (re)writes when it goes, and the switches its one-off steps set.
const std::set<juce::String> ownedLists {
    "knownPlugins",           "scanFailedFiles",         "dawLockedFiles",          "inHostProbeCrashers",
    "auComponentVersions",    "pluginTimeBypass",        "excludedPlugins",         "myListPlugins",
    "userBlacklistedPlugins", "scannedFileFingerprints", "preflightValidatedCache", "preflightVerdicts"
};
const std::set<juce::String> ownedSwitches { "latencyDatabaseMigrated", "latencyTriStateMigrated", "showAllPlugins" };

// What JUCE's properties file itself turns a value into across one save and load: a value
// that parses as XML is stored as an element and read back re-written.
juce::String afterJuceSave (const juce::String& value)
{
    if (ko::BoundedInput::xmlDepth (value) > ko::BoundedInput::maxNestingDepth)
        return value;
    if (auto xml = juce::parseXML (value))
        return xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    return value;
}

bool sameValue (const juce::String& stored, const juce::String& original)
{
    return stored == original || stored == afterJuceSave (original);
}

// The value went into a file of its own beside the settings file.
bool keptBeside (const juce::String& key, const juce::String& original)
{
    return ko::fuzz::keptInFile (ko::fuzz::settingsFile().getFileName() + "." + key, original.toRawUTF8(),
                                 original.getNumBytesAsUTF8());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace ko;
    fuzz::freshHome();

    const auto file = fuzz::settingsFile();
    file.getParentDirectory().createDirectory();
    fuzz::writeFile (file, data, size);

    auto options = settingsOptions();
    const auto outcome = SettingsFileCheck::prepare (options, true);
    if (outcome.damaged())
    {
        KO_FUZZ_CHECK (! outcome.inMemoryOnly && fuzz::holds (outcome.setAsideAs, data, size) && ! file.exists(),
                       "a damaged settings file is moved aside whole (" + outcome.problem + ")");
        return 0;
    }

    // Keys are case-sensitive in our settings; assigning a StringPairArray keeps the target's
    // own case rule, so it has to be made case-sensitive here.
    juce::StringPairArray original (false);
    {
        auto properties = std::make_unique<juce::ApplicationProperties>();
        properties->setStorageParameters (options);
        auto* settings = properties->getUserSettings();
        if (! settings->isValidFile())
            return 0; // the host keeps a copy and starts from defaults

        original = settings->getAllProperties();

        juce::AudioPluginFormatManager formats;
        juce::String first;
        {
            PluginScanManager manager (formats, *properties);
            first = fuzz::describe (manager);
        }
        properties.reset();

        const auto problem = SettingsFileCheck::problemWith (file);
        KO_FUZZ_CHECK (problem.isEmpty(), "the saved settings file passes the check: " + problem);

        properties = fuzz::openProperties();
        KO_FUZZ_CHECK (properties->getUserSettings()->isValidFile(), "JUCE reads the saved settings file");
        PluginScanManager again (formats, *properties);
        const auto second = fuzz::describe (again);
        KO_FUZZ_CHECK (first == second, "a second start reads back the same catalogue:\n" + first + "\n---\n" + second);
    }

    // What this run saved, read the way the next start reads it.
    const auto saved = fuzz::openProperties();
    const auto& now = saved->getUserSettings()->getAllProperties();

    for (const auto& key : original.getAllKeys())
    {
        const auto value = original[key];
        const auto listKey = key.endsWith (".bad") ? key.dropLastCharacters (4) : key;

        if (ownedLists.count (key) > 0)
        {
            juce::String why;
            if (value.trim().isNotEmpty() && BoundedInput::parseXml (value, why) == nullptr)
                KO_FUZZ_CHECK (sameValue (now[key + ".bad"], value) || keptBeside (key, value),
                               "the damaged list \"" + key + "\" is kept");
            continue;
        }

        // A list's earlier copy may be replaced by this run's; the switches belong to the manager.
        if (ownedSwitches.count (key) > 0 || (key != listKey && ownedLists.count (listKey) > 0))
            continue;

        KO_FUZZ_CHECK ((now.containsKey (key) && sameValue (now[key], value)) || keptBeside (key, value),
                       "the value \"" + key + "\" survives the catalogue's start and save");
    }
    return 0;
}
