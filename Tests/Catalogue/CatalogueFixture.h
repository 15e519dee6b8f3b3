#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "App/SettingsOptions.h"
#include "Catalogue/PluginScanManager.h"
#include "Support/HomeTest.h"

#include <memory>

namespace ko::test
{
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
