// The keyboard in the program's questions and prompts, as a person at the keyboard meets
// it: the window opens, keys go wherever the focus is (the X server of the test run
// delivers them through the window's peer), Return answers.

#include <gtest/gtest.h>

#include "Engine/AudioEngine.h"
#include "Foundation/Localization.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Main/KOLookAndFeel.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/TapTempo.h"
#include "UI/Main/UpdateChecker.h"

#include <optional>

namespace
{
juce::AlertWindow* topAlert()
{
    auto& modal = *juce::ModalComponentManager::getInstance();

    for (int i = 0; i < modal.getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i)))
            return alert;

    return nullptr;
}

/** One key, as the window's peer hands it to whatever holds the focus. */
void press (juce::Component& window, const juce::KeyPress& key)
{
    ASSERT_NE (window.getPeer(), nullptr);
    window.getPeer()->handleKeyPress (key);
    ko::test::pumpMessagesFor (20);
}

/** The program's look-and-feel as the default, as the application installs it. */
class AlertKeysTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors();
        juce::LookAndFeel::setDefaultLookAndFeel (&look);
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        ko::test::pumpMessagesFor (30);
        ko::Localization::installLanguage (ko::Localization::Language::English);
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    ko::KOLookAndFeel look;
};

//==============================================================================
TEST_F (AlertKeysTest, TheSessionNamePromptTakesTheKeysInItsField)
{
    std::optional<juce::String> named;
    ko::MainComponent::promptForSessionName ("New session", "New Session",
                                             [&named] (juce::String name) { named = name; });
    ko::test::pumpMessagesFor (50);
    auto* prompt = topAlert();
    ASSERT_NE (prompt, nullptr);
    auto* field = prompt->getTextEditor ("name");
    ASSERT_NE (field, nullptr);
    EXPECT_TRUE (field->hasKeyboardFocus (false)) << "typing goes into the field without a click";

    // The field opens with its text selected: typing replaces it.
    for (const auto c : juce::String ("Gig"))
        press (*prompt, juce::KeyPress ((int) c, juce::ModifierKeys(), c));
    press (*prompt, juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (ko::test::pumpUntil ([&named] { return named.has_value(); }, 2000));
    EXPECT_EQ (*named, "Gig");
}

TEST_F (AlertKeysTest, TheTempoPromptTakesTheKeysInItsField)
{
    auto dialog = ko::makeTempoEntryDialog (120.0f);
    dialog->enterModalState (true, nullptr, false);
    ko::test::pumpMessagesFor (50);
    auto* field = dialog->getTextEditor ("bpm");
    ASSERT_NE (field, nullptr);
    EXPECT_TRUE (field->hasKeyboardFocus (false));
    dialog->exitModalState (0);
}
} // namespace
