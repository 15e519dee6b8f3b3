/*
 * Runs the popup menu on a channel strip's name label: saving the channel to a preset file,
 * loading one back, clearing its slots and giving the strip a colour. The dialogs are
 * asynchronous, so one action travels through a chain of callbacks, from menu to file chooser to
 * confirmation box to the change itself. The strip can be deleted or its channel removed from the
 * rack between two steps, so the callbacks hold a SafePointer and the steps that act on the
 * channel test isChannelInRack() again. Loading, clearing and colouring mark the session as
 * modified; saving a preset does not.
 */
#include "UI/Channel/RackChannelComponent.h"

#include "Rack/ChannelStateXml.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "UI/Channel/PluginWindowManager.h"

namespace ko
{
namespace
{
const juce::String presetExtension { ".kocp" };
const juce::String presetPattern { "*.kocp" };

// Ids start at 1 because a JUCE menu returns 0 when it is dismissed, and 0 must match no command
// in handleChannelMenuResult.
constexpr int menuSave = 1;
constexpr int menuLoad = 2;
constexpr int menuClear = 3;
// Colour entries use this base plus their index in colourTags(), so nine tags take 100 to 108. The
// fixed commands have to stay below 100.
constexpr int menuColourBase = 100;

// Translates the title but takes the message as it comes, so callers translate the fixed parts and
// join in labels or paths themselves. It adds no button; each caller appends its own.
juce::MessageBoxOptions warning (const juce::String& title, const juce::String& message)
{
    return juce::MessageBoxOptions()
        .withIconType (juce::MessageBoxIconType::WarningIcon)
        .withTitle (juce::translate (title))
        .withMessage (message);
}
} // namespace

// The position in this table is only the menu id offset, while a channel stores the argb value
// itself. Reordering the coloured entries is therefore harmless to stored tags, but changing a
// value leaves channels that hold the old one without a tick in the menu. "None" has to stay
// first, because the menu treats index 0 as the entry without a colour.
const std::array<RackChannelComponent::ColourTag, 9>& RackChannelComponent::colourTags()
{
    static const std::array<ColourTag, 9> tags { { { "None", 0x00000000u },
                                                   { "Red", 0xffe53935u },
                                                   { "Orange", 0xffef6c00u },
                                                   { "Yellow", 0xfffdd835u },
                                                   { "Green", 0xff43a047u },
                                                   { "Cyan", 0xff00acc1u },
                                                   { "Blue", 0xff1e88e5u },
                                                   { "Purple", 0xff8e24aau },
                                                   { "Pink", 0xffec407au } } };
    return tags;
}

//==============================================================================
void RackChannelComponent::mouseDown (const juce::MouseEvent& e)
{
    // Only a popup click on the name label opens the menu; events from the strip itself or another
    // component are ignored here.
    if (e.eventComponent == &nameLabel && e.mods.isPopupMenu())
        showChannelMenu();
}

void RackChannelComponent::showChannelMenu()
{
    juce::PopupMenu menu;
    menu.addSectionHeader (juce::translate ("Channel:") + " " + getChannelLabel());
    menu.addItem (menuSave, juce::translate ("Save channel preset..."));
    menu.addItem (menuLoad, juce::translate ("Load channel preset..."));
    menu.addSeparator();
    menu.addItem (menuClear, juce::translate ("Clear all plugins from this channel"));
    menu.addSeparator();

    juce::PopupMenu colours;
    const auto& tags = colourTags();

    for (size_t i = 0; i < tags.size(); ++i)
    {
        juce::PopupMenu::Item item (juce::translate (tags[i].name));
        item.itemID = menuColourBase + (int) i;
        // A stored colour that is not in the table ticks no entry at all.
        item.isTicked = tags[i].argb == channel.colourTag;

        // "None" keeps the menu's default text colour, while the other entries are drawn in the
        // colour they stand for.
        if (i > 0)
            item.colour = juce::Colour ((juce::uint32) tags[i].argb);

        colours.addItem (item);
    }

    menu.addSubMenu (juce::translate ("Channel color"), colours);

    // The menu runs asynchronously: a session broadcast can rebuild the rack view (and
    // delete this strip) while it is open, so the choice goes through a safe pointer.
    juce::Component::SafePointer<RackChannelComponent> safeThis (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withMousePosition(),
                        [safeThis] (int result)
                        {
                            if (safeThis != nullptr)
                                safeThis->handleChannelMenuResult (result);
                        });
}

// Runs once the menu has closed. A dismissed menu gives 0, which falls through every branch and
// changes nothing. The rack test comes first because the channel may have left the rack while the
// menu was open, even if the strip still exists.
void RackChannelComponent::handleChannelMenuResult (int result)
{
    if (! isChannelInRack())
        return;

    if (result == menuSave)
        onSaveChannelPreset();
    else if (result == menuLoad)
        onLoadChannelPreset();
    else if (result == menuClear)
        onClearChannel();
    else if (result >= menuColourBase && result < menuColourBase + (int) colourTags().size())
    {
        // The range test above keeps the index inside the table. For example, id 104 gives index
        // 4, which stores the value of "Green".
        channel.colourTag = colourTags()[(size_t) (result - menuColourBase)].argb;
        markSessionModified();
        repaint();
    }
}

//==============================================================================
void RackChannelComponent::chooseFile (bool forSave, const juce::File& initial,
                                       std::function<void (const juce::File&)> completion)
{
    // When a provider is set it takes over the whole choice. The completion is moved into it, so
    // the code has to return here and not go on to the chooser below, which would use the emptied
    // function.
    if (fileChoiceProvider)
    {
        fileChoiceProvider (forSave, initial, std::move (completion));
        return;
    }

    // One chooser at a time: a new one replaces (and so closes) the previous one.
    fileChooser = std::make_unique<juce::FileChooser> (
        juce::translate (forSave ? "Save channel preset" : "Load channel preset"), initial, presetPattern, false);

    // Only the save mode asks about overwriting, and it asks about the name exactly as the user
    // typed it. saveChosenPreset covers the case where that name changes afterwards.
    const int flags = forSave ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
            | juce::FileBrowserComponent::warnAboutOverwriting
                              : juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

    juce::Component::SafePointer<RackChannelComponent> safeThis (this);
    fileChooser->launchAsync (flags,
                              [safeThis, completion = std::move (completion)] (const juce::FileChooser& chooser)
                              {
                                  if (safeThis != nullptr)
                                      completion (chooser.getResult());
                              });
}

juce::File RackChannelComponent::proposedPresetFile (const juce::String& channelLabel)
{
    // The label can come from a session or preset someone else made: only a plain file
    // name of it is used, and always in the Desktop folder.
    auto name = juce::File::createLegalFileName (channelLabel).trim();

    // Leading dots are removed one at a time, with a trim after each, so dots separated by spaces
    // go as well: ".. Lead" becomes ". Lead" and then "Lead". Without this the proposal could be a
    // hidden file on Unix-like systems.
    while (name.startsWithChar ('.'))
        name = name.substring (1).trim();

    // A label made only of dots, spaces or illegal characters has nothing left by now, so the
    // proposal becomes "Channel.kocp".
    if (name.isEmpty())
        name = "Channel";

    // The extension is appended, not swapped in with withFileExtension, because a label may
    // contain a dot: "Vox 1.5" gives "Vox 1.5.kocp" and keeps its ".5".
    return juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getChildFile (name + presetExtension);
}

// Reports a failed write only through the return value; saveChosenPreset turns false into an
// alert.
bool RackChannelComponent::writeChannelPreset (const juce::File& file) const
{
    return ChannelStateXml::writePresetFile (channel, file);
}

void RackChannelComponent::onSaveChannelPreset()
{
    juce::Component::SafePointer<RackChannelComponent> safeThis (this);
    chooseFile (true, proposedPresetFile (getChannelLabel()),
                [safeThis] (const juce::File& chosen)
                {
                    if (safeThis != nullptr)
                        safeThis->saveChosenPreset (chosen);
                });
}

void RackChannelComponent::saveChosenPreset (const juce::File& chosen)
{
    // An empty file means the dialog was cancelled.
    if (chosen == juce::File() || ! isChannelInRack())
        return;

    auto target = chosen;
    // Only a missing extension is filled in: "mix" becomes "mix.kocp", while "mix.txt" is written
    // under the name the user typed.
    const bool extensionAdded = chosen.getFileExtension().isEmpty();

    if (extensionAdded)
        target = chosen.withFileExtension (presetExtension);

    juce::Component::SafePointer<RackChannelComponent> safeThis (this);
    // The write may run at once or later from the replace question, so it captures the target by
    // value and repeats the strip and rack tests when it runs.
    const auto write = [safeThis, target]
    {
        if (safeThis == nullptr || ! safeThis->isChannelInRack())
            return;

        if (! safeThis->writeChannelPreset (target))
            safeThis->showAlert (warning ("Could not save preset",
                                          juce::translate ("Failed to write to") + " " + target.getFullPathName())
                                     .withButton (juce::translate ("OK")),
                                 nullptr);
    };

    // The dialog asked about replacing the name it was given; with the extension added
    // here the file written is another one, so ask about that one too.
    if (extensionAdded && target.exists())
    {
        showAlert (warning ("Replace existing file?",
                            juce::translate ("A file with this name already exists:") + "\n" + target.getFullPathName()
                                + "\n\n" + juce::translate ("Do you want to replace it?"))
                       .withButton (juce::translate ("Replace"))
                       .withButton (juce::translate ("Cancel")),
                   [write] (int result)
                   {
                       // Result 1 stands for the first button, Replace. Any other result leaves
                       // the existing file as it is.
                       if (result == 1)
                           write();
                   });
        return;
    }

    // Reached when the user typed an extension, so the dialog has already asked about that exact
    // name, or when no file exists under the completed name.
    write();
}

//==============================================================================
void RackChannelComponent::onLoadChannelPreset()
{
    juce::Component::SafePointer<RackChannelComponent> safeThis (this);
    chooseFile (false, juce::File::getSpecialLocation (juce::File::userDesktopDirectory),
                [safeThis] (const juce::File& chosen)
                {
                    if (safeThis != nullptr)
                        safeThis->loadChosenPreset (chosen);
                });
}

void RackChannelComponent::loadChosenPreset (const juce::File& chosen)
{
    // existsAsFile() also turns away a folder, or a file that disappeared after it was chosen.
    if (chosen == juce::File() || ! chosen.existsAsFile() || ! isChannelInRack())
        return;

    juce::String error;
    // The file is parsed before the user is asked to confirm, so an unreadable one is reported
    // without a pointless question. Shared ownership keeps the element alive until the answer
    // arrives, and lets the callback that holds it be copied, which a std::function needs.
    const std::shared_ptr<juce::XmlElement> element = ChannelStateXml::readPresetFile (chosen, error);

    if (element == nullptr)
    {
        // The detailed reason goes to the log only; the user sees a general message.
        juce::Logger::writeToLog ("Channel preset '" + chosen.getFullPathName() + "' not loaded: " + error);
        showAlert (warning ("Invalid preset file", juce::translate ("The file is not a valid channel preset."))
                       .withButton (juce::translate ("OK")),
                   nullptr);
        return;
    }

    const auto label = getChannelLabel();
    juce::Component::SafePointer<RackChannelComponent> safeThis (this);

    showAlert (warning ("Load channel preset?",
                        juce::translate ("This will replace all plugins currently loaded in channel") + " " + label
                            + " " + juce::translate ("with the contents of the preset."))
                   .withButton (juce::translate ("Load"))
                   .withButton (juce::translate ("Cancel")),
               [safeThis, element] (int result)
               {
                   // The answer can come much later, so strip and rack are tested again before the
                   // channel is touched.
                   if (result != 1 || safeThis == nullptr || ! safeThis->isChannelInRack())
                       return;

                   auto& strip = *safeThis;

                   // The editors of the plugins about to be replaced go first; a preset the
                   // restore refuses leaves the slots (and so the windows) alone.
                   if (ChannelStateXml::fitsChannel (*element, strip.channel))
                       strip.windowManager.closeForChannel (strip.channel);

                   // A refused restore ends here, so the session is not marked as modified.
                   if (! strip.channel.restoreFromXml (*element))
                   {
                       strip.showAlert (
                           warning ("Could not load preset",
                                    juce::translate ("The preset is incompatible with this channel (maybe mono vs "
                                                     "stereo)."))
                               .withButton (juce::translate ("OK")),
                           nullptr);
                       return;
                   }

                   // The label is read from the channel again after the restore. It is set without
                   // a notification so that this does not count as the user renaming the channel.
                   strip.nameLabel.setText (strip.getChannelLabel(), juce::dontSendNotification);
                   strip.markSessionModified();
                   strip.repaint();
               });
}

//==============================================================================
void RackChannelComponent::onClearChannel()
{
    juce::Component::SafePointer<RackChannelComponent> safeThis (this);

    showAlert (warning ("Clear all plugins?",
                        juce::translate ("Remove every plugin from channel") + " " + getChannelLabel() + "? "
                            + juce::translate ("Settings will be lost."))
                   .withButton (juce::translate ("Clear"))
                   .withButton (juce::translate ("Cancel")),
               [safeThis] (int result)
               {
                   if (result != 1 || safeThis == nullptr || ! safeThis->isChannelInRack())
                       return;

                   auto& strip = *safeThis;
                   // Editor windows go before the slots are cleared, because a JUCE plugin editor
                   // must be deleted before the processor it belongs to.
                   strip.closeEditorWindows();

                   for (int slot = 0; slot < RackChannel::numSlots; ++slot)
                       strip.channel.clearSlot (slot);

                   // Nothing is repainted here: a SlotComponent polls its channel on a timer and
                   // shows the emptied slot by itself.
                   strip.markSessionModified();
               });
}
} // namespace ko
