#include "UI/Main/QuitKey.h"

namespace ko
{
void QuitKey::install()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Components keep their key listeners as plain pointers and never say when they go, so
    // the listener is never destroyed.
    static auto* const listener = [] {
        auto* created = new QuitKey();
        juce::Desktop::getInstance().addFocusChangeListener (created);

        if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
            created->globalFocusChanged (focused);

        return created;
    }();

    juce::ignoreUnused (listener);
}

bool QuitKey::matches (const juce::KeyPress& key)
{
    return key == juce::KeyPress ('q', juce::ModifierKeys::commandModifier, 0);
}

void QuitKey::globalFocusChanged (juce::Component* focused)
{
    if (focused == nullptr)
        return;

    // A key goes to the focused component first, then up through its parents, each taking
    // its listeners' answer before its own: a plugin editor's view takes every key and
    // passes none up, so the focused component itself listens. Its window listens too,
    // for the keys it gets when nothing inside holds the keyboard.
    focused->addKeyListener (this);

    if (auto* window = focused->getTopLevelComponent(); window != focused)
        window->addKeyListener (this);
}

bool QuitKey::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    if (! matches (key))
        return false;

    if (auto* app = juce::JUCEApplicationBase::getInstance())
    {
        juce::Logger::writeToLog ("Ctrl+Q: quit requested from the keyboard");
        app->systemRequestedQuit();
    }

    return true;
}
} // namespace ko
