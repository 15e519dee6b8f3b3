#include "UI/Main/AlertKeys.h"

namespace ko::AlertKeys
{
void focusFieldsFirst (juce::AlertWindow& prompt)
{
    // Buttons of an alert window come first in its focus order (order 1); fields of the
    // same order come before them, being higher up.
    for (auto* child : prompt.getChildren())
        if (auto* field = dynamic_cast<juce::TextEditor*> (child))
            field->setExplicitFocusOrder (1);
}
} // namespace ko::AlertKeys
