#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/PluginScanManager.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"

#include <memory>

namespace ko::test
{
// A plugin as a scan would describe it.
inline juce::PluginDescription makePlugin (const juce::String& name, const juce::String& file, int uid,
                                           const juce::String& maker = "Vornwick",
                                           const juce::String& format = "VST3",
                                           const juce::String& version = "1.0.0")
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.pluginFormatName = format;
    d.manufacturerName = maker;
    d.category = "Fx";
    d.version = version;
    d.fileOrIdentifier = file;
    d.uniqueId = d.deprecatedUid = uid;
    d.numInputChannels = d.numOutputChannels = 2;
    return d;
}

// Makes the manager look busy the way a running scan does (it holds a scanner thread), with a
// thread that is never started; off drops it again.
inline void markScanning (ko::PluginScanManager& manager, juce::AudioPluginFormat& format, bool on)
{
    if (on)
        manager.scannerThread = std::make_unique<ko::PluginScanManager::ScannerThread> (
            manager, format, juce::FileSearchPath(), juce::File(), nullptr, false, false,
            juce::Array<juce::PluginDescription>(), 48000.0, 256);
    else
        manager.scannerThread.reset();
}

// A catalogue manager on a temporary HOME, with its settings store, that a test can
// restart the way the application does across runs: everything destroyed, then rebuilt
// from the file.
class CatalogueFixture : public HomeTest
{
protected:
    void SetUp() override { openSettings(); }
    void TearDown() override { stop(); }

    void openSettings()
    {
        properties = std::make_unique<juce::ApplicationProperties>();
        properties->setStorageParameters (ko::settingsOptions());
    }

    ko::PluginScanManager& start()
    {
        manager = std::make_unique<ko::PluginScanManager> (formats, *properties);
        return *manager;
    }

    void stop()
    {
        manager.reset();
        properties.reset();
    }

    ko::PluginScanManager& restart()
    {
        stop();
        openSettings();
        return start();
    }

    juce::PropertiesFile& settings() { return *properties->getUserSettings(); }

    void storeRaw (const juce::String& key, const juce::String& text)
    {
        settings().setValue (key, text);
        settings().saveIfNeeded();
    }

    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::ApplicationProperties> properties;
    std::unique_ptr<ko::PluginScanManager> manager;
};
} // namespace ko::test
