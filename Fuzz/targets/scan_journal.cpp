// The scan journal a run left beside the settings file, replayed by the plugin scan manager
// while it loads at the next start. Afterwards:
//  - a journal the manager set aside is kept byte for byte;
//  - what it replayed is in the catalogue's next full save: a second start (with the journal
//    gone) reads back the same catalogue, lists and latencies.

#include "HostFolders.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace ko;
    fuzz::freshHome();

    const auto journal = fuzz::settingsFile().getSiblingFile (ScanJournal::fileName);
    journal.getParentDirectory().createDirectory();
    fuzz::writeFile (journal, data, size);

    juce::AudioPluginFormatManager formats;
    juce::String first;
    {
        auto properties = fuzz::openProperties();
        {
            PluginScanManager manager (formats, *properties);
            KO_FUZZ_CHECK (! manager.journalHeld.load(), "a damaged journal is set aside, not held");

            const auto bad = fuzz::settingsSiblings (juce::String (ScanJournal::fileName) + ".bad");
            KO_FUZZ_CHECK (bad.size() <= 1, "one journal leaves at most one copy");
            if (! bad.isEmpty())
                KO_FUZZ_CHECK (fuzz::holds (bad[0], data, size), "the journal set aside is kept whole");

            first = fuzz::describe (manager);
        }
        KO_FUZZ_CHECK (! journal.exists(), "the full save at the end removes the journal");
    }

    auto properties = fuzz::openProperties();
    PluginScanManager again (formats, *properties);
    const auto second = fuzz::describe (again);
    KO_FUZZ_CHECK (first == second, "what the journal brought is saved:\n" + first + "\n---\n" + second);
    return 0;
}
