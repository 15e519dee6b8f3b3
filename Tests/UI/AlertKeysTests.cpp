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
#include "UI/Main/MainCommands.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/TapTempo.h"
#include "UI/Main/UpdateChecker.h"

#include <memory>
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

/** Where a question's answer lands. Its callback shares it, so an answer that comes once
    the test has stopped waiting (the tear-down dismisses every question left open, and a
    dismissed question answers too) lands here rather than in a test's frame that has gone. */
template <typename Answer>
class Reply
{
public:
    auto catcher() const
    {
        return [slot = slot] (Answer answer) { *slot = std::move (answer); };
    }

    bool waitFor (int timeoutMs) const
    {
        return ko::test::pumpUntil ([slot = slot] { return slot->has_value(); }, timeoutMs);
    }
    const std::optional<Answer>& get() const { return *slot; }

private:
    std::shared_ptr<std::optional<Answer>> slot = std::make_shared<std::optional<Answer>>();
};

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

    /** The answer Return gives in an asynchronous question with these two answers. */
    std::optional<int> answerToReturn (const juce::String& first, const juce::String& second)
    {
        Reply<int> answer;
        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::WarningIcon)
                                          .withTitle ("Question")
                                          .withMessage ("Go on?")
                                          .withButton (first)
                                          .withButton (second),
                                      answer.catcher());
        ko::test::pumpMessagesFor (50);

        if (auto* alert = topAlert())
        {
            press (*alert, juce::KeyPress (juce::KeyPress::returnKey));
            answer.waitFor (2000);
        }

        return answer.get();
    }

    ko::KOLookAndFeel look;
};

//==============================================================================
TEST_F (AlertKeysTest, ReturnNeverGivesAnAnswerThatDiscards)
{
    struct Case
    {
        const char* first;
        const char* second;
        int onReturn;
    };

    const Case cases[] = {
        { "Discard and open", "Cancel", 0 },
        { "Remove", "Cancel", 0 },
        { "Reset everything", "Cancel", 0 },
        { "Load", "Cancel", 0 },      // a channel preset over the channel's plugins
        { "Overwrite", "Cancel", 0 }, // the framework's own file chooser
        { "Quit", "Cancel", 0 },
        // Nothing is lost: Return keeps going on.
        { "Enter Live Mode", "Cancel", 1 },
        { "Recover", "Discard", 1 },
        { "Open Plugin Manager", "OK", 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (answerToReturn (c.first, c.second), std::optional<int> (c.onReturn)) << c.first;

    // In Spanish the same answers, translated, are just as safe.
    ko::Localization::installLanguage (ko::Localization::Language::Spanish);
    EXPECT_EQ (answerToReturn (juce::translate ("Remove"), juce::translate ("Cancel")), std::optional<int> (0));
    EXPECT_EQ (answerToReturn (juce::translate ("Enter Live Mode"), juce::translate ("Cancel")),
               std::optional<int> (1));
}

// The quit question keeps the framework's keys: its first answer, "Save", holds the focus
// as it opens, so Return gives it; each answer has its letter, and Escape cancels.
TEST_F (AlertKeysTest, TheQuitQuestionTakesTheFrameworksKeys)
{
    struct Case
    {
        const char* what;
        juce::KeyPress key;
        int answer;
    };

    const Case cases[] = {
        { "Return", juce::KeyPress (juce::KeyPress::returnKey), 1 },
        { "s", juce::KeyPress ('s'), 1 },
        { "d", juce::KeyPress ('d'), 2 },
        { "Escape", juce::KeyPress (juce::KeyPress::escapeKey), 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Reply<int> answer;
        juce::AlertWindow::showAsync (ko::quitPromptOptions (true), answer.catcher());
        ko::test::pumpMessagesFor (50);
        auto* question = topAlert();
        ASSERT_NE (question, nullptr);

        auto* focused = dynamic_cast<juce::TextButton*> (juce::Component::getCurrentlyFocusedComponent());
        ASSERT_NE (focused, nullptr) << "no answer holds the keyboard";
        EXPECT_TRUE (question->isParentOf (focused));
        EXPECT_EQ (focused->getButtonText(), "Save");

        press (*question, c.key);
        EXPECT_TRUE (answer.waitFor (2000)) << "the key gave no answer";
        EXPECT_EQ (answer.get(), std::optional<int> (c.answer));
        EXPECT_TRUE (ko::test::pumpUntil ([] { return topAlert() == nullptr; }, 2000)) << "the question stayed";
    }
}

TEST_F (AlertKeysTest, ReturnInTheDiscardQuestionOfOpeningASessionKeepsTheSession)
{
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());
    ko::UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/descargas/latest.json");
    ko::AudioEngine engine (properties, false);
    int choosersOpened = 0;

    {
        ko::MainComponent main (engine);
        main.openFileChooser = [&] (const juce::File&, std::function<void (const juce::File&)>) { ++choosersOpened; };
        main.setBounds (0, 0, 1280, 720);
        main.addToDesktop (0);
        main.setVisible (true);
        engine.sessionManager.dirty = true;

        main.openSessionFlow();
        ko::test::pumpMessagesFor (50);
        auto* question = topAlert();
        ASSERT_NE (question, nullptr);
        EXPECT_EQ (question->getName(), "Discard unsaved changes?");
        press (*question, juce::KeyPress (juce::KeyPress::returnKey));
        EXPECT_TRUE (ko::test::pumpUntil ([] { return topAlert() == nullptr; }, 2000)) << "Return answered";
        EXPECT_EQ (choosersOpened, 0) << "the changes were kept";
        EXPECT_TRUE (engine.sessionManager.dirty);
    }

    engine.rackEngine.clearAllChannels();
    ko::UpdateChecker::setFeedUrlForTesting ({});
}

//==============================================================================
TEST_F (AlertKeysTest, TheSessionNamePromptTakesTheKeysInItsField)
{
    Reply<juce::String> named;
    ko::MainComponent::promptForSessionName ("New session", "New Session", named.catcher());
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
    ASSERT_TRUE (named.waitFor (2000));
    EXPECT_EQ (named.get(), std::optional<juce::String> ("Gig"));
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
