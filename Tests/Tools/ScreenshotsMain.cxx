// Renders what a person on stage sees, for a person to look at: a demo rack of channel
// strips (mono, stereo, one with a plugin that faulted) in English and in Spanish, an
// open plugin editor window, the full main window with 8 and with 24 channels, the quit
// question, the welcome panel, the session-name prompt, the plugin manager and the plugin
// picker. Writes PNGs into the folder given as the first argument. With --laptop it
// renders instead what a 1280 x 720 screen shows: the main window with eight stereo
// channels of zam plugins (also scrolled to its last slots and at its minimum size) and
// the settings window on each page. With --window-manager it starts a 1280 x 720 display
// of its own with a window manager and renders the quit question over the main window,
// the main window in full screen and the plugin picker opened over a plugin editor; then,
// at the interface scale the application picks for that screen, the main window with three
// unrouted strips and the add/remove panel after eight strips, also in full screen; with
// --window-manager 1366x768 only the latter, on a 1366 x 768 display.
// Run through scripts/screenshots.sh, which gives it a fresh HOME, Xvfb and JACK.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Foundation/Localization.h"
#include "Foundation/SettingsOptions.h"
#include "Engine/AudioEngine.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/PrivateDisplay.h"
#include "Support/X11Errors.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/RackChannelComponent.h"
#include "UI/Main/KOLookAndFeel.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "Platform/WindowEvents.h"
#include "UI/Main/WelcomeSessionPanel.h"
#include "UI/Plugins/PluginManagerComponent.h"
#include "UI/Plugins/PluginPickerDialog.h"
#include "UI/Settings/AudioSettingsComponent.h"
#include "UI/Settings/HelpWindow.h"
#include "UI/Settings/SettingsWindow.h"
#include "UI/Main/UiScale.h"
#include "UI/Main/UpdateChecker.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

namespace
{
using ko::RackChannel;
namespace fx = ko::test::fixtures;


// What the X server shows in an area of the screen. A plugin editor draws into a native
// child window of its own, which a component snapshot cannot see.
juce::Image grabScreenArea (juce::Rectangle<int> area)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};

    juce::Image image;
    if (auto* x = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(), (unsigned) area.getWidth(),
                             (unsigned) area.getHeight(), AllPlanes, ZPixmap))
    {
        image = juce::Image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
        for (int py = 0; py < area.getHeight(); ++py)
            for (int px = 0; px < area.getWidth(); ++px)
            {
                const auto pixel = XGetPixel (x, px, py);
                image.setPixelAt (px, py,
                                  juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff), (juce::uint8) ((pixel >> 8) & 0xff),
                                                (juce::uint8) (pixel & 0xff)));
            }
        XDestroyImage (x);
    }
    XCloseDisplay (display);
    return image;
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    const bool ok = out.openedOk() && png.writeImageToStream (image, out);
    std::cout << (ok ? "wrote " : "could not write ") << file.getFullPathName() << std::endl;
    return ok;
}

// The demo rack and the window the strips sit in.
class DemoRack
{
public:
    DemoRack()
    {
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);

        for (const auto* name : { "ZaMaximX2", "ZamComp", "ZamEQ2", "ZamGateX2", "ZamVerb", "ZamTube" })
            catalogue (ko::test::describeFirstPlugin (ko::test::zamPlugin (name)));

        auto& rack = engine->rackEngine;
        rack.clearAllChannels();
        rack.deviceInputs = rack.deviceOutputs = 8;
        rack.deviceCountsKnown = true;
        rack.prepareToPlay (48000.0, 256);

        auto& vocal = addChannel (RackChannel::mono, 0, 0, "Lead Vocal");
        load (vocal, 0, "ZamGateX2");
        load (vocal, 1, "ZamComp");
        load (vocal, 2, "ZamEQ2");

        auto& keys = addChannel (RackChannel::stereo, 2, 2, "Keys");
        load (keys, 0, "ZamEQ2");
        load (keys, 1, "ZaMaximX2");

        auto& guitar = addChannel (RackChannel::mono, 4, 4, "Guitar");
        load (guitar, 0, "ZamTube");
        addFaultedSlot (guitar, 1);

        auto& fx = addChannel (RackChannel::stereo, 6, 6, "FX Return");
        load (fx, 0, "ZamVerb");
    }

    ~DemoRack()
    {
        windows.closeAll();
        engine->rackEngine.clearAllChannels();
    }

    // A row of strips built in the language installed now, with a signal running.
    juce::Image renderStrips()
    {
        juce::Component row;
        std::vector<std::unique_ptr<ko::RackChannelComponent>> strips;
        for (auto* channel : engine->rackEngine.channels)
        {
            auto strip = std::make_unique<ko::RackChannelComponent> (*channel, engine->scanManager, windows,
                                                                     engine->deviceManager);
            strip->setBounds (4 + 154 * (int) strips.size(), 4, 150, 782);
            row.addAndMakeVisible (*strip);
            strips.push_back (std::move (strip));
        }
        row.setSize (4 + 154 * (int) strips.size(), 790);
        row.setOpaque (true);
        row.addToDesktop (0);
        row.setVisible (true);

        for (int tick = 0; tick < 30; ++tick)
        {
            play (0.3f);
            ko::test::pumpMessagesFor (45);
        }
        auto image = row.createComponentSnapshot (row.getLocalBounds(), true, 1.0f);
        row.removeFromDesktop();
        return image;
    }

    juce::Image renderEditor (const juce::String& pluginName)
    {
        for (auto* channel : engine->rackEngine.channels)
            for (const auto& node : channel->graph->slotNodes)
                if (node != nullptr && node->getProcessor() != nullptr && node->getProcessor()->getName() == pluginName)
                {
                    windows.hostBoundsProvider = [] { return juce::Rectangle<int> (0, 0, 640, 800); };
                    windows.showFor (node, false, pluginName);
                    ko::test::pumpMessagesFor (400);
                    if (auto* window = windows.findWindowFor (node.get()))
                    {
                        window->toFront (false);
                        ko::test::pumpMessagesFor (300);
                        return grabScreenArea (window->getScreenBounds());
                    }
                }
        return {};
    }

    // The whole main window at full-HD size with the rack grown to `channels` (spare
    // stereo channels named after their inputs), on the block that holds the last one.
    juce::Image renderMainWindow (int channels)
    {
        auto& rack = engine->rackEngine;
        while (rack.channels.size() < channels)
        {
            const auto n = rack.channels.size() + 1;
            addChannel (RackChannel::stereo, (2 * n) % 8, (2 * n) % 8, n % 3 == 0 ? "Playback " + juce::String (n)
                                                                               : "Channel " + juce::String (n));
        }

        ko::MainComponent main (*engine);
        main.setBounds (0, 0, 1920, 1080);
        main.setOpaque (true);
        main.addToDesktop (0);
        main.setVisible (true);
        main.rackView.showBlock ((channels - 1) / 8);
        for (int tick = 0; tick < 12; ++tick)
        {
            play (0.3f);
            ko::test::pumpMessagesFor (60);
            main.timerCallback();
        }
        auto image = main.createComponentSnapshot (main.getLocalBounds(), true, 1.0f);
        main.removeFromDesktop();
        return image;
    }

    // The welcome panel of a run with three recent sessions, newest first.
    juce::Image renderWelcomePanel()
    {
        juce::StringArray recents;
        for (const auto* name : { "Friday Club Gig", "Festival Main Stage", "Rehearsal" })
        {
            auto file = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                            .getChildFile ("Sessions").getChildFile (name).getChildFile ("session.kosn");
            file.create();
            recents.add (file.getFullPathName());
        }

        ko::WelcomeSessionPanel panel (recents, engine->deviceManager, [] (int, juce::String) {});
        panel.setSize (ko::WelcomeSessionPanel::panelWidth, ko::WelcomeSessionPanel::heightFor (recents.size(), false));
        panel.addToDesktop (juce::ComponentPeer::windowHasDropShadow);
        panel.setVisible (true);
        ko::test::pumpMessagesFor (300);
        auto image = panel.createComponentSnapshot (panel.getLocalBounds(), true, 1.0f);
        panel.removeFromDesktop();
        return image;
    }

    // The plugin manager panel over the demo catalogue: ZamComp in My list, ZamTube blacklisted.
    juce::Image renderPluginManager()
    {
        auto& scans = engine->scanManager;
        scans.setUserBlacklisted (known["ZamTube"], true, "Not used live");
        ko::PluginManagerComponent panel (scans);
        panel.moveToState ({ known["ZamComp"] }, ko::PluginManagerComponent::toMyList);
        panel.refreshLists();
        panel.setOpaque (true);
        panel.addToDesktop (0);
        panel.setVisible (true);
        ko::test::pumpMessagesFor (300);
        auto image = panel.createComponentSnapshot (panel.getLocalBounds(), true, 1.0f);
        panel.removeFromDesktop();
        scans.setUserBlacklisted (known["ZamTube"], false, {});
        return image;
    }

    // The picker an empty slot opens (slot 1 of the channel on input 1), with "com" typed.
    juce::Image renderPicker()
    {
        auto& scans = engine->scanManager;
        ko::PluginPickerDialog picker (
            scans.getIncludedTypes(), [] (const juce::PluginDescription&) {},
            [&scans] (const juce::PluginDescription& d) { return scans.getReportedLatencySamples (d); });
        picker.setPanelMode (juce::translate ("Load into slot") + " 1 - 1");
        picker.setSize (640, 560);
        picker.setOpaque (true);
        picker.addToDesktop (0);
        picker.setVisible (true);
        picker.getSearchField().setText ("com", true);
        ko::test::pumpMessagesFor (300);
        auto image = picker.createComponentSnapshot (picker.getLocalBounds(), true, 1.0f);
        picker.removeFromDesktop();
        return image;
    }

    // Every page of the settings window, built in the language installed now, as
    // settings-<page>-<suffix>.png.
    bool renderSettings (const juce::File& folder, const juce::String& suffix)
    {
        auto& e = *engine;
        ko::AudioSettingsComponent settings (e.deviceManager, &e.watchdogConfig, &e.sessionManager, &properties,
                                             &e.midiLearnManager, &e.rackEngine, &e.snapshotManager,
                                             &e.performanceMode, &e.scanManager, [] {}, [] {});
        settings.setOpaque (true);
        settings.addToDesktop (0);
        settings.setVisible (true);

        const char* pages[] = { "performance", "audio", "configuration", "plugins", "midi-devices", "diagnostics" };
        bool ok = true;
        for (int i = 0; i < settings.tabs.getNumTabs(); ++i)
        {
            settings.tabs.setCurrentTabIndex (i);
            ko::test::pumpMessagesFor (400);
            ok &= writePng (settings.createComponentSnapshot (settings.getLocalBounds(), true, 1.0f),
                            folder.getChildFile ("settings-" + juce::String (pages[i]) + "-" + suffix + ".png"));
        }
        settings.tabs.setCurrentTabIndex (4);
        settings.midiTab->tabs.setCurrentTabIndex (1);
        ko::test::pumpMessagesFor (300);
        ok &= writePng (settings.createComponentSnapshot (settings.getLocalBounds(), true, 1.0f),
                        folder.getChildFile ("settings-midi-control-" + suffix + ".png"));
        settings.removeFromDesktop();
        return ok;
    }

    // The plugin manager while Scan All runs over links to a few zam-plugins, a crashing and a
    // hanging fixture, and once it has ended.
    bool renderPluginManagerScan (const juce::File& folder)
    {
        ::setenv ("KO_SCAN_TIME_LIMIT_SCALE", "0.2", 1);
        auto& scans = engine->scanManager;
        scans.scannerChildExecutable = ko::test::hostExecutable();
        const auto plugins = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("scanned");
        plugins.createDirectory();
        for (const auto* name : { "ZamDelay", "ZamGate", "ZamCompX2", "ZamGEQ31", "ZamAutoSat", "ZamDynamicEQ" })
            ko::test::zamPlugin (name).createSymbolicLink (plugins.getChildFile (juce::String (name) + ".vst3"), true);
        for (const auto* name : { fx::crashAtModuleLoad, fx::hangAtModuleLoad })
            ko::test::fixturePlugin (name).createSymbolicLink (plugins.getChildFile (juce::String (name) + ".vst3"),
                                                               true);

        ko::PluginManagerComponent panel (scans);
        panel.applyFolderChoice (false, { plugins.getFullPathName() });
        panel.setOpaque (true);
        panel.addToDesktop (0);
        panel.setVisible (true);
        panel.onScanAllClicked (false);
        // The first tick of the panel's timer that shows a file being scanned.
        ko::test::pumpUntil ([&] { return panel.progressLabel.getText().startsWith ("Scanning: ")
                                          && panel.progressLabel.getText().contains ("("); },
                             20000);
        bool ok = writePng (panel.createComponentSnapshot (panel.getLocalBounds(), true, 1.0f),
                            folder.getChildFile ("plugin-manager-scanning-en.png"));
        ok &= ko::test::pumpUntil ([&] { return ! panel.scanningDisplay && scans.scannerThread == nullptr; }, 120000);
        ko::test::pumpMessagesFor (300);
        ok &= writePng (panel.createComponentSnapshot (panel.getLocalBounds(), true, 1.0f),
                        folder.getChildFile ("plugin-manager-scanned-en.png"));
        panel.removeFromDesktop();
        ::unsetenv ("KO_SCAN_TIME_LIMIT_SCALE");
        return ok;
    }

    // A rack of `count` stereo channels with a zam plugin in every slot, in place of the demo rack.
    void fillWithZamChannels (int count)
    {
        windows.closeAll();
        engine->rackEngine.clearAllChannels();
        addZamChannels (count);
    }

    // Stereo channels with a zam plugin in every slot added until the rack has `count`.
    void addZamChannels (int count)
    {
        const char* names[] = { "ZamGateX2", "ZamComp", "ZamEQ2", "ZamTube", "ZaMaximX2", "ZamVerb" };
        for (int c = engine->rackEngine.channels.size(); c < count; ++c)
        {
            auto& channel = addChannel (RackChannel::stereo, (2 * c) % 8, (2 * c) % 8,
                                        "Stereo " + juce::String (2 * c + 1) + "-" + juce::String (2 * c + 2));
            for (int slot = 0; slot < 8; ++slot)
                load (channel, slot, names[(c + slot) % 6]);
        }
    }

    // On the 1280 x 720 screen of this run, as the application opens it: the main window
    // (as it opens, scrolled right to the add/remove panel, scrolled down to the last slots,
    // then at its minimum size) and the settings window over it on each page, in the language
    // installed now, as laptop-*-<suffix>.png.
    bool renderOnLaptopScreen (const juce::File& folder, const juce::String& suffix)
    {
        const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
        bool ok = true;

        auto window = std::make_unique<ko::MainWindow> ("Corradine Stagebay", &properties);
        auto* main = new ko::MainComponent (*engine);
        window->setContentOwned (main, true);
        window->centreFitted (1280, 720);
        window->setVisible (true);
        const auto settle = [&]
        {
            for (int tick = 0; tick < 8; ++tick)
            {
                play (0.3f);
                ko::test::pumpMessagesFor (60);
                main->timerCallback();
            }
        };
        settle();
        ok &= writePng (grabScreenArea (screen), folder.getChildFile ("laptop-main-8-stereo-" + suffix + ".png"));

        // Scrolled right, the add/remove panel at the top; scrolled down, the last slots.
        auto& viewport = main->rackView.rackViewport;
        const auto content = viewport.getViewedComponent()->getLocalBounds();
        viewport.setViewPosition (content.getWidth(), 0);
        settle();
        ok &= writePng (grabScreenArea (screen), folder.getChildFile ("laptop-main-8-stereo-right-" + suffix + ".png"));
        viewport.setViewPosition (content.getWidth(), content.getHeight());
        settle();
        ok &= writePng (grabScreenArea (screen), folder.getChildFile ("laptop-main-8-stereo-bottom-" + suffix + ".png"));
        viewport.setViewPosition (0, 0);

        ko::SettingsWindow::toggle (engine.get(), {}, {});
        const char* pages[] = { "performance", "audio", "configuration", "plugins", "midi", "diagnostics" };
        if (auto* settings = ko::SettingsWindow::content())
            for (int i = 0; i < settings->tabs.getNumTabs(); ++i)
            {
                settings->tabs.setCurrentTabIndex (i);
                ko::test::pumpMessagesFor (400);
                ok &= writePng (grabScreenArea (screen), folder.getChildFile ("laptop-settings-" + juce::String (pages[i])
                                                                                + "-" + suffix + ".png"));
            }
        ko::SettingsWindow::close();

        window->setBounds (0, 0, ko::MainComponent::minimumWidth, ko::MainComponent::minimumHeight);
        settle();
        ok &= writePng (grabScreenArea (window->getScreenBounds()),
                        folder.getChildFile ("laptop-main-minimum-" + suffix + ".png"));
        return ok;
    }

    // The main window as the application opens it on a 1280 x 720 screen; main is its content.
    std::unique_ptr<ko::MainWindow> openMainWindowAt1280 (ko::MainComponent*& main)
    {
        auto window = std::make_unique<ko::MainWindow> ("Corradine Stagebay", &properties);
        main = new ko::MainComponent (*engine);
        window->setContentOwned (main, true);
        window->centreFitted (1280, 720);
        window->setVisible (true);
        ko::platform::startWakingForQueuedWindowEvents();
        return window;
    }

    // Plays, pumps the message loop and ticks the main component's timer, ticks times.
    void settleWith (ko::MainComponent& main, int ticks)
    {
        for (int tick = 0; tick < ticks; ++tick)
        {
            play (0.3f);
            ko::test::pumpMessagesFor (60);
            main.timerCallback();
        }
    }

    // On the 1280 x 720 screen of this run, with a window manager framing the windows: the
    // main window with the quit question over it, as closing it with unsaved changes asks,
    // and the main window in full screen, in the language installed now, as wm-*-<suffix>.png.
    bool renderWithWindowManager (const juce::File& folder, const juce::String& suffix)
    {
        const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
        bool ok = true;

        ko::MainComponent* main = nullptr;
        auto window = openMainWindowAt1280 (main);
        const auto settle = [&] (int ticks) { settleWith (*main, ticks); };
        settle (40);

        juce::AlertWindow::showAsync (ko::quitPromptOptions (true), nullptr);
        settle (20);
        ok &= writePng (grabScreenArea (screen), folder.getChildFile ("wm-quit-question-" + suffix + ".png"));
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        settle (10);

        window->toggleFullScreen();
        settle (30);
        ok &= writePng (grabScreenArea (screen), folder.getChildFile ("wm-main-full-screen-" + suffix + ".png"));
        window->toggleFullScreen();
        settle (10);
        return ok;
    }

    // On the same screen: the plugin picker an empty slot opened while a plugin editor was
    // open beside the rack, where the picker goes (the editor is set aside while the picker
    // is open), with "zam" typed, as wm-picker-over-editor-<suffix>.png.
    bool renderPickerOverEditor (const juce::File& folder, const juce::String& suffix)
    {
        const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
        auto& rack = engine->rackEngine;
        for (int slot = 4; slot < 8; ++slot)
            rack.channels[3]->clearSlot (slot);

        ko::MainComponent* main = nullptr;
        auto window = openMainWindowAt1280 (main);
        const auto settle = [&] (int ticks) { settleWith (*main, ticks); };
        settle (40);

        main->rackView.getStrip (5)->slots[0]->onEditorClicked();
        settle (20);

        main->rackView.getStrip (3)->slots[4]->showLoadMenu();
        bool ok = main->getPluginBrowser() != nullptr;
        if (auto* picker = main->getPluginBrowser())
            picker->getSearchField().insertTextAtCaret ("zam");
        settle (20);
        ok &= writePng (grabScreenArea (screen), folder.getChildFile ("wm-picker-over-editor-" + suffix + ".png"));
        main->closePluginBrowser();
        main->pluginWindows.closeAll();
        settle (10);
        return ok;
    }

    // On a screen of that size in pixels at the interface scale the application picks for it
    // (the desktop counts more units than the screen has pixels): the main window as it opens
    // with eight stereo channels, the last three without routing, 1280 x 720 units centred, and
    // in full screen, the rack at most 1376 units wide on its left; with close-ups, in the
    // screen's pixels, of an unrouted strip's routing rows and of the add/remove panel (the
    // rack scrolled right to it, as a person does), as <prefix>*-<suffix>.png.
    bool renderScaledWithUnroutedStrips (const juce::File& folder, const juce::String& prefix,
                                         const juce::String& suffix, juce::Rectangle<int> pixels)
    {
        auto& desktop = juce::Desktop::getInstance();
        desktop.setGlobalScaleFactor (ko::UiScale::automaticScale (pixels));
        const auto inPixels = [&] (juce::Rectangle<int> area)
        { return (area.toFloat() * desktop.getGlobalScaleFactor()).getSmallestIntegerContainer(); };

        auto& rack = engine->rackEngine;
        std::vector<std::array<int, 4>> routes;
        for (int c = 5; c < rack.channels.size(); ++c)
        {
            auto& path = rack.channels[c]->paths[0];
            routes.push_back ({ path.firstInputCh.load(), path.firstOutputCh.load(), path.secondInputCh.load(),
                                path.secondOutputCh.load() });
            {
                const juce::ScopedLock lock (rack.getCallbackLock());
                path.secondInputCh = path.secondOutputCh = -1;
            }
            // As a pick of "(none)" does: the channel's meters stop; and as on a channel made
            // without routing, they have never shown a level.
            rack.channels[c]->setFirstInputChannel (-1);
            rack.channels[c]->setFirstOutputChannel (-1);
            for (auto* meter : { &rack.channels[c]->graph->getInMeter(), &rack.channels[c]->graph->getOutMeter() })
            {
                meter->peakLeft = 0.0f;
                meter->peakRight = 0.0f;
            }
        }

        ko::MainComponent* main = nullptr;
        auto window = openMainWindowAt1280 (main);
        const auto settle = [&] (int ticks) { settleWith (*main, ticks); };
        settle (40);

        bool ok = writePng (grabScreenArea (pixels), folder.getChildFile (prefix + "main-8-unrouted-" + suffix + ".png"));
        auto& view = main->rackView;
        if (auto* strip = view.getStrip (6))
            ok &= writePng (grabScreenArea (inPixels (strip->getScreenBounds().withHeight (strip->slots[0]->getY()))),
                            folder.getChildFile (prefix + "unrouted-strip-" + suffix + ".png"));
        view.rackViewport.setViewPosition (view.rackArea.getWidth(), 0);
        settle (10);
        const auto panel = view.addRemovePanel.getScreenBounds();
        ok &= writePng (grabScreenArea (inPixels (panel.withRight (main->getScreenBounds().getRight())
                                                       .withHeight (140)
                                                       .expanded (8, 0))
                                            .getIntersection (pixels)),
                        folder.getChildFile (prefix + "add-panel-" + suffix + ".png"));
        view.rackViewport.setViewPosition (0, 0);
        settle (10);

        window->toggleFullScreen();
        // The pointer rests where the screen's middle was, over a slot in full screen: its
        // tooltip would cover a plugin's name. A person's pointer is off the rack.
        juce::Desktop::setMousePosition ({ 2, 2 });
        settle (30);
        ok &= writePng (grabScreenArea (pixels), folder.getChildFile (prefix + "main-full-screen-" + suffix + ".png"));
        window->toggleFullScreen();
        settle (10);
        window.reset();

        for (int c = 5; c < rack.channels.size(); ++c)
        {
            const auto& r = routes[(size_t) (c - 5)];
            rack.channels[c]->setFirstInputChannel (r[0]);
            rack.channels[c]->setFirstOutputChannel (r[1]);
            const juce::ScopedLock lock (rack.getCallbackLock());
            rack.channels[c]->paths[0].secondInputCh = r[2];
            rack.channels[c]->paths[0].secondOutputCh = r[3];
        }
        desktop.setGlobalScaleFactor (1.0f);
        return ok;
    }

    // On a screen of that size in pixels at the interface scale the application picks for it,
    // the main window as it opens with the rack it has now, settled with the pointer off the
    // rack (a slot's tooltip would cover a plugin's name); then the shots, which get the main
    // component and a way to settle it for some ticks. False when a shot failed.
    bool withScaledMainWindow (juce::Rectangle<int> pixels,
                               const std::function<bool (ko::MainComponent&, const std::function<void (int)>&)>& shots)
    {
        auto& desktop = juce::Desktop::getInstance();
        desktop.setGlobalScaleFactor (ko::UiScale::automaticScale (pixels));
        ko::MainComponent* main = nullptr;
        auto window = openMainWindowAt1280 (main);
        const std::function<void (int)> settle = [&] (int ticks) { settleWith (*main, ticks); };
        juce::Desktop::setMousePosition ({ 2, 2 });
        settle (40);
        const bool ok = shots (*main, settle);
        window.reset();
        desktop.setGlobalScaleFactor (1.0f);
        return ok;
    }

    // With the rack it has now (more than eight channels), on a screen of that size in pixels:
    // the first block of eight strips as the window opens, which fit beside the vertical bar
    // with no sideways bar; then scrolled down to the last slots and "9-16" pressed: the second
    // block from its top, the add/remove panel's buttons in view; as
    // <prefix>main-first-block-<suffix>.png and <prefix>main-second-block-<suffix>.png.
    bool renderBlockChange (const juce::File& folder, const juce::String& prefix, const juce::String& suffix,
                            juce::Rectangle<int> pixels)
    {
        return withScaledMainWindow (
            pixels,
            [&] (ko::MainComponent& main, const std::function<void (int)>& settle)
            {
                bool ok = writePng (grabScreenArea (pixels),
                                    folder.getChildFile (prefix + "main-first-block-" + suffix + ".png"));
                auto& view = main.rackView;
                view.rackViewport.setViewPosition (0, view.rackArea.getHeight());
                settle (10);
                view.blockButtons[1].triggerClick();
                settle (20);
                ok &= view.getCurrentBlock() == 1;
                return ok
                    && writePng (grabScreenArea (pixels),
                                 folder.getChildFile (prefix + "main-second-block-" + suffix + ".png"));
            });
    }

    // Fifteen channels on a screen of that size in pixels: "9-16" pressed, then "+ Mono", whose
    // sixteenth strip makes the block wider than the window: the rack scrolled sideways just
    // far enough for the whole add/remove panel, as <prefix>main-second-block-added-<suffix>.png.
    // The added channel goes again afterwards.
    bool renderAddToSecondBlock (const juce::File& folder, const juce::String& prefix, const juce::String& suffix,
                                 juce::Rectangle<int> pixels)
    {
        auto& rack = engine->rackEngine;
        addZamChannels (15);
        const bool ok = withScaledMainWindow (
            pixels,
            [&] (ko::MainComponent& main, const std::function<void (int)>& settle)
            {
                auto& view = main.rackView;
                view.blockButtons[1].triggerClick();
                settle (10);
                view.addMonoButton.triggerClick();
                settle (20);
                return rack.channels.size() == 16 && view.getCurrentBlock() == 1
                    && view.rackViewport.getViewPositionX() > 0
                    && writePng (grabScreenArea (pixels),
                                 folder.getChildFile (prefix + "main-second-block-added-" + suffix + ".png"));
            });
        while (rack.channels.size() > 15)
            rack.removeChannel (rack.channels.size() - 1);
        return ok;
    }

private:
    void catalogue (const juce::PluginDescription& d)
    {
        if (d.name.isNotEmpty())
        {
            engine->scanManager.knownList.addType (d);
            known[d.name] = d;
        }
    }

    RackChannel& addChannel (RackChannel::ChannelType type, int input, int output, const juce::String& name)
    {
        auto& rack = engine->rackEngine;
        auto& channel = *rack.channels[rack.addChannel (type)];
        const juce::ScopedLock lock (rack.getCallbackLock());
        const int second = type == RackChannel::stereo ? 1 : 0;
        channel.paths[0] = RackChannel::RoutingPath (input, output, input + second, output + second);
        channel.graph->getInMeter().enabled = true;
        channel.graph->getOutMeter().enabled = true;
        channel.name = name;
        return channel;
    }

    void load (RackChannel& channel, int slot, const juce::String& name)
    {
        auto done = std::make_shared<std::optional<juce::String>>();
        channel.loadPluginInSlot (
            slot, known[name], [done] (const juce::String& text) { *done = text; }, false);
        ko::test::pumpUntil ([done] { return done->has_value(); }, 20000);
        if (! done->has_value() || done->value().isNotEmpty())
            std::cerr << "could not load " << name << ": " << (done->has_value() ? done->value() : juce::String ("time-out"))
                      << std::endl;
    }

    // A plugin that crashed the host once: the catalogue refuses it and its slot stays
    // missing, the way a session naming it opens after the crash.
    void addFaultedSlot (RackChannel& channel, int slot)
    {
        ::setenv ("KO_FIXTURE_CRASH_ON_LOAD", "off", 1);
        const auto crasher = ko::test::describeFirstPlugin (ko::test::fixturePlugin (fx::crashOnLoad));
        ::unsetenv ("KO_FIXTURE_CRASH_ON_LOAD");
        catalogue (crasher);
        engine->scanManager.setUserBlacklisted (crasher, true, "crashed the host");

        auto element = channel.createStateXml();
        auto* slotElement = element->createNewChildElement ("Slot");
        slotElement->setAttribute ("index", slot);
        slotElement->addChildElement (crasher.createXml().release());
        channel.restoreFromXml (*element);
        ko::test::pumpUntil ([&] { return channel.slots[(size_t) slot].isMissing(); }, 5000);
    }

    void play (float level)
    {
        juce::AudioBuffer<float> buffer (8, 256);
        juce::MidiBuffer midi;
        for (int b = 0; b < 8; ++b)
        {
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (c, i, level * std::sin ((float) i * 0.05f * (float) (c + 1)));
            engine->rackEngine.processBlock (buffer, midi);
        }
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::map<juce::String, juce::PluginDescription> known;
    ko::PluginWindowManager windows;
};
// The help window on its first topic and on the device-recovery topic, in the language
// installed now.
bool renderHelp (const juce::File& folder, const juce::String& suffix)
{
    ko::HelpWindow help;
    help.setOpaque (true);
    help.addToDesktop (0);
    help.setVisible (true);
    bool ok = true;
    for (int topic : { 0, 8 })
    {
        help.showSection (topic);
        ko::test::pumpMessagesFor (300);
        ok &= writePng (help.createComponentSnapshot (help.getLocalBounds(), true, 1.0f),
                        folder.getChildFile ("help-" + juce::String (topic + 1) + "-" + suffix + ".png"));
    }
    help.removeFromDesktop();
    return ok;
}

// The session-name prompt with its touch keyboard, as "New session" shows it.
juce::Image renderNamePrompt()
{
    ko::MainComponent::promptForSessionName (juce::translate ("New session"), juce::translate ("New Session"),
                                             [] (juce::String) {});
    ko::test::pumpMessagesFor (300);
    juce::Image image;
    auto& modal = *juce::ModalComponentManager::getInstance();
    if (auto* prompt = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (0)))
    {
        image = prompt->createComponentSnapshot (prompt->getLocalBounds(), true, 1.0f);
        prompt->exitModalState (0);
        ko::test::pumpMessagesFor (100);
    }
    return image;
}

// The quit question as the application shows it, for a session with unsaved changes.
juce::Image renderQuitQuestion()
{
    const auto options = ko::quitPromptOptions (true);
    std::unique_ptr<juce::AlertWindow> alert (juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (
        options.getTitle(), options.getMessage(), options.getButtonText (0), options.getButtonText (1),
        options.getButtonText (2), options.getIconType(), options.getNumButtons(), nullptr));
    alert->addToDesktop (0);
    alert->setVisible (true);
    ko::test::pumpMessagesFor (100);
    auto image = alert->createComponentSnapshot (alert->getLocalBounds(), true, 1.0f);
    alert->removeFromDesktop();
    return image;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: ko_screenshots <output folder> [--laptop | --window-manager [WxH]]" << std::endl;
        return 64;
    }
    // --laptop: only the screens of a 1280 x 720 display, which the caller's screen is.
    const bool laptop = argc > 2 && juce::String (argv[2]) == "--laptop";
    // --window-manager [WxH]: the screens a window manager frames, on a display of their own
    // with openbox (1280 x 720 unless given), started before anything talks to an X server.
    // On another size only the screens at the interface scale the host picks for it.
    const bool managed = argc > 2 && juce::String (argv[2]) == "--window-manager";
    const auto managedSize = juce::String (argc > 3 ? argv[3] : "1280x720");
    const juce::Rectangle<int> managedScreen (managedSize.upToFirstOccurrenceOf ("x", false, false).getIntValue(),
                                              managedSize.fromFirstOccurrenceOf ("x", false, false).getIntValue());
    const bool laptopSize = managedScreen == juce::Rectangle<int> (1280, 720);
    ko::test::PrivateDisplay privateDisplay;
    if (managed && (managedScreen.isEmpty() || ! privateDisplay.start (managedScreen.getWidth(), managedScreen.getHeight())))
    {
        std::cerr << "no display with a window manager: " << privateDisplay.failure() << std::endl;
        return 1;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    ko::test::tolerateXErrors();
    ko::KOLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

    // Nothing here may reach the maker's site: a closed local port answers at once.
    ko::UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/latest.json");

    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    bool ok = true;
    if (managed)
    {
        DemoRack demo;
        demo.fillWithZamChannels (8);
        for (const auto language : { ko::Localization::Language::English, ko::Localization::Language::Spanish })
        {
            ko::Localization::installLanguage (language);
            const juce::String suffix = language == ko::Localization::Language::English ? "en" : "es";
            if (laptopSize)
            {
                ok &= demo.renderWithWindowManager (folder, suffix);
                ok &= demo.renderPickerOverEditor (folder, suffix);
            }
            ok &= demo.renderScaledWithUnroutedStrips (folder, laptopSize ? "wm-scaled-" : "wm-" + managedSize + "-scaled-",
                                                       suffix, managedScreen);
        }
        // The rack at the host's own scale with this many channels, in both languages.
        const auto inBothLanguages = [&] (int channels, auto render)
        {
            const auto prefix = (laptopSize ? juce::String ("wm-") : "wm-" + managedSize + "-") + "scaled-"
                + juce::String (channels) + "-";
            for (const auto language : { ko::Localization::Language::English, ko::Localization::Language::Spanish })
            {
                ko::Localization::installLanguage (language);
                const juce::String suffix = language == ko::Localization::Language::English ? "en" : "es";
                ok &= (demo.*render) (folder, prefix, suffix, managedScreen);
            }
            ko::Localization::installLanguage (ko::Localization::Language::English);
        };
        // Ten channels: two blocks.
        demo.addZamChannels (10);
        inBothLanguages (10, &DemoRack::renderBlockChange);
        // Sixteen once "+ Mono" is pressed: a second block wider than the window.
        inBothLanguages (16, &DemoRack::renderAddToSecondBlock);
    }
    else if (laptop)
    {
        DemoRack demo;
        demo.fillWithZamChannels (8);
        for (const auto language : { ko::Localization::Language::English, ko::Localization::Language::Spanish })
        {
            ko::Localization::installLanguage (language);
            ok &= demo.renderOnLaptopScreen (folder, language == ko::Localization::Language::English ? "en" : "es");
        }
        ko::Localization::installLanguage (ko::Localization::Language::English);
    }
    else
    {
        DemoRack demo;
        ko::Localization::installLanguage (ko::Localization::Language::English);
        ok &= writePng (demo.renderStrips(), folder.getChildFile ("strips-en.png"));
        ko::Localization::installLanguage (ko::Localization::Language::Spanish);
        ok &= writePng (demo.renderStrips(), folder.getChildFile ("strips-es.png"));
        ko::Localization::installLanguage (ko::Localization::Language::English);

        const auto editor = demo.renderEditor ("ZamComp");
        ok &= editor.isValid() && writePng (editor, folder.getChildFile ("editor-ZamComp.png"));

        ok &= writePng (demo.renderMainWindow (8), folder.getChildFile ("main-8-channels.png"));
        ok &= writePng (demo.renderMainWindow (24), folder.getChildFile ("main-24-channels.png"));
        ko::Localization::installLanguage (ko::Localization::Language::Spanish);
        ok &= writePng (demo.renderMainWindow (24), folder.getChildFile ("main-24-channels-es.png"));
        ok &= writePng (renderQuitQuestion(), folder.getChildFile ("quit-alert-es.png"));
        ok &= writePng (demo.renderWelcomePanel(), folder.getChildFile ("welcome-es.png"));
        const auto promptEs = renderNamePrompt();
        ok &= promptEs.isValid() && writePng (promptEs, folder.getChildFile ("name-prompt-es.png"));
        ok &= writePng (demo.renderPluginManager(), folder.getChildFile ("plugin-manager-es.png"));
        ok &= writePng (demo.renderPicker(), folder.getChildFile ("picker-es.png"));
        ok &= demo.renderSettings (folder, "es");
        ok &= renderHelp (folder, "es");
        ko::Localization::installLanguage (ko::Localization::Language::English);
        ok &= writePng (demo.renderPluginManager(), folder.getChildFile ("plugin-manager-en.png"));
        ok &= writePng (demo.renderPicker(), folder.getChildFile ("picker-en.png"));
        ok &= writePng (renderQuitQuestion(), folder.getChildFile ("quit-alert-en.png"));
        ok &= writePng (demo.renderWelcomePanel(), folder.getChildFile ("welcome-en.png"));
        const auto promptEn = renderNamePrompt();
        ok &= promptEn.isValid() && writePng (promptEn, folder.getChildFile ("name-prompt-en.png"));
        ok &= demo.renderSettings (folder, "en");
        ok &= renderHelp (folder, "en");
        ok &= demo.renderPluginManagerScan (folder);
    }

    ko::UpdateChecker::stopPendingChecks (2000);
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    return ok ? 0 : 1;
}
