#include "UI/Main/AlertKeys.h"

namespace ko::AlertKeys
{
namespace
{
// The first answers of the questions that lose something of the user's: sessions, rack
// channels, slot plugins, presets, defaults, catalogue lists, files (the framework's own
// file chooser asks "Overwrite"), and the running show itself.
constexpr const char* discardingAnswers[] = {
    "Remove",
    "Reset",
    "Replace",
    "Clear",
    "Hide",
    "Load",
    "Close",
    "Quit",
    "Discard",
    "Discard and open",
    "Discard and create new",
    "Discard and load autosave",
    "Empty My list",
    "Empty Blacklist",
    "Reset scan",
    "Reset everything",
    "Overwrite",
};

juce::TextButton* answerWithResult (juce::AlertWindow& window, int result)
{
    for (auto* child : window.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child);
            button != nullptr && button->getCommandID() == result)
            return button;

    return nullptr;
}
} // namespace

bool discards (const juce::String& answerText)
{
    for (const auto* answer : discardingAnswers)
        if (answerText == juce::translate (answer) || answerText == answer)
            return true;

    return false;
}

void keepReturnSafe (juce::AlertWindow& question)
{
    if (question.getNumButtons() != 2)
        return;

    auto* goOn = answerWithResult (question, 1);
    auto* safe = answerWithResult (question, 0);

    if (goOn == nullptr || safe == nullptr || ! discards (goOn->getButtonText()))
        return;

    const juce::KeyPress returnKey (juce::KeyPress::returnKey);

    // Return reaches the answer that holds the focus (a focused button clicks on Return),
    // else the answer it is the shortcut of. The window focuses the first answer in its
    // focus order; the safe one now comes first.
    safe->setExplicitFocusOrder (1);
    goOn->setExplicitFocusOrder (2);

    // The framework gives the first answer Return and its first letter; the letter stays.
    if (goOn->isRegisteredForShortcut (returnKey))
    {
        goOn->clearShortcuts();
        const auto first = goOn->getButtonText()[0];

        if (first != 0)
            goOn->addShortcut (juce::KeyPress ((int) juce::CharacterFunctions::toLowerCase (first), 0, 0));
    }

    safe->addShortcut (returnKey);
}

void focusFieldsFirst (juce::AlertWindow& prompt)
{
    // Buttons of an alert window come first in its focus order (order 1); fields of the
    // same order come before them, being higher up.
    for (auto* child : prompt.getChildren())
        if (auto* field = dynamic_cast<juce::TextEditor*> (child))
            field->setExplicitFocusOrder (1);
}
} // namespace ko::AlertKeys
