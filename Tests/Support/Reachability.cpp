/*
 * Tells whether a control can be brought fully into view, and finds the controls to ask about.
 * visibleControls() walks the component tree, and isReachable() takes one control, has
 * scrollIntoView() move the viewports around it, then compares its whole area with what
 * unclippedArea() leaves of it. Both areas are in root's coordinates, so they can be compared
 * directly. The scroll positions stay changed afterwards.
 */
#include "Support/Reachability.h"

#include <typeinfo>

namespace ko::test
{
namespace
{
bool isControl (juce::Component& c)
{
    return dynamic_cast<juce::Button*> (&c) != nullptr || dynamic_cast<juce::ComboBox*> (&c) != nullptr
           || dynamic_cast<juce::TextEditor*> (&c) != nullptr || dynamic_cast<juce::Slider*> (&c) != nullptr
           || dynamic_cast<juce::ListBox*> (&c) != nullptr;
}

bool ownsItsChildren (juce::Component& c)
{
    return dynamic_cast<juce::ListBox*> (&c) != nullptr || dynamic_cast<juce::ScrollBar*> (&c) != nullptr
           || dynamic_cast<juce::ComboBox*> (&c) != nullptr || dynamic_cast<juce::TextEditor*> (&c) != nullptr
           || dynamic_cast<juce::Slider*> (&c) != nullptr;
}

void collect (juce::Component& parent, std::vector<juce::Component*>& found)
{
    for (auto* child : parent.getChildren())
    {
        // isVisible() tells of the component's own flag alone, so skipping here also drops
        // everything below a hidden parent.
        if (! child->isVisible())
            continue;
        if (isControl (*child))
            found.push_back (child);
        if (! ownsItsChildren (*child))
            collect (*child, found);
    }
}
} // namespace

void scrollIntoView (juce::Component& control, juce::Component& root)
{
    for (auto* p = control.getParentComponent(); p != nullptr && p != &root; p = p->getParentComponent())
    {
        auto* viewport = dynamic_cast<juce::Viewport*> (p);
        if (viewport == nullptr || viewport->getViewedComponent() == nullptr)
            continue;

        // Measured anew for each viewport: scrolling an inner one has moved the control within the
        // outer one.
        const auto area = viewport->getViewedComponent()->getLocalArea (&control, control.getLocalBounds());
        auto position = viewport->getViewPosition();
        // With a view 100 wide at 0 and a control from 150 to 180, this gives max (0, 80) = 80,
        // then min (80, 150) = 80. A control wider than the view ends with its left edge at the
        // view's.
        position.x = juce::jmin (juce::jmax (position.x, area.getRight() - viewport->getViewWidth()), area.getX());
        position.y = juce::jmin (juce::jmax (position.y, area.getBottom() - viewport->getViewHeight()), area.getY());
        viewport->setViewPosition (position);
    }
}

juce::Rectangle<int> unclippedArea (juce::Component& control, juce::Component& root)
{
    auto area = root.getLocalArea (&control, control.getLocalBounds());
    for (auto* p = control.getParentComponent(); p != nullptr; p = p->getParentComponent())
    {
        area = area.getIntersection (root.getLocalArea (p, p->getLocalBounds()));
        if (p == &root)
            break;
    }
    return area;
}

bool isReachable (juce::Component& control, juce::Component& root)
{
    scrollIntoView (control, root);
    const auto whole = root.getLocalArea (&control, control.getLocalBounds());
    // An empty control would equal its own empty clipped area, hence the first test.
    return ! whole.isEmpty() && unclippedArea (control, root) == whole;
}

std::vector<juce::Component*> visibleControls (juce::Component& root)
{
    std::vector<juce::Component*> found;
    collect (root, found);
    return found;
}

juce::String describe (juce::Component& control, juce::Component& root)
{
    juce::String name = control.getName();
    if (auto* button = dynamic_cast<juce::Button*> (&control); button != nullptr && name.isEmpty())
        name = button->getButtonText();
    if (name.isEmpty())
        name = typeid (control).name();
    return name.replace ("\n", " ") + " (" + root.getLocalArea (&control, control.getLocalBounds()).toString() + ")";
}
} // namespace ko::test
