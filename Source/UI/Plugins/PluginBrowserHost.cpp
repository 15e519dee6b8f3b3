/*
 * Opens a plugin picker as a child of the host, in place of the one open before, and lays it out
 * beside the slot that asked for it. A picker that closes itself only posts its deletion, and the
 * posted call checks again that the host and that same picker are still there.
 */
#include "UI/Plugins/PluginBrowserHost.h"

namespace ko
{
PluginBrowserHost::~PluginBrowserHost()
{
    *alive = false;
    pluginBrowser.reset();
}

juce::Component& PluginBrowserHost::hostComponent()
{
    auto* component = dynamic_cast<juce::Component*> (this);
    jassert (component != nullptr); // a host is always a component
    return *component;
}

void PluginBrowserHost::closePluginBrowser()
{
    // The member is emptied before the picker is destroyed, so code run by its destructor finds
    // getPluginBrowser() null.
    auto old = std::move (pluginBrowser);
    old.reset();
}

void PluginBrowserHost::showPluginBrowser (const juce::String& title,
                                           const juce::Array<juce::PluginDescription>& plugins,
                                           PluginPickerDialog::Chosen chosen, PluginPickerDialog::Latency latency,
                                           juce::Component* anchor)
{
    JUCE_ASSERT_MESSAGE_THREAD
    closePluginBrowser();

    auto& host = hostComponent();
    pluginBrowser = std::make_unique<PluginPickerDialog> (plugins, std::move (chosen), std::move (latency));
    auto* picker = pluginBrowser.get();
    picker->setPanelMode (title);

    // The picker calls this from inside its own handlers: it is deleted on the next turn.
    std::weak_ptr<bool> hostAlive = alive;
    juce::Component::SafePointer<PluginPickerDialog> which (picker);
    picker->onClose = [this, hostAlive, which]
    {
        juce::MessageManager::callAsync (
            [this, hostAlive, which]
            {
                // The picker may have been closed or replaced since the call was posted; a newer
                // one must not be deleted in its place.
                if (hostAlive.expired() || which == nullptr || pluginBrowser.get() != which.getComponent())
                    return;

                // The focus goes with it: keys reach the rack again.
                const bool hadFocus = which->hasKeyboardFocus (true);
                closePluginBrowser();

                if (auto& host = hostComponent(); hadFocus && host.isShowing())
                    host.grabKeyboardFocus();
            });
    };

    auto anchorBounds = anchor != nullptr ? host.getLocalArea (anchor, anchor->getLocalBounds())
                                          : juce::Rectangle<int> (host.getWidth() / 2, getRackViewTop(), 0, 0);
    picker->setBounds (placePicker (host.getWidth(), host.getHeight(), getRackViewTop(), anchorBounds));
    host.addAndMakeVisible (*picker);
    keepWindowsClearOf (*picker);
    picker->toFront (true);
}

juce::Rectangle<int> PluginBrowserHost::placePicker (int W, int H, int T, juce::Rectangle<int> S)
{
    const int right = W - (S.getX() + S.getWidth()) - 24;
    const int left = S.getX() - 24;
    int w = 0;
    int x = 0;

    // The roomier side wins, and a tie goes right. In a host 1200 wide, an anchor at x 100 and 200
    // wide leaves 876 on the right against 76: the picker is 700 wide at x 308.
    if (right >= left)
    {
        w = juce::jlimit (460, 700, right);
        x = juce::jmin (W - w - 16, S.getX() + S.getWidth() + 8);
    }
    else
    {
        w = S.getX() < 484 ? 460 : juce::jmin (left, 700);
        x = juce::jmax (16, S.getX() - w - 8);
    }

    // The height is at least 340, and the top moves up to fit it. With H 400 and T 100, h is 340
    // and y is 44, which leaves 16 below.
    const int h = juce::jmax (H - T, 356) - 16;
    const int y = T < 16 ? 16 : juce::jmin (T, juce::jmax (H - h, 32) - 16);
    return { x, y, w, h };
}
} // namespace ko
