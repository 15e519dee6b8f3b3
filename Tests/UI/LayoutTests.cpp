/*
 * Lays out the main window and the settings window at several sizes in English and Spanish, and
 * checks that their controls can be reached and do not cover one another. The fixture builds an
 * audio engine, empties its rack and sets the device's channel counts by hand, so the layout does
 * not depend on the sound hardware present. Each test installs a language, builds its component
 * and then goes through sizes and contents, showing the component on the desktop before measuring
 * it. Language comes before construction, and the engine outlives the components that work on it.
 * Areas are converted to a common ancestor's coordinates before they are compared.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Foundation/Localization.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/Reachability.h"
#include "Support/X11Errors.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/UpdateChecker.h"
#include "UI/Main/WindowFit.h"
#include "UI/Plugins/PluginManagerComponent.h"
#include "UI/Settings/AudioSettingsComponent.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

// Every control of the main window and of the settings window within reach on the window
// sizes a laptop on stage has, in both languages: inside the window once what scrolls has
// scrolled, and nothing on top of anything else.
namespace
{
using ko::Localization::Language;
using ko::test::describe;
using ko::test::isReachable;

struct Size
{
    const char* name;
    int width, height;
};

// What a window gets of a laptop display: the display less a title bar and thin borders.
juce::Rectangle<int> contentOnDisplay (juce::Rectangle<int> wanted, int displayWidth, int displayHeight)
{
    // The frame takes 28 pixels above and 2 on each other side. Content of 1280x720 then needs
    // 1284x750: that fits a 1366x768 display, but a 1280x720 display has room for at most
    // 1276x690.
    return ko::WindowFit::fitInto (wanted.withCentre ({ displayWidth / 2, displayHeight / 2 }),
                                   { 0, 0, displayWidth, displayHeight }, juce::BorderSize<int> (28, 2, 2, 2));
}

std::vector<Size> mainWindowSizes()
{
    // Worked out once and kept, since the sizes depend on constants alone.
    static const auto p720 = contentOnDisplay ({ 1280, 720 }, 1280, 720);
    static const auto p768 = contentOnDisplay ({ 1280, 720 }, 1366, 768);
    return { { "1280x720", 1280, 720 },
             { "on a 1280x720 display", p720.getWidth(), p720.getHeight() },
             { "on a 1366x768 display", p768.getWidth(), p768.getHeight() },
             { "1366x768", 1366, 768 },
             { "minimum", ko::MainComponent::minimumWidth, ko::MainComponent::minimumHeight } };
}

// A plain filled area gives 1; antialiased text or a shaded edge adds further colours.
int distinctColours (const juce::Image& image)
{
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            colours.insert (image.getPixelAt (x, y).getARGB());
    return (int) colours.size();
}

const char* languageName (Language language)
{
    return language == Language::Spanish ? "es" : "en";
}

// No two of the components overlap; each lies inside the root and is not empty.
void expectApartAndInside (const std::vector<juce::Component*>& components, juce::Component& root)
{
    std::vector<juce::Rectangle<int>> areas;
    for (auto* c : components)
    {
        // The components have different parents, so their areas can be compared only after
        // conversion to the root's coordinates.
        const auto area = root.getLocalArea (c, c->getLocalBounds());
        EXPECT_TRUE (c->isVisible()) << describe (*c, root);
        EXPECT_FALSE (area.isEmpty()) << describe (*c, root);
        EXPECT_TRUE (root.getLocalBounds().contains (area)) << describe (*c, root);
        areas.push_back (area);
    }
    // Starting j at i + 1 compares each pair once and no component with itself. Rectangles that
    // merely share an edge do not intersect, so neighbours may touch.
    for (size_t i = 0; i < areas.size(); ++i)
        for (size_t j = i + 1; j < areas.size(); ++j)
            EXPECT_FALSE (areas[i].intersects (areas[j]))
                << describe (*components[i], root) << " overlaps " << describe (*components[j], root);
}

class LayoutTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ko::test::tolerateXErrors();
        // Nothing here may reach the maker's site: a closed local port answers at once.
        ko::UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/latest.json");
        // The storage options have to be in place before the engine is built on these properties,
        // because JUCE needs them to find the settings file.
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
        auto& rack = engine->rackEngine;
        // Starting from an empty rack lets each test add exactly the channels it wants to lay out.
        rack.clearAllChannels();
        // Sixteen inputs and outputs are set directly and marked as known, in place of counts that
        // a device would report.
        rack.deviceInputs = rack.deviceOutputs = 16;
        rack.deviceCountsKnown = true;
        rack.prepareToPlay (48000.0, 256);
    }

    void TearDown() override
    {
        // The language and the feed address are process-wide, so both are put back for the tests
        // that follow.
        ko::Localization::installLanguage (Language::English);
        engine->rackEngine.clearAllChannels();
        engine.reset();
        ko::UpdateChecker::setFeedUrlForTesting ({});
    }

    // The bounds are set before the native window is created, so it opens at the wanted size. The
    // short pump lets pending resize and window messages run before anything is measured.
    void showOnDesktop (juce::Component& c, int width, int height)
    {
        c.setBounds (0, 0, width, height);
        c.addToDesktop (0);
        c.setVisible (true);
        ko::test::pumpMessagesFor (20);
    }

    // Declared before the engine, which is built on them, so they are also destroyed after it.
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
};

//==============================================================================
TEST_F (LayoutTest, MainWindowToolbarSlotsAndAddRemovePanelAreWithinReach)
{
    struct Rack
    {
        int channels, block;
    };
    // A full block with the panel after it; a block of eight with the block bar below; the
    // last block with one strip, the panel and the block bar.
    const Rack racks[] = { { 8, 0 }, { 9, 0 }, { 9, 1 } };

    for (const auto language : { Language::English, Language::Spanish })
    {
        ko::Localization::installLanguage (language);
        auto& rack = engine->rackEngine;
        rack.clearAllChannels();
        for (int i = 0; i < 9; ++i)
            rack.addChannel (ko::RackChannel::stereo);

        // Built after the language is installed, so that its texts come out in that language; a
        // new window is built for the second one.
        ko::MainComponent main (*engine);
        // An alert raised during the layout is swallowed, and its callback is not run, so no
        // dialog opens over the window under test.
        main.alertPresenter = [] (const juce::MessageBoxOptions&, std::function<void (int)>) {};

        for (const auto& size : mainWindowSizes())
            for (const auto& r : racks)
            {
                SCOPED_TRACE (juce::String (size.name) + " " + languageName (language) + ", "
                              + juce::String (r.channels) + " channels, block " + juce::String (r.block));
                // The count has to move both ways. The cases hold 8, 9 and 9 channels, so the
                // first removes one, the second adds one, the third changes nothing, and the next
                // window size starts by removing one again.
                while (rack.channels.size() > r.channels)
                    rack.removeChannel (rack.channels.size() - 1);
                while (rack.channels.size() < r.channels)
                    rack.addChannel (ko::RackChannel::stereo);
                // The channels were changed on the engine directly, so the strips are rebuilt to
                // match before the window is shown.
                main.rebuildRackUI();
                showOnDesktop (main, size.width, size.height);
                auto& view = main.rackView;
                // Blocks hold eight channels, so with nine channels block 1 shows the ninth alone.
                view.showBlock (r.block);
                ASSERT_EQ (view.getCurrentBlock(), r.block);

                // The toolbar, the ALT button, the block bar and the rack each keep to
                // their own place.
                std::vector<juce::Component*> apart { &main.logoLabel,        &main.versionLabel,
                                                      &main.liveBadge,        &main.sessionLabel,
                                                      &main.cpuLabel,         &main.cpuBar,
                                                      &main.dropsLabel,       &main.bypassAllButton,
                                                      &main.muteAllButton,    &main.closePluginsButton,
                                                      &main.fullScreenButton, &main.settingsButton,
                                                      &main.tapButton,        &main.abPathButton,
                                                      &main.altButton,        &view.rackViewport };
                // The bar's buttons join the list only while it is shown, because the check below
                // also fails for a hidden component.
                if (view.blockBar.isVisible())
                {
                    for (auto* c : { &view.prevBlockButton, &view.nextBlockButton })
                        apart.push_back (c);
                    apart.push_back (&view.blockLabel);
                    for (auto& button : view.blockButtons)
                        apart.push_back (&button);
                }
                expectApartAndInside (apart, main);

                // Every control of every shown strip, every slot and the add/remove
                // buttons, once the rack has scrolled to it.
                auto controls = ko::test::visibleControls (view.rackArea);
                // Strips outside the shown block are hidden and passed over.
                for (int i = 0; i < view.getNumStrips(); ++i)
                    if (auto* strip = view.getStrip (i); strip->isVisible())
                        for (auto& slot : strip->slots)
                            controls.push_back (slot.get());
                // The panel follows the last strip. With 8 channels block 0 is the last block and
                // shows it; with 9 channels block 0 must not, and block 1 must.
                EXPECT_EQ (view.addRemovePanel.isVisible(), r.block == view.getLastBlock());
                // At least eight controls for each strip: 64 for a full block, 8 for the block
                // with one strip. Without this floor an empty list would pass the loop below.
                EXPECT_GE (controls.size(), (size_t) (r.block == 0 ? 8 * 8 : 8));
                for (auto* c : controls)
                    EXPECT_TRUE (isReachable (*c, main)) << describe (*c, main);
                if (view.addRemovePanel.isVisible())
                {
                    for (auto* c : { &view.addMonoButton, &view.addStereoButton, &view.removeLastButton })
                    {
                        EXPECT_TRUE (isReachable (*c, main)) << describe (*c, main);
                        // What shows there is the button, not the background.
                        const auto area = main.getLocalArea (c, c->getLocalBounds());
                        // The area is read after the reach check, because a button's place in the
                        // window depends on how far the rack is scrolled.
                        const auto image = main.createComponentSnapshot (area, true, 1.0f);
                        EXPECT_GT (distinctColours (image), 3) << describe (*c, main);
                    }
                }
                // The window leaves the desktop after each case, so the next one opens anew at its
                // own size.
                main.removeFromDesktop();
            }
    }
}

//==============================================================================
// The settings window's pages, at the size the window takes on a laptop display and at
// its smallest: each control inside the page once the page has scrolled, none on another.
TEST_F (LayoutTest, EverySettingsControlIsWithinReachOnLaptopDisplays)
{
    // This rectangle sits at the origin; it is centred on the display later, so only its size
    // matters here.
    const juce::Rectangle<int> defaultBounds (ko::settingsWindowDefaultWidth, ko::settingsWindowDefaultHeight);
    const auto p720 = contentOnDisplay (defaultBounds, 1280, 720);
    const auto p768 = contentOnDisplay (defaultBounds, 1366, 768);
    const Size sizes[] = { { "on a 1280x720 display", p720.getWidth(), p720.getHeight() },
                           { "on a 1366x768 display", p768.getWidth(), p768.getHeight() },
                           { "minimum", ko::settingsWindowMinWidth, ko::settingsWindowMinHeight } };

    for (const auto language : { Language::English, Language::Spanish })
    {
        ko::Localization::installLanguage (language);
        auto& e = *engine;
        // The component is handed pointers into the engine. It lives inside this loop, so it is
        // gone before TearDown destroys the engine.
        ko::AudioSettingsComponent settings (e.deviceManager, &e.watchdogConfig, &e.sessionManager, &properties,
                                             &e.midiLearnManager, &e.rackEngine, &e.snapshotManager,
                                             &e.performanceMode, &e.scanManager, {}, {});
        auto& pm = *settings.pluginManager;

        for (const auto& size : sizes)
        {
            showOnDesktop (settings, size.width, size.height);

            // Each page; the plugin manager also with its touch keyboard and its long log.
            struct Page
            {
                // Index of the outer tab, and of the page inside the MIDI tab; -1 leaves the inner
                // page alone.
                int tab, midiPage;
                bool keyboardAndLog;
            };
            // Tab 3 comes twice, plain and then with keyboard and log opened. Tab 4 comes twice as
            // well, once for each of its inner pages.
            const Page pages[] = { { 0, -1, false }, { 1, -1, false }, { 2, -1, false }, { 3, -1, false },
                                   { 3, -1, true },  { 4, 0, false },  { 4, 1, false },  { 5, -1, false } };
            for (const auto& page : pages)
            {
                settings.tabs.setCurrentTabIndex (page.tab);
                if (page.midiPage >= 0)
                    settings.midiTab->tabs.setCurrentTabIndex (page.midiPage);
                if (page.keyboardAndLog)
                {
                    // Both calls are toggles, so they open the keyboard and the log only if the
                    // previous pass left them closed.
                    pm.searchTapToggler.onTap();
                    pm.toggleLogExpanded();
                }
                // Changing the page or opening the keyboard can leave layout work in the message
                // queue; it runs here, before the controls are collected.
                ko::test::pumpMessagesFor (20);
                SCOPED_TRACE (juce::String (size.name) + " " + languageName (language) + ", "
                              + settings.tabs.getCurrentTabName() + (page.midiPage == 1 ? " (MIDI Control)" : "")
                              + (page.keyboardAndLog ? " with the keyboard and the long log" : ""));

                const auto controls = ko::test::visibleControls (settings);
                // A page that showed nothing would pass the loops below, so a few controls are
                // required first.
                EXPECT_GE (controls.size(), (size_t) 3);
                for (auto* c : controls)
                    EXPECT_TRUE (isReachable (*c, settings)) << describe (*c, settings);

                // Apart within their page, scrolled or not.
                auto* content = settings.tabs.getCurrentContentComponent();
                // The list covers the whole settings component, including what lies outside the
                // page. Only descendants of the current page, at any depth, are compared with each
                // other.
                std::vector<juce::Component*> onPage;
                for (auto* c : controls)
                    if (content->isParentOf (c))
                        onPage.push_back (c);
                for (size_t i = 0; i < onPage.size(); ++i)
                    for (size_t j = i + 1; j < onPage.size(); ++j)
                        EXPECT_FALSE (content->getLocalArea (onPage[i], onPage[i]->getLocalBounds())
                                          .intersects (content->getLocalArea (onPage[j], onPage[j]->getLocalBounds())))
                            << describe (*onPage[i], settings) << " overlaps " << describe (*onPage[j], settings);

                if (page.keyboardAndLog)
                {
                    // Toggled back, so that the next page and the next size start closed; left
                    // open, the next pair of calls would close them instead.
                    pm.searchTapToggler.onTap();
                    pm.toggleLogExpanded();
                }
            }
            settings.removeFromDesktop();
        }
    }
}
} // namespace
