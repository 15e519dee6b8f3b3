#pragma once

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace ko::test
{
/** A whole audio engine (no device) in a fresh home, the rack empty, the log captured. */
class SessionTest : public HomeTest
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
    }

    void TearDown() override { engine.reset(); }

    ko::SessionManager& sessions() { return engine->sessionManager; }
    ko::RackEngine& rack() { return engine->rackEngine; }

    /** Fills the rack with `count` channels, stereo and mono taking turns. */
    void makeChannels (int count)
    {
        rack().clearAllChannels();
        for (int i = 0; i < count; ++i)
            rack().addChannel (i % 2 == 0 ? ko::RackChannel::stereo : ko::RackChannel::mono);
    }

    juce::File sessionFile (const juce::String& name) const
    {
        return home.root().getChildFile ("sessions").getChildFile (name).getChildFile ("session.kosn");
    }

    LogCapture log;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
};
} // namespace ko::test
