#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko::AlertKeys
{
/** True when the answer, as shown (translated), is one that discards, removes, resets or
    overwrites something: such an answer is never what Return gives. */
bool discards (const juce::String& answerText);

/** For a question of two answers built the framework's way (first answer result 1 with
    Return, second result 0 with Escape) whose first answer discards: the second, safe
    answer takes the focus when the question opens and Return gives it. Any other window
    (one answer, three answers, a prompt) keeps the framework's keys. */
void keepReturnSafe (juce::AlertWindow& question);

/** Puts the prompt's text fields ahead of its buttons in the keyboard focus order, so the
    first field holds the focus when the prompt opens and whenever its window gets the
    focus back. Call it once the fields and buttons are added. */
void focusFieldsFirst (juce::AlertWindow& prompt);
} // namespace ko::AlertKeys
