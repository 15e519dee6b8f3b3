#include "UI/Main/WindowManagerLimits.h"

#include "Platform/WindowState.h"

namespace ko
{
WindowManagerLimits::WindowManagerLimits (juce::ResizableWindow& windowToLimit)
    : window (windowToLimit)
{
    window.addComponentListener (this);
    update();
}

WindowManagerLimits::~WindowManagerLimits()
{
    window.removeComponentListener (this);

    if (auto* peer = window.getPeer(); peer != nullptr && peer->getConstrainer() == &peerLimits)
        peer->setConstrainer (window.getConstrainer());
}

void WindowManagerLimits::update()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* peer = window.getPeer();
    const auto* limits = window.getConstrainer();

    if (peer == nullptr || limits == nullptr)
        return;

    // The peer counts the desktop's logical pixels, which the interface scale makes fewer
    // than the window's units; the peer takes the frame off the limits it hands on.
    const auto scale = (double) window.getDesktopScaleFactor();
    const auto framed = peer->getFrameSizeIfPresent();
    const auto frame = framed ? *framed : juce::BorderSize<int>();
    const auto inPeerUnits = [scale] (int units, int frameAround)
    { return juce::roundToInt (units * scale) + frameAround; };

    const auto before = current();
    peerLimits.setSizeLimits (inPeerUnits (limits->getMinimumWidth(), frame.getLeftAndRight()),
                              inPeerUnits (limits->getMinimumHeight(), frame.getTopAndBottom()),
                              inPeerUnits (limits->getMaximumWidth(), frame.getLeftAndRight()),
                              inPeerUnits (limits->getMaximumHeight(), frame.getTopAndBottom()));
    peer->setConstrainer (&peerLimits);

    // JUCE hands the limits on when the window system next reports the window's bounds; new
    // ones (the frame has just become known, the scale or the minimum has changed) are
    // handed on at once, or a person resizing the window meanwhile meets the old ones. Not
    // before the window is on the screen: the window manager places a new window where its
    // hints say, and these have no place in them. Not in full screen, which has no limits.
    if (current() != before && window.isShowing()
        && juce::Desktop::getInstance().getKioskModeComponent() != &window)
        platform::handSizeLimitsToWindowManager (peer->getNativeHandle());
}

juce::Rectangle<int> WindowManagerLimits::current() const
{
    return { peerLimits.getMinimumWidth(), peerLimits.getMinimumHeight(), peerLimits.getMaximumWidth(),
             peerLimits.getMaximumHeight() };
}
} // namespace ko
