#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/RackChannelComponent.h"
#include "UI/Main/RackView.h"
#include "UI/Main/UIState.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using ko::RackChannel;
using ko::RackChannelComponent;
using ko::RackView;

struct ShownAlert
{
    juce::String title, message;
    std::function<void (int)> callback;
};

/** A whole audio engine without a device and a rack view on the (Xvfb) desktop, 1600
    pixels wide like a full-HD main window below its 48-pixel toolbar. */
class RackViewTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ko::TouchModifiers::altLatch() = false;
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
        rack().clearAllChannels();
        rack().deviceInputs = 4;
        rack().deviceOutputs = 4;
        rack().deviceCountsKnown = true;
        rack().prepareToPlay (48000.0, 256);

        view = std::make_unique<RackView> (rack(), engine->scanManager, windows, engine->deviceManager);
        view->alertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
        { alerts.push_back ({ options.getTitle(), options.getMessage(), std::move (callback) }); };
        view->setBounds (0, 48, 1600, 1032);
        ko::test::tolerateXErrors();
        view->addToDesktop (0);
        view->setVisible (true);
    }

    void TearDown() override
    {
        ko::TouchModifiers::altLatch() = false;
        view.reset();
        rack().clearAllChannels();
        engine.reset();
    }

    ko::RackEngine& rack() { return engine->rackEngine; }

    void addChannels (int count, RackChannel::ChannelType type = RackChannel::mono)
    {
        for (int i = 0; i < count; ++i)
            rack().addChannel (type);
        view->rebuildRackUI();
    }

    int shownStrips() const
    {
        int shown = 0;
        for (int i = 0; i < view->getNumStrips(); ++i)
            shown += view->getStrip (i)->isVisible() ? 1 : 0;
        return shown;
    }

    std::vector<RackChannel*> rackOrder() const
    {
        return { engine->rackEngine.channels.begin(), engine->rackEngine.channels.end() };
    }

    juce::DragAndDropTarget::SourceDetails overBlockButton (const char* description, juce::Component* source, int j)
    {
        auto& button = view->blockButtons[(size_t) j];
        return { juce::var (description), source, view->getLocalPoint (&button, button.getLocalBounds().getCentre()) };
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    ko::PluginWindowManager windows;
    std::unique_ptr<RackView> view;
    std::vector<ShownAlert> alerts;
};

//==============================================================================
// Blocks, the shown strips and where the panel and the bar go for a number of channels.
TEST_F (RackViewTest, BlocksAndShownStripsFollowTheChannelCount)
{
    struct Case
    {
        int channels, block, blockCount, shown;
        bool barVisible, panelVisible;
        int panelX;
        const char* label;
    };

    const Case cases[] = {
        { 0, 0, 1, 0, false, true, 8, "Block 1 of 1" },      { 8, 0, 1, 8, false, true, 1256, "Block 1 of 1" },
        { 9, 0, 2, 8, true, false, -1, "Block 1 of 2" },     { 9, 1, 2, 1, true, true, 164, "Block 2 of 2" },
        { 48, 2, 6, 8, true, false, -1, "Block 3 of 6" },    { 48, 5, 6, 8, true, true, 1256, "Block 6 of 6" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, block " + juce::String (c.block));
        rack().clearAllChannels();
        addChannels (c.channels);
        view->showBlock (c.block);

        EXPECT_EQ (view->getNumStrips(), c.channels);
        EXPECT_EQ (view->getCurrentBlock(), c.block);
        EXPECT_EQ (view->getBlockCount(), c.blockCount);
        EXPECT_EQ (shownStrips(), c.shown);
        EXPECT_EQ (view->blockBar.isVisible(), c.barVisible);
        EXPECT_EQ (view->blockLabel.getText(), c.label);
        EXPECT_EQ (view->prevBlockButton.isEnabled(), c.block > 0);
        EXPECT_EQ (view->nextBlockButton.isEnabled(), c.block < c.blockCount - 1);
        EXPECT_EQ (view->addRemovePanel.isVisible(), c.panelVisible);
        if (c.panelVisible)
        {
            EXPECT_EQ (view->addRemovePanel.getX(), c.panelX);
        }

        // The shown strips are the block's, left to right at the strip pitch.
        for (int k = 0; k < c.shown; ++k)
        {
            auto* strip = view->getStrip (c.block * 8 + k);
            ASSERT_NE (strip, nullptr);
            EXPECT_TRUE (strip->isVisible());
            EXPECT_EQ (strip->getBounds(), juce::Rectangle<int> (8 + 156 * k, 4, 150, view->rackArea.getHeight() - 8));
        }

        for (int j = 0; j < RackView::numBlockButtons; ++j)
            EXPECT_EQ (view->blockButtons[(size_t) j].isEnabled(), c.channels > 8 * j) << "block button " << j;
    }

    // In a 1600-pixel window the rack area stays 1376 wide and left-aligned; a block beyond
    // the last shows the last.
    EXPECT_EQ (view->rackViewport.getBounds().withHeight (0), juce::Rectangle<int> (4, 4, 1376, 0));
    EXPECT_EQ (view->getLocalArea (&view->rackArea, view->rackArea.getLocalBounds()).withHeight (0),
               juce::Rectangle<int> (4, 4, 1376, 0));
    view->showBlock (9);
    EXPECT_EQ (view->getCurrentBlock(), 5);
}

// The rack area's width is the window's up to 1376, and a scroll bar, inside it, shows only
// when there is something to scroll that way: strips or the add/remove panel cut off, not the
// margin after them; the panel comes whole into view beside the vertical one. Sizes are the
// rack view's below the toolbar: a 1280 x 720 window, one at the main window's minimum width,
// a laptop's full screen at the host's scale for it, and two 1600-wide ones. With ten channels
// the first block is eight strips without the panel.
TEST_F (RackViewTest, ScrollBarsShowOnlyWhatThereIsToScroll)
{
    struct Case
    {
        int channels, block, width, height;
        bool upright, sideways;
    };
    const Case cases[] = {
        { 0, 0, 1280, 672, false, false }, { 3, 0, 1280, 672, true, false },  { 8, 0, 1280, 672, true, true },
        { 10, 0, 1280, 672, true, false }, { 10, 1, 1280, 672, true, false }, { 10, 0, 1200, 552, true, true },
        { 0, 0, 1458, 772, false, false }, { 8, 0, 1458, 772, true, true },   { 10, 0, 1458, 772, true, false },
        { 8, 0, 1600, 952, false, false }, { 3, 0, 1600, 700, true, false },  { 8, 0, 1600, 700, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, block " + juce::String (c.block) + ", in "
                      + juce::String (c.width) + " x " + juce::String (c.height));
        rack().clearAllChannels();
        addChannels (c.channels, RackChannel::stereo);
        view->showBlock (c.block);
        view->setSize (c.width, c.height);
        auto& viewport = view->rackViewport;

        const auto barHeight = c.channels > 8 ? RackView::blockBarHeight : 0;
        EXPECT_EQ (viewport.getBounds(),
                   juce::Rectangle<int> (4, 4, std::min (c.width, 1384) - 8, c.height - 50 - barHeight));
        auto& upright = viewport.getVerticalScrollBar();
        EXPECT_EQ (upright.isVisible(), c.upright);
        EXPECT_EQ (viewport.getHorizontalScrollBar().isVisible(), c.sideways);
        if (c.upright)
        {
            EXPECT_EQ (upright.getBounds().getRight(), viewport.getWidth());
        }

        // Scrolled as far right as it goes: the last strip and the panel lie wholly left of the
        // vertical bar.
        viewport.setViewPosition (view->rackArea.getWidth(), 0);
        const juce::Rectangle<int> shown (viewport.getX(), viewport.getY(), viewport.getMaximumVisibleWidth(),
                                          viewport.getMaximumVisibleHeight());
        auto* last = view->addRemovePanel.isVisible()
                         ? &view->addRemovePanel
                         : static_cast<juce::Component*> (view->getStrip (std::min (c.block * 8 + 7, c.channels - 1)));
        ASSERT_NE (last, nullptr);
        const auto area = view->getLocalArea (last, last->getLocalBounds());
        EXPECT_EQ (area.getIntersection (shown).getWidth(), area.getWidth()) << area.toString() << " in " << shown.toString();
        viewport.setViewPosition (0, 0);
    }
}

// A size that scrolls less far (a maximised window, full screen) clamps where the rack shows,
// and where it was scrolled to comes back with a size that allows it again.
TEST_F (RackViewTest, TheScrollPositionComesBackWithTheSize)
{
    addChannels (8, RackChannel::stereo);
    view->setSize (1280, 672);
    auto& viewport = view->rackViewport;
    viewport.setViewPosition (view->rackArea.getWidth(), view->rackArea.getHeight());
    const auto scrolled = viewport.getViewPosition();
    ASSERT_GT (scrolled.x, 0);
    ASSERT_GT (scrolled.y, 0);

    for (const auto& larger : { juce::Point<int> (1456, 749), juce::Point<int> (1458, 772), juce::Point<int> (1600, 952) })
    {
        view->setSize (larger.x, larger.y);
        EXPECT_NE (viewport.getViewPosition(), scrolled) << "clamped in " << larger.toString();
        view->setSize (1280, 672);
        EXPECT_EQ (viewport.getViewPosition(), scrolled) << "back from " << larger.toString();
    }

    // Scrolled while larger: that is where it comes back to, as far as it goes.
    view->setSize (1458, 772);
    viewport.setViewPosition (0, 10);
    view->setSize (1280, 672);
    EXPECT_EQ (viewport.getViewPosition(), juce::Point<int> (0, 10));

    // A rebuild keeps it too.
    viewport.setViewPosition (40, 50);
    view->rebuildRackUI();
    EXPECT_EQ (viewport.getViewPosition(), juce::Point<int> (40, 50));
}

// Another block is shown from its top and its first strip, however the one before was
// scrolled, by a button, an arrow or the removal of the last block's only channel; and a size
// change afterwards does not bring the old block's position back.
TEST_F (RackViewTest, AnotherBlockIsShownFromItsTop)
{
    addChannels (10, RackChannel::stereo);
    view->setSize (1200, 552);
    auto& viewport = view->rackViewport;
    const auto scrollToFarCorner = [&]
    {
        viewport.setViewPosition (view->rackArea.getWidth(), view->rackArea.getHeight());
        ASSERT_GT (viewport.getViewPosition().y, 0);
    };

    const std::pair<const char*, std::function<void()>> changes[] = {
        { "block button 9-16", [&] { view->blockButtons[1].onClick(); } },
        { "left arrow", [&] { view->prevBlockButton.onClick(); } },
        { "right arrow", [&] { view->nextBlockButton.onClick(); } },
        { "block button 1-8", [&] { view->blockButtons[0].onClick(); } },
    };
    for (const auto& [what, change] : changes)
    {
        SCOPED_TRACE (what);
        const auto before = view->getCurrentBlock();
        scrollToFarCorner();
        change();
        ASSERT_NE (view->getCurrentBlock(), before);
        EXPECT_EQ (viewport.getViewPosition().toString(), "0, 0");
        view->setSize (1280, 672);
        view->setSize (1200, 552);
        EXPECT_EQ (viewport.getViewPosition().toString(), "0, 0") << "after a size change";
    }

    // The same block again keeps where it is scrolled to.
    scrollToFarCorner();
    const auto scrolled = viewport.getViewPosition();
    view->showBlock (0);
    EXPECT_EQ (viewport.getViewPosition().toString(), scrolled.toString());

    // The last block's only channel removed while it is shown: the block before, from its top.
    view->showBlock (1);
    rack().removeChannel (9);
    view->rebuildRackUI();
    scrollToFarCorner();
    rack().removeChannel (8);
    view->rebuildRackUI();
    ASSERT_EQ (view->getCurrentBlock(), 0);
    EXPECT_EQ (viewport.getViewPosition().toString(), "0, 0");
}

// After an add or a remove (the main window's "+ Mono", "+ Stereo" and "-") the rack scrolls
// sideways just far enough for the whole add/remove panel to show and stays where it is up
// and down; a panel already whole in view, or not on show, moves nothing. In 1280 x 672 the
// area shows 1256 beside its vertical bar: eight strips put the panel's right edge at 1366,
// and the area scrolls to 118 at most.
TEST_F (RackViewTest, BringingThePanelIntoViewScrollsSidewaysJustEnough)
{
    struct Case
    {
        const char* what;
        int channels, block, width;
        juce::Point<int> from, to;
    };
    const Case cases[] = {
        { "cut off on the right", 8, 0, 1280, { 0, 30 }, { 110, 30 } },
        { "partly cut off", 8, 0, 1280, { 60, 30 }, { 110, 30 } },
        { "already whole, scrolled further", 8, 0, 1280, { 118, 30 }, { 118, 30 } },
        { "whole without scrolling", 3, 0, 1280, { 0, 30 }, { 0, 30 } },
        { "not on show beside the first block of ten", 10, 0, 1200, { 40, 30 }, { 40, 30 } },
        { "after the second block's two strips", 10, 1, 1280, { 0, 30 }, { 0, 30 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        rack().clearAllChannels();
        addChannels (c.channels, RackChannel::stereo);
        view->showBlock (c.block);
        view->setSize (c.width, 672);
        auto& viewport = view->rackViewport;
        viewport.setViewPosition (c.from);
        ASSERT_EQ (viewport.getViewPosition(), c.from);

        view->bringPanelIntoView();
        EXPECT_EQ (viewport.getViewPosition().toString(), c.to.toString());
        view->setSize (1600, 952);
        view->setSize (c.width, 672);
        EXPECT_EQ (viewport.getViewPosition().toString(), c.to.toString()) << "back from a larger size";
    }
}

TEST_F (RackViewTest, UnnamedChannelsGetTheirDefaultNameOnRebuild)
{
    addChannels (2);
    rack().channels[1]->name = "Vocal";
    view->rebuildRackUI();

    EXPECT_EQ (rack().channels[0]->name, "Channel " + juce::String (rack().channels[0]->displayNumber));
    EXPECT_EQ (view->getStrip (0)->nameLabel.getText(), rack().channels[0]->name);
    EXPECT_EQ (rack().channels[1]->name, "Vocal");
}

//==============================================================================
// Removing channels: the confirmation, the clamp of the shown block, Live mode.
TEST_F (RackViewTest, RemovingTheLastBlocksOnlyChannelShowsThePreviousBlock)
{
    addChannels (9);
    view->showBlock (1);
    auto* last = rack().channels[8];

    last->name = "Reverb return";
    view->getStrip (8)->onDeleteRequested();
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts.back().title, "Remove channel?");
    EXPECT_TRUE (alerts.back().message.startsWith ("Remove this channel (" + last->getDisplayNameForPath (0) + ")?"))
        << alerts.back().message;
    alerts.back().callback (1);

    EXPECT_EQ (rack().channels.size(), 8);
    EXPECT_FALSE (rack().channels.contains (last));
    EXPECT_EQ (view->getNumStrips(), 8);
    EXPECT_EQ (view->getCurrentBlock(), 0);
    EXPECT_FALSE (view->blockBar.isVisible());
    EXPECT_EQ (view->blockLabel.getText(), "Block 1 of 1");
    EXPECT_TRUE (engine->sessionManager.dirty);
}

TEST_F (RackViewTest, RemovalAnsweredLateOrCancelledLeavesTheRack)
{
    addChannels (3);
    view->getStrip (0)->onDeleteRequested();
    alerts.back().callback (0);
    EXPECT_EQ (rack().channels.size(), 3);

    // The channel leaves by another way before the answer comes: the answer is ignored.
    view->getStrip (1)->onDeleteRequested();
    rack().removeChannel (1);
    view->rebuildRackUI();
    alerts.back().callback (1);
    EXPECT_EQ (rack().channels.size(), 2);
}

//==============================================================================
// The display order: reorder and move change it, never the rack's own order.
TEST_F (RackViewTest, ReorderChangesTheDisplayOrderOnly)
{
    addChannels (4);
    const auto inRack = rackOrder();

    // The fourth dropped on the left half of the second, then the first after the last.
    view->getStrip (1)->onReorderRequested (*view->getStrip (3), false);
    EXPECT_EQ (view->getVisualOrder(), (std::vector<RackChannel*> { inRack[0], inRack[3], inRack[1], inRack[2] }));

    view->getStrip (3)->onReorderRequested (*view->getStrip (0), true);
    EXPECT_EQ (view->getVisualOrder(), (std::vector<RackChannel*> { inRack[3], inRack[1], inRack[2], inRack[0] }));

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (&view->getStrip (i)->getChannel(), view->getVisualOrder()[(size_t) i]);
    EXPECT_EQ (rackOrder(), inRack);

    // A new channel goes to the end; a removed one leaves without disturbing the rest.
    rack().addChannel (RackChannel::stereo);
    rack().removeChannel (1);
    view->rebuildRackUI();
    EXPECT_EQ (view->getVisualOrder(),
               (std::vector<RackChannel*> { inRack[3], inRack[2], inRack[0], rack().channels[3] }));
}

TEST_F (RackViewTest, StripDroppedOnABlockButtonMovesThere)
{
    addChannels (20);
    const auto inRack = rackOrder();
    auto* source = view->getStrip (2);

    ASSERT_TRUE (view->isInterestedInDragSource (overBlockButton ("ko-chan-reorder", source, 1)));
    view->itemDropped (overBlockButton ("ko-chan-reorder", source, 1));

    EXPECT_EQ (view->getVisualOrder()[8], inRack[2]);
    EXPECT_EQ (view->getCurrentBlock(), 1);
    EXPECT_EQ (view->getDragHoverBlock(), -1);
    EXPECT_EQ (rackOrder(), inRack);

    // Past the end of a shorter list it becomes the last strip, and the last block shows.
    view->moveChannelToBlock (*inRack[0], 5);
    EXPECT_EQ (view->getVisualOrder().back(), inRack[0]);
    EXPECT_EQ (view->getCurrentBlock(), 2);
}

TEST_F (RackViewTest, AltDropCopiesTheChannelIntoTheBlock)
{
    addChannels (20);
    auto& original = *rack().channels[2];
    original.name = "Vocal";
    original.colourTag = 0xffcc3333;
    rack().addChannel (RackChannel::stereo);
    view->rebuildRackUI();
    auto& stereo = *rack().channels[20];

    ko::TouchModifiers::altLatch() = true;
    engine->sessionManager.dirty = false;
    view->itemDropped (overBlockButton ("ko-chan-reorder", view->getStrip (2), 1));

    ASSERT_EQ (rack().channels.size(), 22);
    auto& copy = *rack().channels[21];
    EXPECT_EQ (copy.name, "Vocal copy");
    EXPECT_EQ (copy.colourTag, original.colourTag);
    EXPECT_EQ (copy.type, RackChannel::mono);
    EXPECT_EQ (view->getVisualOrder()[8], &copy);
    EXPECT_EQ (view->getCurrentBlock(), 1);
    EXPECT_TRUE (engine->sessionManager.dirty);

    // An unnamed source gives a copy named by the rebuild, of the source's type.
    stereo.name.clear();
    view->copyChannelToBlock (stereo, 0);
    ASSERT_EQ (rack().channels.size(), 23);
    EXPECT_EQ (rack().channels[22]->type, RackChannel::stereo);
    EXPECT_EQ (rack().channels[22]->name, "Channel " + juce::String (rack().channels[22]->displayNumber));
    EXPECT_EQ (view->getVisualOrder()[0], rack().channels[22]);
}

TEST_F (RackViewTest, DragsOverBlockButtonsSwitchTheShownBlockOnly)
{
    addChannels (30);
    juce::Component plainSource;

    EXPECT_FALSE (view->isInterestedInDragSource (overBlockButton ("ko-chan-copy", &plainSource, 2)));
    EXPECT_FALSE (view->isInterestedInDragSource (overBlockButton ("something", &plainSource, 2)));
    ASSERT_TRUE (view->isInterestedInDragSource (overBlockButton ("ko-slot", &plainSource, 2)));

    view->itemDragMove (overBlockButton ("ko-slot", &plainSource, 2));
    EXPECT_EQ (view->getCurrentBlock(), 2);
    EXPECT_EQ (view->blockButtons[2].findColour (juce::TextButton::buttonColourId), juce::Colour (0xff00ffff));

    // A block that does not exist yet is highlighted and enabled, but not shown.
    view->itemDragMove (overBlockButton ("ko-slot", &plainSource, 5));
    EXPECT_EQ (view->getCurrentBlock(), 2);
    EXPECT_EQ (view->getDragHoverBlock(), 5);
    EXPECT_TRUE (view->blockButtons[5].isEnabled());

    view->itemDragExit (overBlockButton ("ko-slot", &plainSource, 5));
    EXPECT_FALSE (view->blockButtons[5].isEnabled());
    EXPECT_EQ (view->blockButtons[2].findColour (juce::TextButton::buttonColourId), juce::Colour (0xff3a8ca8));

    // Inserts dropped on a block button change nothing but the shown block.
    const auto before = view->getVisualOrder();
    view->itemDragMove (overBlockButton ("ko-chan-copy", view->getStrip (16), 0));
    view->itemDropped (overBlockButton ("ko-chan-copy", view->getStrip (0), 0));
    EXPECT_EQ (view->getCurrentBlock(), 0);
    EXPECT_EQ (view->getVisualOrder(), before);
    EXPECT_EQ (rack().channels.size(), 30);
}

//==============================================================================
// What copies refuse: Live mode (channel copy and inserts copy) and the channel limit.
TEST_F (RackViewTest, CopiesAreRefusedInLiveModeAndAtTheChannelLimit)
{
    addChannels (10);
    engine->performanceMode.setMode (ko::PerformanceMode::Live);
    ko::TouchModifiers::altLatch() = true;

    view->itemDropped (overBlockButton ("ko-chan-reorder", view->getStrip (0), 1));
    ASSERT_EQ (alerts.size(), 1u);
    EXPECT_EQ (alerts.back().title, "Locked in Live Mode");
    EXPECT_TRUE (alerts.back().message.startsWith ("Copying a channel loads plugins"));
    EXPECT_EQ (rack().channels.size(), 10);

    // The inserts copy loads up to eight plugins: refused the same way.
    view->getStrip (1)->onCopyInsertsRequested (*view->getStrip (0));
    ASSERT_EQ (alerts.size(), 2u);
    EXPECT_EQ (alerts.back().title, "Locked in Live Mode");
    EXPECT_EQ (rack().pluginsLoading.load(), 0);

    // A removal in Live mode of a channel without plugins is still allowed to ask.
    view->getStrip (0)->onDeleteRequested();
    EXPECT_EQ (alerts.back().title, "Remove channel?");

    engine->performanceMode.setMode (ko::PerformanceMode::Config);
    for (int i = rack().channels.size(); i < ko::RackEngine::maxChannels; ++i)
        rack().addChannel (RackChannel::mono);
    view->rebuildRackUI();
    view->itemDropped (overBlockButton ("ko-chan-reorder", view->getStrip (0), 1));
    EXPECT_EQ (alerts.back().title, "Channel limit");
    EXPECT_EQ (rack().channels.size(), ko::RackEngine::maxChannels);
}

//==============================================================================
// The audio thread only tries the rack lock: a rebuild must leave it free while it
// builds strips, or the whole rack plays silence for that time.
TEST_F (RackViewTest, RebuildLeavesTheRackLockFreeWhileBuildingStrips)
{
    addChannels (12);
    std::atomic<int> tries { 0 }, refused { 0 };

    view->onStripBuilt = [&] (RackChannelComponent&)
    {
        std::thread audio ([&]
        {
            const juce::ScopedTryLock lock (rack().getCallbackLock());
            ++tries;
            if (! lock.isLocked())
                ++refused;
        });
        audio.join();
    };

    view->rebuildRackUI();
    view->moveChannelToBlock (*rack().channels[0], 1);

    EXPECT_EQ (tries.load(), 24);
    EXPECT_EQ (refused.load(), 0);
}
} // namespace
