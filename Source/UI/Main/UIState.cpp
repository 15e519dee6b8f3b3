#include "UI/Main/UIState.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace ko
{
namespace
{
// Atomic: the settings window's diagnostics tab and the strips read it from timers
// while the main window writes it; all on the message thread today, but cheap to keep safe.
std::atomic<juce::uint32>& activityStamp() noexcept
{
    static std::atomic<juce::uint32> stampMs { 0 };
    return stampMs;
}
} // namespace

juce::uint32 UIActivityTracker::get() noexcept
{
    return activityStamp().load (std::memory_order_relaxed);
}

void UIActivityTracker::stamp() noexcept
{
    const auto now = juce::Time::getMillisecondCounter();
    stampAt (now == 0 ? 1u : now);
}

void UIActivityTracker::stampAt (juce::uint32 counterMs) noexcept
{
    activityStamp().store (counterMs, std::memory_order_relaxed);
}

bool UIActivityTracker::isRecent (juce::uint32 nowMs) noexcept
{
    const auto last = get();
    if (last == 0)
        return false;

    // Unsigned difference survives the counter's wrap; a stamp "from the future"
    // (another clock read a moment later) counts as recent.
    const auto elapsed = static_cast<juce::int32> (nowMs - last);
    return elapsed < static_cast<juce::int32> (quietPeriodMs);
}

namespace TouchModifiers
{
bool& altLatch() noexcept
{
    static bool latched = false;
    return latched;
}

bool isAltDown (const juce::ModifierKeys& mods) noexcept
{
    return mods.isAltDown() || altLatch();
}
} // namespace TouchModifiers
bool isShowingForPolling (const juce::Component& component)
{
    const juce::Component* top = &component;
    for (auto* c = &component; c != nullptr; c = c->getParentComponent())
    {
        if (! c->isVisible())
            return false;
        top = c;
    }

    auto* peer = top->getPeer();
    if (peer == nullptr)
        return false;

    struct Answer
    {
        const juce::ComponentPeer* peer = nullptr;
        juce::uint32 askedMs = 0;
        bool minimised = false;
    };
    static Answer last;

    const auto now = juce::Time::getMillisecondCounter();
    if (last.peer != peer || now - last.askedMs >= 100)
        last = { peer, now, peer->isMinimised() };
    return ! last.minimised;
}

bool pollingPaused (const juce::Component& component)
{
    if (UIActivityTracker::isRecent())
        return true;

    if (auto* container = juce::DragAndDropContainer::findParentDragContainerFor (const_cast<juce::Component*> (&component)))
        return container->isDragAndDropActive();

    return false;
}

bool nearlyEqual (float a, float b) noexcept
{
    if (a == b)
        return true;
    const auto diff = std::abs (a - b);
    return diff <= FLT_MIN || diff <= FLT_EPSILON * std::max (std::abs (a), std::abs (b));
}
} // namespace ko
