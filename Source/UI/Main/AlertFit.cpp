#include "UI/Main/AlertFit.h"

#include <vector>

namespace ko::AlertFit
{
namespace
{
/** Lives as long as the alert it watches (it deletes itself with it). */
class Watch final : private juce::ComponentListener, private juce::Timer
{
public:
    explicit Watch (juce::AlertWindow& alertToWatch)
        : alert (alertToWatch),
          laidOut (alertToWatch.getBounds().getWidth(), alertToWatch.getBounds().getHeight())
    {
        // Where each button sits, from the bottom edge and from the centre line: the framework
        // centres the row of buttons and keeps it a margin above the bottom.
        for (auto* child : alert.getChildren())
            if (auto* button = dynamic_cast<juce::Button*> (child))
                buttons.push_back ({ button, laidOut.y - button->getBottom(), button->getX() - laidOut.x / 2 });

        alert.addComponentListener (this);
    }

    ~Watch() override { alert.removeComponentListener (this); }

private:
    struct Placed
    {
        juce::Component::SafePointer<juce::Button> button;
        int gapBelow, fromCentre;
    };

    void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
    {
        if (! wasResized)
            return;

        const auto w = alert.getWidth(), h = alert.getHeight();

        // The buttons keep their place on the bottom edge and around the centre line, whatever
        // size the window has now (at the laid-out size, exactly where they were laid out).
        for (const auto& placed : buttons)
            if (auto* button = placed.button.getComponent())
                button->setTopLeftPosition (w / 2 + placed.fromCentre, h - placed.gapBelow - button->getHeight());

        if (w >= laidOut.x && h >= laidOut.y)
        {
            // Grown: the framework laid it out again larger (a longer message; it places the
            // buttons itself right after), or the window system made room: nothing is cut.
            laidOut = { w, h };
            stopTimer();
            return;
        }

        // Smaller than its parts: the laid-out size is asked for again once the window
        // system has done with this one.
        if (requests < maxSizeRequests)
            startTimer (50);
    }

    void componentBeingDeleted (juce::Component&) override { delete this; }

    void timerCallback() override
    {
        stopTimer();

        if (alert.getWidth() >= laidOut.x && alert.getHeight() >= laidOut.y)
            return;

        ++requests;
        alert.setSize (juce::jmax (alert.getWidth(), laidOut.x), juce::jmax (alert.getHeight(), laidOut.y));
    }

    juce::AlertWindow& alert;
    juce::Point<int> laidOut;
    std::vector<Placed> buttons;
    int requests = 0;
};
} // namespace

void keepWhole (juce::AlertWindow& alert)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (alert.isOnDesktop() && ! alert.isVisible())
    {
        // A native window made now starts at the final bounds: no earlier, smaller size of it
        // is left in the window system to be reported back.
        alert.removeFromDesktop();
        static_cast<juce::TopLevelWindow&> (alert).addToDesktop();
    }

    new Watch (alert);
}
} // namespace ko::AlertFit
