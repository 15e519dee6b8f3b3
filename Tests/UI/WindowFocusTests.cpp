#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Support/FramedWindows.h"
#include "Support/MessagePump.h"
#include "Support/PrivateDisplay.h"
#include "Support/RealMouse.h"
#include "Support/Subprocess.h"
#include "Support/TestDisplay.h"
#include "Support/WindowSystemView.h"
#include "Support/ZamRack.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UiScale.h"
#include "UI/Main/WelcomeSessionPanel.h"
#include "UI/Main/WindowFit.h"
#include "UI/Plugins/PluginPickerDialog.h"
#include "UI/Settings/SettingsWindow.h"

#include <X11/Xlib.h>
// X11 names one of its event types KeyPress; in this file the name is JUCE's class.
#undef KeyPress

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Where typed keys go on a 1280 x 720 display with a real window manager: into the plugin
// picker's search field as soon as it opens, and back to the main window once a window of
// the host closes. Keys and clicks are real X events (xdotool), sent to whatever window
// the window manager gave the focus, as a person's would be.
namespace
{
using R = juce::Rectangle<int>;

constexpr int screenWidth = 1280, screenHeight = 720;

const auto outerBounds = &ko::WindowFit::outerBounds;
using ko::test::PrivateDisplayEnvironment;
using ko::test::waitUntilFramed;

[[maybe_unused]] auto* const environment
    = ::testing::AddGlobalTestEnvironment (new PrivateDisplayEnvironment (screenWidth, screenHeight));

using ko::test::clickAt;
using ko::test::xdotool;

bool typeText (const std::string& text)
{
    return xdotool ({ "type", "--delay", "20", text });
}

bool pressKey (const std::string& key)
{
    return xdotool ({ "key", key });
}

juce::String focusedWindowName()
{
    ko::test::Subprocess tool;
    if (! tool.start ({ "xdotool", "getwindowfocus", "getwindowname" }))
        return {};
    tool.waitForExit (5000);
    return tool.output().trim();
}

// Where the window system has the inside of a window (no title bar or borders), asked on a
// connection of the test's own, as another program sees it; nothing while it is not mapped.
std::optional<juce::Point<int>> clientOrigin (juce::Component& window)
{
    auto* peer = window.getPeer();
    if (peer == nullptr)
        return std::nullopt;
    juce::String why;
    std::unique_ptr<::Display, int (*) (::Display*)> display (
        ko::test::openXConnection (ko::test::testDisplayName(), why), ::XCloseDisplay);
    if (display == nullptr)
        ADD_FAILURE() << why;
    const auto handle = (::Window) reinterpret_cast<juce::pointer_sized_uint> (peer->getNativeHandle());
    ::XWindowAttributes attributes {};
    ::Window child = 0;
    int x = 0, y = 0;
    if (display == nullptr || ::XGetWindowAttributes (display.get(), handle, &attributes) == 0
        || attributes.map_state != IsViewable
        || ::XTranslateCoordinates (display.get(), handle, attributes.root, 0, 0, &x, &y, &child) == 0)
        return std::nullopt;
    return juce::Point<int> (x, y);
}

class WindowFocusTest : public ko::test::FramedHostTest
{
protected:
    void SetUp() override
    {
        FramedHostTest::SetUp();
        if (HasFatalFailure())
            return;
        juce::Desktop::getInstance().setGlobalScaleFactor (uiScale());

        // Eight stereo channels; the even ones hold two plugins, the rest are empty.
        ko::test::fillRackWithZamChannels (*engine, 8, [] (int c) { return c % 2 == 0 ? 2 : 0; });

        mainWindow = std::make_unique<ko::MainWindow> ("Corradine Stagebay", &properties);
        main = new ko::MainComponent (*engine);
        // An untitled session: Ctrl+S asks for its name.
        main->namePrompter = [this] (const juce::String&, const juce::String&, std::function<void (juce::String)> done)
        {
            ++saveRequests;
            done ({});
        };
        mainWindow->setContentOwned (main, true);
        mainWindow->centreFitted (screenWidth, screenHeight);
        mainWindow->setVisible (true);
        ASSERT_TRUE (waitUntilFramed (*mainWindow, 500));

        // A person's first click, on the toolbar's empty middle.
        ASSERT_TRUE (clickAt (main->localPointToGlobal (juce::Point<int> (main->getWidth() / 2, 8))));
    }

    void TearDown() override
    {
        ko::SettingsWindow::close();
        if (main != nullptr)
            main->pluginWindows.closeAll();
        FramedHostTest::TearDown();
        juce::Desktop::getInstance().setGlobalScaleFactor (1.0f);
    }

    virtual float uiScale() const { return 1.0f; }

    ko::SlotComponent& slot (int channel, int index) const
    {
        return *main->rackView.getStrip (channel)->slots[(size_t) index];
    }

    // Opens the editor of a filled slot with a click on its header, as a person would.
    ko::PluginWindow* openEditor (int channel, int index)
    {
        auto& s = slot (channel, index);
        if (! clickAt (s.localPointToGlobal (juce::Point<int> (s.getWidth() / 2, 6))))
            return nullptr;
        auto* node = engine->rackEngine.channels[channel]->graph->slotNodes[(size_t) index].get();
        ko::PluginWindow* window = nullptr;
        ko::test::pumpUntil (
            [&]
            {
                window = main->pluginWindows.findWindowFor (node);
                return window != nullptr && window->isShowing();
            },
            20000);
        if (window != nullptr)
            waitUntilFramed (*window, 500);
        return window;
    }

    // Clicks an empty slot and types at once; the picker must take the text, lie beside
    // the slot inside the screen and the rack, and have no editor window over it. Closes it
    // with Escape.
    void openPickerAndType (ko::SlotComponent& emptySlot, const juce::String& what)
    {
        SCOPED_TRACE (what.toStdString());
        const auto slotArea = emptySlot.getScreenBounds();
        juce::Array<ko::PluginWindow*> editorsShown;
        for (auto* window : main->pluginWindows.windows)
            if (window->isVisible())
                editorsShown.add (window);

        ASSERT_TRUE (clickAt (slotArea.getCentre()));
        ASSERT_TRUE (typeText ("zam"));

        // The click and the keys wait in the host's queue in the order they were sent: on a
        // busy machine the host may not have come to them yet.
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return main->getPluginBrowser() != nullptr; }, 10000));
        auto* picker = main->getPluginBrowser();
        ko::test::pumpUntil ([&] { return picker->getSearchField().getText() == "zam"; }, 10000);
        EXPECT_EQ (picker->getSearchField().getText(), "zam") << "typed right after it opened";

        const auto area = picker->getScreenBounds();
        const auto rackArea = main->rackView.getScreenBounds();
        EXPECT_TRUE (userArea.contains (area)) << area.toString();
        EXPECT_TRUE (rackArea.contains (area))
            << "over the rack, not the toolbar: " << area.toString() << " in " << rackArea.toString();
        EXPECT_TRUE (area.getX() >= slotArea.getRight() || area.getRight() <= slotArea.getX())
            << "beside its slot " << slotArea.toString() << ": " << area.toString();
        EXPECT_GE (area.getWidth(), 460) << "wide enough for every column";

        for (auto* window : main->pluginWindows.windows)
        {
            if (window->isShowing())
            {
                EXPECT_FALSE (outerBounds (*window).intersects (area))
                    << "editor " << window->getName() << " at " << outerBounds (*window).toString() << " covers "
                    << area.toString();
            }
        }

        ASSERT_TRUE (pressKey ("Escape"));
        EXPECT_TRUE (ko::test::pumpUntil ([&] { return main->getPluginBrowser() == nullptr; }, 10000));

        // The editors set aside are back, and the keyboard stayed with the main window.
        EXPECT_TRUE (ko::test::pumpUntil (
            [&]
            { return std::all_of (editorsShown.begin(), editorsShown.end(), [] (auto* w) { return w->isVisible(); }); },
            10000));
        EXPECT_TRUE (ko::test::pumpUntil ([&] { return mainWindow->getPeer()->isFocused(); }, 10000))
            << "the focus is on " << focusedWindowName();
        const int before = saveRequests;
        ASSERT_TRUE (pressKey ("ctrl+s"));
        EXPECT_TRUE (ko::test::pumpUntil ([&] { return saveRequests == before + 1; }, 10000))
            << "Ctrl+S was lost once the picker closed; focus: " << focusedWindowName();
    }

    ko::MainComponent* main = nullptr;
    int saveRequests = 0;
};

//==============================================================================
// Twenty openings in a row: plain, with an editor open, after the settings window closed,
// after the rack scrolled. Each time the first keys typed land in the search field.
TEST_F (WindowFocusTest, ThePickerTakesTypingAtOnceAndOpensBesideItsSlot)
{
    auto& viewport = main->rackView.rackViewport;

    for (int opening = 0; opening < 20; ++opening)
    {
        // An empty slot of an odd channel whose centre shows in the rack's view.
        const auto visibleSlot = [&]() -> ko::SlotComponent*
        {
            const auto view = viewport.getScreenBounds();
            for (int c = 1; c < 8; c += 2)
                for (int s = (opening % 3) * 2; s < 8; ++s)
                    if (view.reduced (4).contains (slot (c, s).getScreenBounds().reduced (20)))
                        return &slot (c, s);
            return nullptr;
        };

        switch (opening % 4)
        {
            case 0:
                viewport.setViewPosition (0, 0);
                break;
            case 1:
            {
                // The editor of the channel left of the slot, with the focus.
                viewport.setViewPosition (0, 0);
                ko::test::pumpMessagesFor (100);
                auto* editor = openEditor (opening % 8 == 1 ? 0 : 2, 0);
                ASSERT_NE (editor, nullptr);
                break;
            }
            case 2:
            {
                ASSERT_TRUE (clickAt (main->settingsButton.getScreenBounds().getCentre()));
                ASSERT_TRUE (ko::test::pumpUntil ([] { return ko::SettingsWindow::isOpen(); }, 10000));
                ASSERT_TRUE (waitUntilFramed (*ko::SettingsWindow::window(), 500));
                ko::SettingsWindow::close();
                break;
            }
            default:
                viewport.setViewPosition (300 + 40 * opening, 200);
                break;
        }
        ko::test::pumpMessagesFor (100);

        auto* emptySlot = visibleSlot();
        ASSERT_NE (emptySlot, nullptr) << opening;
        openPickerAndType (*emptySlot, "opening " + juce::String (opening + 1));

        if (HasFatalFailure())
            return;
    }
}

//==============================================================================
// After a window of the host closes, the main window has the keyboard again: Ctrl+S saves,
// and a rename opened next takes what is typed.
TEST_F (WindowFocusTest, KeysReachTheMainWindowAfterEachKindOfWindowCloses)
{
    struct Case
    {
        const char* what;
        std::function<bool()> openAndClose;
    };

    const Case cases[] = {
        { "the welcome panel",
          [&]
          {
              main->showWelcomeDialog();
              auto* panel = dynamic_cast<ko::WelcomeSessionPanel*> (main->welcomePanel.getComponent());
              if (panel == nullptr || ! ko::test::pumpUntil ([&] { return panel->isShowing(); }, 10000))
                  return false;
              ko::test::pumpMessagesFor (500);
              return clickAt (panel->getContinueButton().getScreenBounds().getCentre())
                  && ko::test::pumpUntil ([&] { return main->welcomePanel == nullptr; }, 10000);
          } },
        { "a question",
          [&]
          {
              main->onRemoveClicked();
              juce::AlertWindow* question = nullptr;
              ko::test::pumpUntil (
                  [&]
                  {
                      question = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
                      return question != nullptr && question->isShowing();
                  },
                  10000);
              if (question == nullptr)
                  return false;
              ko::test::pumpMessagesFor (500);
              return pressKey ("Escape")
                  && ko::test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; },
                                          10000);
          } },
        { "the picker",
          [&]
          {
              auto& s = slot (1, 0);
              return clickAt (s.getScreenBounds().getCentre())
                  && ko::test::pumpUntil ([&] { return main->getPluginBrowser() != nullptr; }, 10000)
                  && pressKey ("Escape")
                  && ko::test::pumpUntil ([&] { return main->getPluginBrowser() == nullptr; }, 10000);
          } },
        { "the settings window",
          [&]
          {
              if (! clickAt (main->settingsButton.getScreenBounds().getCentre())
                  || ! ko::test::pumpUntil ([] { return ko::SettingsWindow::isOpen(); }, 10000)
                  || ! waitUntilFramed (*ko::SettingsWindow::window(), 500))
                  return false;
              // Closed from the window manager (its close button, Alt+F4).
              return pressKey ("alt+F4") && ko::test::pumpUntil ([] { return ! ko::SettingsWindow::isOpen(); }, 10000);
          } },
        { "a plugin editor",
          [&]
          {
              auto* editor = openEditor (0, 0);
              return editor != nullptr && pressKey ("alt+F4")
                  && ko::test::pumpUntil ([&] { return ! editor->isVisible(); }, 10000);
          } },
    };

    int renames = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (c.openAndClose());

        // At once, as a person who knows the shortcut would.
        const int before = saveRequests;
        ASSERT_TRUE (pressKey ("ctrl+s"));
        EXPECT_TRUE (ko::test::pumpUntil ([&] { return saveRequests == before + 1; }, 10000)) << "Ctrl+S was lost";

        ASSERT_TRUE (c.openAndClose());
        auto& strip = *main->rackView.getStrip (3);
        const auto name = "Renamed" + std::to_string (++renames);
        ASSERT_TRUE (clickAt (strip.nameLabel.getScreenBounds().getCentre(), 2));
        ASSERT_TRUE (typeText (name));
        ASSERT_TRUE (pressKey ("Return"));
        EXPECT_TRUE (
            ko::test::pumpUntil ([&] { return engine->rackEngine.channels[3]->name == juce::String (name); }, 10000))
            << "the rename typed was lost: " << engine->rackEngine.channels[3]->name;
    }
}

//==============================================================================
// A click on a loaded slot while the picker is open (the picker opened from the last
// channel, the slot one it leaves free): the editor comes up as anywhere else, visible and
// painted at its place beside the rack, over every window, with the keyboard; the picker
// stays open, and its Cancel leaves the editor where it is.
TEST_F (WindowFocusTest, AnEditorOpenedWhileThePickerIsOpenComesUpAtItsPlaceWithTheKeyboard)
{
    ko::test::WindowSystemView view;
    struct Case
    {
        const char* what;
        bool openedBefore;
    };

    for (const auto& c : { Case { "opened anew", false }, Case { "shown again after its close button", true } })
    {
        SCOPED_TRACE (c.what);
        ko::PluginWindow* before = nullptr;
        if (c.openedBefore)
        {
            ASSERT_NE (before = openEditor (0, 0), nullptr);
            ASSERT_TRUE (pressKey ("alt+F4"));
            ASSERT_TRUE (ko::test::pumpUntil ([&] { return ! before->isVisible(); }, 10000));
        }

        ASSERT_TRUE (clickAt (slot (7, 0).getScreenBounds().getCentre()));
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return main->getPluginBrowser() != nullptr; }, 10000));
        auto* picker = main->getPluginBrowser();
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return picker->getSearchField().hasKeyboardFocus (false); }, 10000));
        ASSERT_FALSE (picker->getScreenBounds().intersects (slot (0, 0).getScreenBounds()));

        auto* editor = openEditor (0, 0);
        ASSERT_NE (editor, nullptr);
        if (c.openedBefore)
        {
            EXPECT_EQ (editor, before) << "the same window again";
        }
        EXPECT_TRUE (editor->isVisible());
        ASSERT_EQ (main->getPluginBrowser(), picker) << "the picker stays open";

        // Its place beside the rack, as without the picker.
        const auto place = ko::PluginWindowManager::positionBeside (
            main->pluginWindows.hostBoundsProvider(), userArea, editor->getWidth(), editor->getHeight());
        EXPECT_TRUE (ko::test::waitUntilSettled (*editor, view, [&] (R r) { return r.getTopLeft() == place; }))
            << "at " << view.boundsOf (*editor).toString() << ", not " << place.toString();
        EXPECT_TRUE (view.isOnTop (*editor)) << "raised over the picker and the main window";
        EXPECT_TRUE (ko::test::pumpUntil ([&] { return view.hasFocus (*editor); }, 10000))
            << "the focus is on " << focusedWindowName();

        // Painted: an editor window the host never drew shows black.
        int drawn = 0;
        ko::test::pumpUntil (
            [&]
            {
                const auto image = view.imageOf (*editor);
                drawn = 0;
                for (int y = 0; y < image.getHeight(); y += 2)
                    for (int x = 0; x < image.getWidth(); x += 2)
                        drawn += image.getPixelAt (x, y).getARGB() != 0xff000000 ? 1 : 0;
                return image.isValid() && drawn * 2 > image.getWidth() * image.getHeight() / 4;
            },
            10000);
        EXPECT_GT (drawn, 0) << "not painted";
        EXPECT_GT (drawn * 2, editor->getWidth() * editor->getHeight() / 4)
            << "mostly black: " << drawn << " of " << editor->getWidth() * editor->getHeight() / 4
            << " pixels drawn";

        // Cancel closes the picker; the editor stays where it is, over the main window.
        auto* cancel = [&]() -> juce::Button*
        {
            for (auto* child : picker->getChildren())
                if (auto* button = dynamic_cast<juce::TextButton*> (child);
                    button != nullptr && button->getButtonText() == TRANS ("Cancel"))
                    return button;
            return nullptr;
        }();
        ASSERT_NE (cancel, nullptr);
        ASSERT_TRUE (clickAt (cancel->getScreenBounds().getCentre()));
        EXPECT_TRUE (ko::test::pumpUntil ([&] { return main->getPluginBrowser() == nullptr; }, 10000));
        EXPECT_TRUE (ko::test::waitUntilSettled (*editor, view, [&] (R r) { return r.getTopLeft() == place; }))
            << "at " << view.boundsOf (*editor).toString() << ", not " << place.toString();
        EXPECT_TRUE (view.isOnTop (*editor));
        main->pluginWindows.closeAll();
    }
}

//==============================================================================
// As the application opens on this display: under the interface scale it picks for it.
class ScaledWindowFocusTest : public WindowFocusTest
{
protected:
    float uiScale() const override { return ko::UiScale::scaleForPercent (0); }
};

// Ten pickers opened over an editor, each loading a plugin: the editor comes back exactly
// where it was each time, also when its size changes while it is set aside (the window
// manager then holds it at its frame's corner, which is never taken for its own place).
TEST_F (ScaledWindowFocusTest, AnEditorSetAsideByThePickerComesBackWhereItWas)
{
    // ZamEQ2's view comes out a pixel wider under this scale each time it is hidden or shown.
    auto* editor = openEditor (0, 1);
    ASSERT_NE (editor, nullptr);
    ASSERT_TRUE (editor->getName().startsWith ("ZamEQ2")) << editor->getName();
    const auto where = clientOrigin (*editor);
    ASSERT_TRUE (where.has_value());

    // Empty slots whole in the rack's view and clear of the editor; the picker of each is
    // wider than the editor leaves free on either side.
    struct Target
    {
        int channel, slot;
    };
    std::vector<Target> targets;
    const auto view = main->rackView.rackViewport.getScreenBounds().reduced (4);
    for (int c = 1; c < 8; c += 2)
        for (int s = 0; s < 8; ++s)
            if (const auto area = slot (c, s).getScreenBounds();
                view.contains (area) && ! outerBounds (*editor).expanded (4).intersects (area))
                targets.push_back ({ c, s });
    ASSERT_GE (targets.size(), 10u);

    for (int opening = 0; opening < 10; ++opening)
    {
        SCOPED_TRACE ("opening " + std::to_string (opening + 1));
        const auto target = targets[(size_t) opening];
        ASSERT_TRUE (clickAt (slot (target.channel, target.slot).getScreenBounds().getCentre()));
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return main->getPluginBrowser() != nullptr; }, 10000));
        EXPECT_FALSE (editor->isVisible()) << "the editor was not set aside";

        // The first row of the search loads.
        ASSERT_TRUE (typeText ("zam"));
        ASSERT_TRUE (pressKey ("Return"));
        auto& nodes = engine->rackEngine.channels[target.channel]->graph->slotNodes;
        EXPECT_TRUE (ko::test::pumpUntil (
            [&] { return main->getPluginBrowser() == nullptr && nodes[(size_t) target.slot] != nullptr; }, 20000));

        // Back, framed, and left alone by the window manager for a while.
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return editor->isShowing(); }, 10000));
        ASSERT_TRUE (waitUntilFramed (*editor, 500));
        const auto now = clientOrigin (*editor);
        ASSERT_TRUE (now.has_value());
        EXPECT_EQ (now->toString(), where->toString());
    }
}
} // namespace
