/*
 * Exercises the welcome panel's choices, layout, dragging and update notice, with the fixture
 * recording what the panel reports. A panel from make belongs to the test; showPanel hands one
 * over to be shown modally, and from then on it is followed through a safe pointer that turns null
 * when the closed panel is deleted. Clicks, deletion and update answers arrive through the message
 * loop, so tests pump it or wait for a condition before checking. TearDown closes what is left and
 * waits for update checks before the feed address is reset.
 */
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/HomeTest.h"
#include "Support/LocalHttpServer.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Main/UpdateChecker.h"
#include "UI/Main/WelcomeSessionPanel.h"

#include <memory>
#include <optional>
#include <vector>

namespace
{
using ko::UpdateChecker;
using ko::WelcomeSessionPanel;
using Rect = juce::Rectangle<int>;

// One report from the panel's callback. Codes 1 to 3 come from the new, open and continue buttons
// with an empty path; 4 comes from a recent session and carries its path.
struct Choice
{
    int code;
    juce::String path;
};

/** Panels built from real session folders under the test's home, with the update feed
    pointed at a closed port so no check ever reports anything by itself. Choices, modal
    return values and opened addresses are recorded. */
class WelcomePanelTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors();
        UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/latest.json");
    }

    void TearDown() override
    {
        // Ending the modal state and pumping lets a shown panel close in the normal way, after
        // which the safe pointer is null and the delete does nothing. A panel still alive is
        // deleted here, while the fixture members its callbacks write to still exist.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        ko::test::pumpMessagesFor (20);
        delete panel.getComponent();
        // Each panel starts a check of its own; none may outlive the test program.
        EXPECT_TRUE (UpdateChecker::stopPendingChecks (5000));
        // Comes after the wait, so that a check still under way does not see the address change.
        UpdateChecker::setFeedUrlForTesting ({});
    }

    /** n session files, newest first: "<home>/Sessions/Show <i>/session.kosn". */
    juce::StringArray makeRecents (int n)
    {
        juce::StringArray paths;
        const auto parent = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Sessions");
        for (int i = 1; i <= n; ++i)
        {
            auto file = parent.getChildFile ("Show " + juce::String (i)).getChildFile ("session.kosn");
            // Also makes the missing folders and leaves an existing file alone, so a second call
            // with the same n yields the same paths. The choice test relies on that.
            file.create();
            paths.add (file.getFullPathName());
        }
        return paths;
    }

    std::unique_ptr<WelcomeSessionPanel> make (int recentCount)
    {
        auto p = std::make_unique<WelcomeSessionPanel> (makeRecents (recentCount), deviceManager,
                                                        [this] (int code, juce::String path) {
                                                            choices.push_back ({ code, path });
                                                        });
        // Records the address instead of opening it, and reports success to the panel.
        p->urlOpener = [this] (const juce::String& url)
        {
            opened.add (url);
            return true;
        };
        return p;
    }

    /** A panel on the desktop, modal, as the main window shows it. */
    WelcomeSessionPanel& showPanel (int recentCount)
    {
        // Ownership passes to show. The reference returned below is valid only until the panel
        // closes and is deleted.
        panel = WelcomeSessionPanel::show (make (recentCount), [this] (int r) { modalResult = r; });
        ko::test::pumpMessagesFor (30);
        return *panel;
    }

    static Rect primaryUserArea() { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea; }

    /** A press (and optionally a drag) of the left button, delivered to the window as the
        windowing system would deliver it. */
    static void pressAndDrag (juce::Component& window, juce::Point<float> at, juce::Point<float> by = {})
    {
        auto* peer = window.getPeer();
        ASSERT_NE (peer, nullptr);
        const auto left = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
        auto t = juce::Time::currentTimeMillis();
        // A window being dragged follows the live pointer, so the pointer moves as well, on
        // the screen as it was at the press.
        const auto origin = peer->localToGlobal (juce::Point<float>());
        // p is relative to where the window stood at the press, and origin holds that place on the
        // screen. globalToLocal then allows for movement since: once the window has moved 20 to
        // the right, a point 40 right of the press is only 20 right of it inside the window.
        auto send = [peer, origin, &t] (juce::Point<float> p, juce::ModifierKeys mods)
        {
            juce::Desktop::setMousePosition ((origin + p).roundToInt());
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, peer->globalToLocal (origin + p),
                                    mods, 0.0f, 0.0f, t += 10);
        };
        // A move without a button puts the pointer on the spot before the press.
        send (at, {});
        send (at, left);
        // Without an offset the gesture is a plain click; otherwise the drag arrives in two steps,
        // halfway and full.
        if (by != juce::Point<float>())
        {
            send (at + by / 2, left);
            send (at + by, left);
        }
        send (at + by, {});
        ko::test::pumpMessagesFor (30);
    }

    juce::AudioDeviceManager deviceManager;
    juce::Component::SafePointer<WelcomeSessionPanel> panel;
    std::vector<Choice> choices;
    // Empty until the modal state ends, which keeps a panel that never closed apart from one
    // closed with 0.
    std::optional<int> modalResult;
    juce::StringArray opened;
};

//==============================================================================
TEST_F (WelcomePanelTest, HeightFollowsTheRecentCountAndTheUpdateRow)
{
    struct Case
    {
        int recents, height;
    };
    // The base height is 540. Recents add 54 for their heading and 42 per button: 540 + 54 + 3 *
    // 42 = 720. Nine are capped at six buttons, giving 540 + 54 + 6 * 42 = 846.
    for (const auto c : { Case { 0, 540 }, Case { 3, 720 }, Case { 9, 846 } })
    {
        SCOPED_TRACE (c.recents);
        auto p = make (c.recents);
        EXPECT_EQ (p->getWidth(), 640);
        EXPECT_EQ (p->getHeight(), c.height);

        // Differs from the initial 640, so falling back to that width when the update row adds its
        // 42 would show.
        p->setSize (700, p->getHeight());
        p->showUpdate ("2.0.0", {});
        EXPECT_EQ (p->getHeight(), c.height + 42);
        EXPECT_EQ (p->getWidth(), 700) << "a later height change keeps the width";
    }
}

TEST_F (WelcomePanelTest, TheSixNewestRecentsGetButtonsNamedAfterTheirFolders)
{
    auto none = make (0);
    EXPECT_EQ (none->getNumRecentButtons(), 0);
    EXPECT_FALSE (none->getRecentListLabel().isVisible());

    auto p = make (9);
    // Stops the test on a wrong count, since the loop dereferences six buttons.
    ASSERT_EQ (p->getNumRecentButtons(), 6);
    EXPECT_TRUE (p->getRecentListLabel().isVisible());
    EXPECT_EQ (p->getRecentListLabel().getText(), "Recent sessions");
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (p->getRecentButton (i)->getButtonText(), "Show " + juce::String (i + 1));
        EXPECT_TRUE (p->getRecentButton (i)->isVisible());
    }
}

TEST_F (WelcomePanelTest, ShownPanelIsAFocusableUndecoratedWindowCentredOnThePrimaryDisplay)
{
    auto& p = showPanel (0);

    auto* peer = p.getPeer();
    ASSERT_NE (peer, nullptr);
    // No title bar and not temporary (JUCE adds the transparency flag for the round corners).
    EXPECT_EQ (peer->getStyleFlags() & ~juce::ComponentPeer::windowIsSemiTransparent,
               juce::ComponentPeer::windowHasDropShadow);
    EXPECT_TRUE (p.isCurrentlyModal());
    EXPECT_TRUE (p.isVisible());
    // The user area leaves out taskbars and docks, so its centre can differ from that of the whole
    // screen.
    EXPECT_EQ (p.getBounds().getCentre(), primaryUserArea().getCentre());
    EXPECT_EQ (p.getBounds().getWidth(), 640);
    EXPECT_EQ (p.getBounds().getHeight(), 540);
}

TEST_F (WelcomePanelTest, EachChoiceReportsItsCodeAndClosesThePanelWithIt)
{
    struct Case
    {
        const char* name;
        std::function<juce::Button&(WelcomeSessionPanel&)> button;
        int code;
        int recentIndex; // -1: the path is empty
    };
    const std::vector<Case> cases {
        { "new", [] (WelcomeSessionPanel& p) -> juce::Button& { return p.getNewButton(); }, 1, -1 },
        { "open", [] (WelcomeSessionPanel& p) -> juce::Button& { return p.getOpenButton(); }, 2, -1 },
        { "continue", [] (WelcomeSessionPanel& p) -> juce::Button& { return p.getContinueButton(); }, 3, -1 },
        { "second recent", [] (WelcomeSessionPanel& p) -> juce::Button& { return *p.getRecentButton (1); }, 4, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        choices.clear();
        modalResult.reset();
        auto& p = showPanel (3);
        const auto expectedPath = c.recentIndex < 0 ? juce::String() : makeRecents (3)[c.recentIndex];

        // Once the wait below succeeds the panel is deleted and p dangles, so the later checks use
        // only what the fixture recorded.
        c.button (p).triggerClick();
        ASSERT_TRUE (ko::test::pumpUntil ([this] { return panel == nullptr; }, 2000)) << "panel not deleted";

        ASSERT_EQ (choices.size(), 1u);
        EXPECT_EQ (choices[0].code, c.code);
        EXPECT_EQ (choices[0].path, expectedPath);
        EXPECT_EQ (modalResult, c.code);
    }
}

TEST_F (WelcomePanelTest, AClickOnAnotherWindowClosesWithZeroAndNoChoice)
{
    juce::Component mainWindow;
    mainWindow.setBounds (0, 0, 400, 300);
    mainWindow.addToDesktop (0);
    mainWindow.setVisible (true);

    showPanel (3);
    // The modal panel blocks this window. JUCE tells the modal component about such an attempt
    // instead of delivering a normal click, and the panel is expected to close in answer.
    pressAndDrag (mainWindow, { 20.0f, 20.0f });

    EXPECT_TRUE (ko::test::pumpUntil ([this] { return panel == nullptr; }, 2000));
    EXPECT_EQ (modalResult, 0);
    EXPECT_TRUE (choices.empty());
}

//==============================================================================
TEST_F (WelcomePanelTest, LayoutAt640Wide)
{
    auto& p = showPanel (3); // 640 x 720
    ASSERT_EQ (p.getHeight(), 720);

    struct Case
    {
        const char* name;
        juce::Component& child;
        Rect bounds;
    };
    // Full-width children span 640 less 24 on each side, 592. The large buttons are 66 apart from
    // y 232, and recent buttons 42 apart from 478, so the third is at 478 + 2 * 42 = 562. The
    // resizer ends exactly at the corner, 622 + 18 = 640 and 702 + 18 = 720.
    const Case plain[] = {
        { "title", p.getTitleLabel(), { 24, 18, 592, 44 } },
        { "subtitle", p.getSubtitleLabel(), { 24, 70, 592, 26 } },
        { "device chooser", p.getDeviceChooser(), { 24, 114, 592, 106 } },
        { "new", p.getNewButton(), { 24, 232, 592, 56 } },
        { "open", p.getOpenButton(), { 24, 298, 592, 56 } },
        { "continue", p.getContinueButton(), { 24, 364, 592, 56 } },
        { "recent label", p.getRecentListLabel(), { 24, 440, 592, 30 } },
        { "recent 1", *p.getRecentButton (0), { 24, 478, 592, 38 } },
        { "recent 3", *p.getRecentButton (2), { 24, 562, 592, 38 } },
        { "resizer", p.getCornerResizer(), { 622, 702, 18, 18 } },
    };
    for (const auto& c : plain)
        EXPECT_EQ (c.child.getBounds(), c.bounds) << c.name;

    p.showUpdate ("2.0.0", {});
    ASSERT_EQ (p.getHeight(), 762);
    // The update row takes the subtitle's place at y 70; its 30 pixels and a gap of 12 push the
    // rest down by 42, so continue goes from 364 to 406. Across, 358 + 12 + 150 + 8 + 64 fills the
    // 592.
    const Case withUpdate[] = {
        { "update label", p.getUpdateLabel(), { 24, 70, 358, 30 } },
        { "update now", p.getUpdateNowButton(), { 394, 70, 150, 30 } },
        { "no", p.getNoButton(), { 552, 70, 64, 30 } },
        { "subtitle", p.getSubtitleLabel(), { 24, 112, 592, 26 } },
        { "continue", p.getContinueButton(), { 24, 406, 592, 56 } },
        { "recent 3", *p.getRecentButton (2), { 24, 604, 592, 38 } },
    };
    for (const auto& c : withUpdate)
        EXPECT_EQ (c.child.getBounds(), c.bounds) << c.name;
}

TEST_F (WelcomePanelTest, ASqueezedPanelNeverGivesAChildANegativeOrOutsideBox)
{
    auto p = make (9);
    p->showUpdate ("2.0.0", {});
    // Six recents and the update row need 846 + 42 = 888 pixels, so at 420 the lower children have
    // to give up their height.
    p->setSize (560, 420);
    for (auto* child : p->getChildren())
    {
        EXPECT_GE (child->getHeight(), 0);
        EXPECT_LE (child->getBottom(), 420) << child->getName();
    }
    EXPECT_EQ (p->getRecentButton (5)->getHeight(), 0);
}

TEST_F (WelcomePanelTest, PaintsARoundedPanelWithAnOutline)
{
    auto p = make (0);
    const auto image = p->createComponentSnapshot (p->getLocalBounds(), true, 1.0f);
    // x 10 lies in the 24 pixel side margin, clear of the children, so this is the panel's own
    // fill.
    EXPECT_EQ (image.getPixelAt (10, 300), juce::Colour (0xff1e1e2e));
    // The fill's green is only 0x1e, so a value above 0x70 has to come from the outline.
    EXPECT_GT (image.getPixelAt (300, 0).getGreen(), 0x70) << "outline along the top";
    EXPECT_TRUE (image.getPixelAt (0, 0).isTransparent()) << "rounded corner";
}

TEST_F (WelcomePanelTest, DragsByTheTitleAndResizesOnlyWithinLimits)
{
    auto& p = showPanel (0);
    const auto start = p.getScreenPosition();

    pressAndDrag (p, p.getTitleLabel().getBounds().getCentre().toFloat(), { 40.0f, 25.0f });
    EXPECT_EQ (p.getScreenPosition(), start + juce::Point<int> (40, 25));

    struct Case
    {
        float dx, dy;
        int width, height;
    };
    // The first drag asks for 240 x 140 and stops at 560 x 420. The second starts from that size,
    // asks for 2560 x 2420 and stops at 1400 x 1200.
    for (const auto c : { Case { -400.0f, -400.0f, 560, 420 }, Case { 2000.0f, 2000.0f, 1400, 1200 } })
    {
        // Read again for each case, because the resizer moves with the panel's size.
        const auto corner = p.getCornerResizer().getBounds().getCentre().toFloat();
        pressAndDrag (p, corner, { c.dx, c.dy });
        EXPECT_EQ (p.getWidth(), c.width);
        EXPECT_EQ (p.getHeight(), c.height);
    }
}

//==============================================================================
TEST_F (WelcomePanelTest, AnUpdateReportAddsTheRowAndRecentresNoRemovesItInPlace)
{
    auto& p = showPanel (3);
    EXPECT_FALSE (p.isUpdateRowVisible());
    EXPECT_FALSE (p.getUpdateLabel().isVisible());

    // Moved off centre so that the recentring done by showUpdate can be seen.
    p.setTopLeftPosition (10, 20);
    p.showUpdate ("2.3.4", "https://www.corradine.com/descargas/x.dmg");
    EXPECT_TRUE (p.isUpdateRowVisible());
    EXPECT_EQ (p.getUpdateLabel().getText(), "Update available  (2.3.4)");
    for (auto* c : { (juce::Component*) &p.getUpdateLabel(), (juce::Component*) &p.getUpdateNowButton(),
                     (juce::Component*) &p.getNoButton() })
        EXPECT_TRUE (c->isVisible());
    EXPECT_EQ (p.getHeight(), 762);
    EXPECT_EQ (p.getBounds().getCentre(), primaryUserArea().getCentre());

    // Moved off centre again: "No" must keep this corner, with only the height dropping from 762
    // to 720.
    p.setTopLeftPosition (10, 20);
    p.getNoButton().triggerClick();
    ko::test::pumpMessagesFor (30);
    EXPECT_FALSE (p.isUpdateRowVisible());
    EXPECT_FALSE (p.getUpdateLabel().isVisible());
    EXPECT_FALSE (p.getUpdateNowButton().isVisible());
    EXPECT_FALSE (p.getNoButton().isVisible());
    EXPECT_EQ (p.getBounds(), Rect (10, 20, 640, 720));
    EXPECT_TRUE (p.isCurrentlyModal()) << "\"No\" only hides the notice";
    EXPECT_TRUE (choices.empty());
}

TEST_F (WelcomePanelTest, UpdateNowOpensOnlyTheMakersAddressesElseTheProductPage)
{
    const auto productPage = UpdateChecker::productPageUrl();
    struct Case
    {
        const char* reported;
        juce::String expected;
    };
    // Both scheme and host decide whether the reported address is used. Letter case in the host is
    // ignored and comes out lower case. Plain http, a host that merely begins with the expected
    // name, and an empty report all lead to the product page.
    const Case cases[] = {
        { "https://www.corradine.com/descargas/KO-2.0.dmg", "https://www.corradine.com/descargas/KO-2.0.dmg" },
        { "https://WWW.Corradine.COM/descargas/KO-2.0.dmg", "https://www.corradine.com/descargas/KO-2.0.dmg" },
        { "http://www.corradine.com/descargas/KO-2.0.dmg", productPage },
        { "https://www.corradine.com.evil.example/x", productPage },
        { "", productPage },
    };

    auto& p = showPanel (0);
    for (const auto& c : cases)
    {
        opened.clear();
        p.showUpdate ("2.0", c.reported);
        p.getUpdateNowButton().triggerClick();
        ko::test::pumpMessagesFor (20);
        ASSERT_EQ (opened.size(), 1) << c.reported;
        EXPECT_EQ (opened[0], c.expected) << c.reported;
    }
    EXPECT_TRUE (p.isCurrentlyModal()) << "the panel stays open";
    EXPECT_TRUE (choices.empty());
}

TEST_F (WelcomePanelTest, ThePanelsOwnUpdateCheckShowsTheRowWhenTheFeedHasANewerVersion)
{
    ko::test::LocalHttpServer server (
        [] (juce::StreamingSocket& s) {
            ko::test::LocalHttpServer::sendJson (
                s, R"({"version":"9.0.0","url":"https://www.corradine.com/descargas/ko9"})");
        });
    ASSERT_TRUE (server.ok());
    // Has to come before showPanel, since the panel starts its check without being asked.
    UpdateChecker::setFeedUrlForTesting (server.url (UpdateChecker::feedPath));

    auto& p = showPanel (0);
    ASSERT_TRUE (ko::test::pumpUntil ([&p] { return p.isUpdateRowVisible(); }, 15000));
    EXPECT_EQ (p.getUpdateLabel().getText(), "Update available  (9.0.0)");
    p.getUpdateNowButton().triggerClick();
    ko::test::pumpMessagesFor (20);
    // The feed's address is https on the accepted host, so it reaches the opener unchanged, and
    // just once.
    EXPECT_EQ (opened, juce::StringArray ("https://www.corradine.com/descargas/ko9"));
}

TEST_F (WelcomePanelTest, AnUnreachableFeedLeavesTheRowHidden)
{
    auto& p = showPanel (0);
    // The closed port refuses at once; give the check's answer time to arrive.
    ko::test::pumpMessagesFor (500);
    EXPECT_FALSE (p.isUpdateRowVisible());
    // Still the base height; the update row would have made it 582.
    EXPECT_EQ (p.getHeight(), 540);
}
} // namespace
