// A stand-in host process for the catalogue tests that must end a process in ways a test
// cannot survive in-process. Runs in the HOME the test hands it.
//
//   journal <file> <folder>  records the fingerprint of <file>, writes the scan journal, prints
//                            "journal written", then keeps recording the files of <folder> and
//                            rewriting the journal without pause until it is killed.
//   wedged <timeoutMs>       catalogues one plugin, starts a scanner thread that ignores every
//                            request to stop, and destroys the manager. Prints "after destroy"
//                            if the destructor ever returns.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "Catalogue/PluginScanManager.h"
#include "Foundation/SettingsOptions.h"

#include <iostream>
#include <memory>
#include <thread>

namespace
{
// The scanner's format, made with it rather than at static initialisation, before any
// message manager exists.
struct ScannerFormat
{
    juce::VST3PluginFormat format;
};

class WedgedScanner : private ScannerFormat, public ko::PluginScanManager::ScannerThread
{
public:
    explicit WedgedScanner (ko::PluginScanManager& m)
        : ScannerThread (m, format, {}, {}, nullptr, false, false, {}, 48000.0, 256)
    {
    }

    void run() override
    {
        // What a plugin hanging inside its factory looks like from here.
        for (;;)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
};

int recordJournalUntilKilled (const juce::String& file, const juce::File& folder)
{
    juce::AudioPluginFormatManager formats;
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());
    ko::PluginScanManager manager (formats, properties);

    manager.recordScannedFileFingerprint (file);
    manager.maybeIncrementalSave();
    if (! manager.scanJournalFile().existsAsFile())
        return 3;
    std::cout << "journal written" << std::endl;

    const auto others = folder.findChildFiles (juce::File::findFiles, false);
    for (int i = 0;; ++i)
    {
        if (! others.isEmpty())
            manager.recordScannedFileFingerprint (others[i % others.size()].getFullPathName());
        // Past the 2-second pacing on purpose: a write is nearly always in progress.
        manager.lastSaveMs.store (juce::Time::getMillisecondCounter() - 5000);
        manager.maybeIncrementalSave();
    }
}

int destroyWithWedgedScanner (int timeoutMs)
{
    juce::AudioPluginFormatManager formats;
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());

    auto manager = std::make_unique<ko::PluginScanManager> (formats, properties);
    juce::PluginDescription d;
    d.name = d.descriptiveName = "Wedge";
    d.pluginFormatName = "VST3";
    d.manufacturerName = "Vornwick";
    d.fileOrIdentifier = "/opt/vst3/Wedge.vst3";
    d.uniqueId = d.deprecatedUid = 77;
    manager->knownList.addType (d);

    manager->scannerStopTimeoutMs = timeoutMs;
    manager->scannerThread = std::make_unique<WedgedScanner> (*manager);
    manager->scannerThread->startThread();

    manager.reset();
    std::cout << "after destroy" << std::endl;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::String mode (argc > 1 ? argv[1] : "");
    juce::ScopedJuceInitialiser_GUI juce;

    if (mode == "journal" && argc > 3)
        return recordJournalUntilKilled (argv[2], juce::File (argv[3]));
    if (mode == "wedged" && argc > 2)
        return destroyWithWedgedScanner (juce::String (argv[2]).getIntValue());
    return 64;
}
