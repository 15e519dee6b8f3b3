/*
 * Builds the start-up panel out of labels, buttons and an embedded device chooser, and turns a
 * click into a result code with an optional session path. The constructor creates and lays out the
 * children, then starts the update check; show() puts the finished panel on the desktop and makes
 * it modal. The choice buttons lead to choose(), which reports through onResult before it ends the
 * modal state. The update row is driven by updateRowVisible, which show() and resized() both read,
 * so the flag has to change before the height does.
 */
#include "UI/Main/WelcomeSessionPanel.h"

#include "Platform/DesktopOpen.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/UpdateChecker.h"
#include "UI/Settings/DeviceChooserComponent.h"

namespace ko
{
namespace
{
const juce::Colour choiceFill (0xff3a8ca8);
const juce::Colour updateFill (0xffb8860b);
const juce::Colour updateText (0xffff9500);
const juce::Colour background (0xff1e1e2e);

/** The session's name: its file sits in a folder named after it. */
juce::String sessionNameOf (const juce::String& path)
{
    // A relative path is returned as it stands, since juce::File expects an absolute one.
    // Otherwise the parent folder gives the name: "/shows/Gala/main.x" reads as "Gala".
    if (! juce::File::isAbsolutePath (path))
        return path;
    return juce::File (path).getParentDirectory().getFileName();
}

void styleChoice (juce::TextButton& button)
{
    button.setColour (juce::TextButton::buttonColourId, choiceFill);
    button.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
}
} // namespace

WelcomeSessionPanel::WelcomeSessionPanel (const juce::StringArray& paths, juce::AudioDeviceManager& deviceManager,
                                          std::function<void (int, juce::String)> resultFunction)
    : recentPaths (paths),
      onResult (std::move (resultFunction)),
      deviceChooser (std::make_unique<DeviceChooserComponent> (deviceManager))
{
    JUCE_ASSERT_MESSAGE_THREAD

    titleLabel.setText (juce::translate ("Welcome to Corradine Stagebay"), juce::dontSendNotification);
    // The window's title: the panel has no title bar, but task lists and tools name it by this.
    setName (titleLabel.getText());
    titleLabel.setFont (juce::Font (24.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    titleLabel.setJustificationType (juce::Justification::centred);
    // The title is the natural place to grab the borderless window: let the press reach the panel.
    titleLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (titleLabel);

    subtitleLabel.setText (juce::translate ("Choose how to start this run."), juce::dontSendNotification);
    subtitleLabel.setFont (juce::Font (16.0f, juce::Font::plain));
    subtitleLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    subtitleLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (subtitleLabel);

    updateLabel.setFont (juce::Font (15.0f, juce::Font::bold));
    updateLabel.setColour (juce::Label::textColourId, updateText);
    updateLabel.setJustificationType (juce::Justification::centredLeft);
    // The row's three children are added hidden; showUpdate() fills in the label's text and makes
    // them visible.
    addChildComponent (updateLabel);

    updateNowButton.setButtonText (juce::translate ("Update now"));
    updateNowButton.setColour (juce::TextButton::buttonColourId, updateFill);
    updateNowButton.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    updateNowButton.onClick = [this] { openUpdatePage(); };
    addChildComponent (updateNowButton);

    noButton.setButtonText (juce::translate ("No"));
    noButton.onClick = [this] { hideUpdateRow(); };
    addChildComponent (noButton);

    addAndMakeVisible (*deviceChooser);

    newButton.setButtonText (juce::translate ("Create a new session..."));
    openButton.setButtonText (juce::translate ("Open a session from disk..."));
    continueButton.setButtonText (juce::translate ("Continue without a session"));
    for (auto* b : { &newButton, &openButton, &continueButton })
    {
        styleChoice (*b);
        addAndMakeVisible (*b);
    }
    newButton.onClick = [this] { choose (newSession, {}); };
    openButton.onClick = [this] { choose (openFromDisk, {}); };
    continueButton.onClick = [this] { choose (continueWithout, {}); };

    // Without recent paths the heading is never added to the panel, which matches resized(): it
    // lays out the heading only when there are recent buttons.
    if (! recentPaths.isEmpty())
    {
        recentListLabel.setText (juce::translate ("Recent sessions"), juce::dontSendNotification);
        recentListLabel.setFont (juce::Font (17.0f, juce::Font::bold));
        recentListLabel.setColour (juce::Label::textColourId, juce::Colours::white);
        addAndMakeVisible (recentListLabel);

        for (int i = 0; i < juce::jmin (recentPaths.size(), maxRecentButtons); ++i)
        {
            const auto path = recentPaths[i];
            auto* button = recentButtons.add (std::make_unique<juce::TextButton> (sessionNameOf (path)));
            button->setTooltip (path);
            // The path is captured by value, so each button keeps its own copy after the loop has
            // moved on.
            button->onClick = [this, path] { choose (openRecent, path); };
            addAndMakeVisible (button);
        }
    }

    constrainer.setSizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    addAndMakeVisible (cornerResizer);

    // Comes after all children exist, because setting the size runs resized(), which places them.
    // Recent buttons added later would stay without bounds until the next change of size.
    setSize (panelWidth, heightFor (recentPaths.size(), false));

    // The check can outlast the panel, so the callback holds a weak reference and tests it before
    // use.
    UpdateChecker::checkAsync (applicationVersion,
                               [self = juce::WeakReference<WelcomeSessionPanel> (this)] (UpdateInfo info)
                               {
                                   if (self != nullptr && info.available)
                                       self->showUpdate (info.latestVersion, info.downloadUrl);
                               });
}

WelcomeSessionPanel::~WelcomeSessionPanel() = default;

WelcomeSessionPanel* WelcomeSessionPanel::show (std::unique_ptr<WelcomeSessionPanel> panel,
                                                std::function<void (int)> onDismissed)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (panel != nullptr);

    // Ownership leaves the unique_ptr here, because the last argument of enterModalState below
    // makes the modal manager delete the panel. The returned pointer is therefore valid only until
    // the panel is dismissed.
    auto* p = panel.release();
    p->cornerResizer.setVisible (true);
    // The height is worked out again because the update check may have answered between
    // construction and this call.
    p->setSize (panelWidth, heightFor (p->recentPaths.size(), p->updateRowVisible));

    // No title bar and no close button, but a normal window: a temporary (override-redirect)
    // window on X11 would never be given the keyboard focus.
    p->addToDesktop (juce::ComponentPeer::windowHasDropShadow);
    // Centred while still hidden, so the panel first appears in its final place.
    p->centreOnPrimaryDisplay();
    p->setVisible (true);
    p->toFront (true);

    p->enterModalState (true,
                        juce::ModalCallbackFunction::create (
                            [onDismissed] (int result)
                            {
                                if (onDismissed)
                                    onDismissed (result);
                            }),
                        true);
    return p;
}

// Has to agree with the heights resized() hands out. The update row adds 42, its 30 plus a gap of
// 12, and each recent button adds 42, its 38 plus a gap of 4. Two recents with the update row give
// 582 + 84 + 54 = 720. Counts above maxRecentButtons add nothing more.
int WelcomeSessionPanel::heightFor (int recentCount, bool updateRow)
{
    const int base = updateRow ? 582 : 540;
    if (recentCount <= 0)
        return base;
    return base + juce::jmin (recentCount, maxRecentButtons) * 42 + 54;
}

void WelcomeSessionPanel::choose (int code, const juce::String& path)
{
    // onResult is the owner's code and may delete the panel; the SafePointer then turns null and
    // exitModalState is not called on a dead object.
    JUCE_ASSERT_MESSAGE_THREAD
    juce::Component::SafePointer<WelcomeSessionPanel> self (this);
    if (onResult)
        onResult (code, path);
    if (self != nullptr)
        exitModalState (code);
}

void WelcomeSessionPanel::inputAttemptWhenModal()
{
    // Clicking the main window means "not now": close without a choice.
    exitModalState (dismissed);
}

//==============================================================================
void WelcomeSessionPanel::showUpdate (const juce::String& version, const juce::String& url)
{
    JUCE_ASSERT_MESSAGE_THREAD
    updateUrl = url;
    updateLabel.setText (juce::translate ("Update available") + "  (" + version + ")", juce::dontSendNotification);
    // Set before the height changes, since resized() reads it to decide whether to reserve space
    // for the row.
    updateRowVisible = true;
    updateLabel.setVisible (true);
    updateNowButton.setVisible (true);
    noButton.setVisible (true);
    setHeightKeepingPosition (heightFor (recentPaths.size(), true));
    centreOnPrimaryDisplay();
}

// Shrinks the panel where it stands, without centring it again. The height returns to the computed
// one, so a height the user dragged is replaced.
void WelcomeSessionPanel::hideUpdateRow()
{
    updateRowVisible = false;
    updateLabel.setVisible (false);
    updateNowButton.setVisible (false);
    noButton.setVisible (false);
    setHeightKeepingPosition (heightFor (recentPaths.size(), false));
}

void WelcomeSessionPanel::openUpdatePage()
{
    // The reported address is followed only onto the maker's own site.
    auto url = UpdateChecker::checkedMakerUrl (updateUrl);
    if (url.isEmpty())
        url = UpdateChecker::productPageUrl();

    if (urlOpener)
        urlOpener (url);
    else
        platform::openWithDesktop (url);
}

// The top-left corner and the current width stay, so a width chosen with the corner resizer
// survives.
void WelcomeSessionPanel::setHeightKeepingPosition (int height)
{
    setBounds (getX(), getY(), getWidth(), height);
}

void WelcomeSessionPanel::centreOnPrimaryDisplay()
{
    // The user area may not start at zero, so its origin is added: an area at y 30 with height
    // 1050 has its centre at y 555. Without a display the panel stays where it is.
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
    {
        const auto area = display->userArea;
        setCentrePosition (area.getX() + area.getWidth() / 2, area.getY() + area.getHeight() / 2);
    }
}

//==============================================================================
void WelcomeSessionPanel::mouseDown (const juce::MouseEvent& event)
{
    dragger.startDraggingComponent (this, event);
}

void WelcomeSessionPanel::mouseDrag (const juce::MouseEvent& event)
{
    // Relies on the grab point recorded by mouseDown().
    dragger.dragComponent (this, event, &constrainer);
}

void WelcomeSessionPanel::paint (juce::Graphics& g)
{
    auto bounds = getLocalBounds().toFloat().reduced (0.5f);
    bounds.setSize (juce::jmax (0.0f, bounds.getWidth()), juce::jmax (0.0f, bounds.getHeight()));
    g.setColour (background);
    g.fillRoundedRectangle (bounds, 8.0f);
    g.setColour (choiceFill);
    g.drawRoundedRectangle (bounds, 8.0f, 1.5f);
}

// Children are cut from the top in visual order, so moving a block here moves it on screen. At the
// minimum height of 420 the inner area is 384 high; 346 are used before the last choice button,
// which gets 38 instead of 56, and any recent buttons get no height.
void WelcomeSessionPanel::resized()
{
    cornerResizer.setBounds (getWidth() - 18, getHeight() - 18, 18, 18);

    auto area = getLocalBounds().reduced (24, 18);
    // A squeezed panel gives the lower children what is left, never a negative height.
    auto take = [&area] (int h) { return area.removeFromTop (juce::jmin (h, area.getHeight())); };
    auto gap = [&take] (int h) { take (h); };

    titleLabel.setBounds (take (44));
    gap (8);

    if (updateRowVisible)
    {
        // Filled from the right with fixed widths, and the label takes the rest: at panel width
        // 640 the row is 592 wide and leaves 592 - 64 - 8 - 150 - 12 = 358 for the text.
        auto row = take (30);
        noButton.setBounds (row.removeFromRight (64));
        row.removeFromRight (8);
        updateNowButton.setBounds (row.removeFromRight (150));
        row.removeFromRight (12);
        updateLabel.setBounds (row);
        gap (12);
    }

    subtitleLabel.setBounds (take (26));
    gap (18);
    deviceChooser->setBounds (take (106));
    gap (12);
    newButton.setBounds (take (56));
    gap (10);
    openButton.setBounds (take (56));
    gap (10);
    continueButton.setBounds (take (56));

    if (! recentButtons.isEmpty())
    {
        gap (20);
        recentListLabel.setBounds (take (30));
        gap (8);
        for (auto* b : recentButtons)
        {
            b->setBounds (take (38));
            gap (4);
        }
    }
}
} // namespace ko
