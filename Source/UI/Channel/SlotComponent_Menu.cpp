/*
 * Runs a plugin slot's context menu and the actions behind it, from opening the editor to saving a
 * default and linking a parameter to the tempo. A snapshot of the slot is read first, the menu is
 * built from it, and the chosen id comes back later with that same snapshot, so toggles invert
 * what the user saw ticked. Menu and dialogs are asynchronous, so their callbacks hold a
 * SafePointer and leave the slot alone once the component is gone. The power, latency and tempo
 * branches end by marking the session modified.
 */
#include "UI/Channel/SlotComponent.h"

#include "Catalogue/PluginDefaultsManager.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Rack/TempoSync.h"
#include "Session/SessionManager.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Main/AlertFit.h"

namespace ko
{
namespace
{
    // Has to pass before an index is cast to size_t, because a negative one would turn into a huge
    // unsigned value. Valid indices run from 0 to numSlots - 1.
    bool isSlotIndex (int i)
    {
        return i >= 0 && i < ChannelGraph::numSlots;
    }

    constexpr int numNotes = TempoSync::numDivisions;
} // namespace

// Fills the snapshot in stages. With an index out of range the slot fields keep their defaults;
// without a graph the description and tempo flag are still filled, while the power and latency
// flags keep their defaults.
SlotComponent::MenuState SlotComponent::readMenuState() const
{
    MenuState state;

    if (isSlotIndex (slotIndex))
    {
        const auto i = (size_t) slotIndex;
        state.description = channel.slots[i].description;
        state.tempoSynced = channel.tempoSync[i].enabled;

        if (auto* graph = channel.graph.get())
        {
            state.poweredOff = graph->slotPoweredOff[i].load();
            state.releasesLatency = graph->slotReleaseLatencyWhenOff[i];
        }
    }

    // Depends on the description read above, so it has to come after that block. Without a
    // defaults manager, hasDefault keeps its initial value.
    if (auto* defaults = engine->pluginDefaults)
        state.hasDefault = defaults->hasDefault (state.description);

    return state;
}

// Works from the snapshot alone and reads no live slot. The ids given here are the ones
// handleContextMenuResult switches on, so a new item needs a case there too.
juce::PopupMenu SlotComponent::buildContextMenu (const MenuState& s)
{
    juce::PopupMenu menu;
    menu.addItem (openEditorId, juce::translate ("Open Editor"));
    menu.addSeparator();
    // The tick means "on", hence the inversion: poweredOff == false shows a ticked item. The
    // latency item below is ticked directly from its flag.
    menu.addItem (powerId, "On / Off", true, ! s.poweredOff);
    menu.addItem (releaseLatencyId, juce::translate ("Release its latency when off"), true, s.releasesLatency);
    menu.addSeparator();
    menu.addItem (saveDefaultId, s.hasDefault ? juce::translate ("Update my saved default for this plugin")
                                              : juce::translate ("Save current settings as my default for this plugin"));
    // Greyed out without a saved default, like the remove item, since there would be nothing to
    // load or delete.
    menu.addItem (resetUserDefaultId, juce::translate ("Reset to my saved default"), s.hasDefault);
    menu.addItem (resetFactoryId, juce::translate ("Reset to factory default"));
    menu.addItem (removeDefaultId, juce::translate ("Remove my saved default"), s.hasDefault);
    menu.addSeparator();
    menu.addItem (tempoSyncId, juce::translate ("Tempo Sync..."), true, s.tempoSynced);
    menu.addSeparator();
    menu.addItem (removePluginId, juce::translate ("Remove plugin from this slot"));
    return menu;
}

void SlotComponent::showContextMenu()
{
    // Captured by value in the callback, because this function has returned long before the user
    // picks an item.
    const auto state = readMenuState();
    juce::Component::SafePointer<SlotComponent> self (this);

    // Asynchronous: a session broadcast may rebuild the rack view while the menu is open,
    // and the choice must then reach nothing rather than a deleted slot.
    buildContextMenu (state).showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this),
                                            [self, state] (int id) {
                                                if (self != nullptr)
                                                    self->handleContextMenuResult (id, state);
                                            });
}

// Acts on the chosen id. JUCE reports 0 for a dismissed menu, which belongs to no item and ends in
// the default branch. Destructive choices ask again before they do anything.
void SlotComponent::handleContextMenuResult (int id, const MenuState& state)
{
    juce::Component::SafePointer<SlotComponent> self (this);

    // Shared by both resets: the flag picks the wording and is then passed on to reloadSlot, so
    // the question and the action cannot disagree.
    auto confirmReset = [this, self] (bool user) {
        const auto title = user ? juce::translate ("Reset to your saved default?")
                                : juce::translate ("Reset to factory default?");
        const auto message
            = user ? juce::translate ("This will reload the plugin and apply your saved default settings. Any changes "
                                      "you made since loading will be lost.")
                   : juce::translate ("This will reload the plugin using the manufacturer's factory state, ignoring "
                                      "your saved default. Any changes since loading will be lost.");
        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::QuestionIcon)
                                          .withTitle (title)
                                          .withMessage (message)
                                          .withButton (juce::translate ("Reset"))
                                          .withButton (juce::translate ("Cancel")),
                                      [self, user] (int result) {
                                          // Result 1 is the first button, "Reset"; any other
                                          // result leaves the slot as it is. The slot index is
                                          // read here, when the answer arrives, through the
                                          // component that is still alive.
                                          if (result == 1 && self != nullptr)
                                              self->channel.reloadSlot (self->slotIndex, user, {});
                                      });
    };

    switch (id)
    {
        case openEditorId: onEditorClicked(); break;
        case saveDefaultId: saveUserDefault (state.description); break;
        case resetUserDefaultId: confirmReset (true); break;
        case resetFactoryId: confirmReset (false); break;
        case removeDefaultId:
        {
            // Without a plugin name there is no default to identify, so no question is asked.
            if (state.description.name.isEmpty() || engine->pluginDefaults == nullptr)
                break;

            // Copied because state is only a reference, and the answer arrives after this function
            // has returned.
            const auto description = state.description;
            juce::AlertWindow::showAsync (
                juce::MessageBoxOptions()
                    .withIconType (juce::MessageBoxIconType::WarningIcon)
                    .withTitle (juce::translate ("Remove my saved default?"))
                    .withMessage (juce::translate ("Future loads of") + " '" + description.name + "' "
                                  + juce::translate ("will open with the manufacturer's factory settings. This does "
                                                     "not change the current slot."))
                    .withButton (juce::translate ("Remove"))
                    .withButton (juce::translate ("Cancel")),
                [self, description] (int result) {
                    if (result != 1 || self == nullptr)
                        return;

                    const auto file = PluginDefaultsManager::fileFor (description);

                    // The file may have gone while the question was open; then there is nothing
                    // left to delete.
                    if (file.existsAsFile())
                        file.deleteFile();
                });
            break;
        }
        case tempoSyncId: showTempoSyncDialog(); break;
        case powerId:
            // Inverts the snapshot, not the live value. If the menu showed the slot as on,
            // poweredOff was false and true is passed, even if something else switched the slot in
            // the meantime.
            channel.setSlotPoweredOff (slotIndex, ! state.poweredOff);
            refreshFromChannel();
            markSessionModified();
            break;
        case releaseLatencyId:
            if (isSlotIndex (slotIndex) && channel.graph != nullptr)
            {
                // The engine's callback lock covers only this one setter. The braces release it
                // before the refresh and the session marking, which need no lock here and would
                // only lengthen the hold.
                const juce::ScopedLock lock (engine->getCallbackLock());
                channel.graph->setSlotLatencyReleasedWhenOff (slotIndex, ! state.releasesLatency);
            }

            refreshFromChannel();
            markSessionModified();
            break;
        case removePluginId: confirmAndRemove(); break;
        default: break;
    }
}

//==============================================================================
void SlotComponent::saveUserDefault (const juce::PluginDescription& description)
{
    // Saves the plugin's present settings as the user's default and reports the outcome. A missing
    // name, graph, manager, node or plugin instance ends it silently; only a failed save gets a
    // warning.
    auto* graph = channel.graph.get();
    auto* defaults = engine->pluginDefaults;

    if (description.name.isEmpty() || ! isSlotIndex (slotIndex) || graph == nullptr || defaults == nullptr)
        return;

    // The counted pointer keeps the node, and with it the processor used below, alive until this
    // function returns.
    const juce::AudioProcessorGraph::Node::Ptr node = graph->slotNodes[(size_t) slotIndex];

    if (node == nullptr)
        return;

    // The graph hands out plain AudioProcessor pointers, while saveDefault is given a plugin
    // instance. A processor of another kind is left alone.
    auto* instance = dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor());

    if (instance == nullptr)
        return;

    // Both stay 0 when no editor window is found for the node, so 0 by 0 is what saveDefault gets
    // for a plugin saved with its editor closed.
    int width = 0;
    int height = 0;

    if (auto* window = windowManager.findWindowFor (node->nodeID))
    {
        width = window->getWidth();
        height = window->getHeight();
    }

    const bool ok = defaults->saveDefault (description, *instance, width, height);

    // The with... calls return changed copies, so each branch has to assign its result back or the
    // icon, title and message would be lost.
    auto options = juce::MessageBoxOptions().withButton (juce::translate ("OK"));

    if (ok)
        options = options.withIconType (juce::MessageBoxIconType::InfoIcon)
                      .withTitle (juce::translate ("Default saved"))
                      .withMessage (juce::translate ("Saved as your default for") + " '" + description.name + "'.\n"
                                    + juce::translate ("Next time you load this plugin (in any slot, any channel) it "
                                                       "will open with these settings."));
    else
        options = options.withIconType (juce::MessageBoxIconType::WarningIcon)
                      .withTitle (juce::translate ("Could not save default"))
                      .withMessage (juce::translate ("Failed to write the default file to disk."));

    juce::AlertWindow::showAsync (options, nullptr);
}

//==============================================================================
juce::Array<int> SlotComponent::findTimeParameters (juce::AudioProcessor& processor)
{
    // Recognises time parameters by the text they display: each is asked to format four sample
    // positions, and one text that reads as a time is enough. The result holds indices into
    // getParameters(), ascending and without duplicates.
    juce::Array<int> offered;
    const auto& parameters = processor.getParameters();

    for (int k = 0; k < parameters.size(); ++k)
    {
        auto* p = parameters[k];

        if (p == nullptr)
            continue;

        const auto n = p->getName (64).toLowerCase();
        // For these names a bare number counts as a time. "threshold" contains "hold", so without
        // the exclusion a threshold showing a plain number would be offered as well.
        const bool envelope = n.contains ("attack") || n.contains ("release") || n.contains ("decay")
                              || (n.contains ("hold") && ! n.contains ("threshold"));

        // Several normalised positions are tried because a parameter may show a word such as
        // "off", or a different unit, at one of them.
        for (const float v : { 0.25f, 0.5f, 0.75f, 1.0f })
        {
            const auto t = p->getText (v, 32).trim().toLowerCase();

            // These exclusions must come before the time test. "64 samples" ends in "s" and would
            // otherwise pass as seconds, and an attack shown as "50%" would pass through the
            // envelope rule. Requiring a digit drops words such as "yes".
            if (t.isEmpty() || t.contains ("hz") || t.contains ("db") || t.contains ("samp") || t.endsWith ("%")
                || ! t.containsAnyOf ("0123456789"))
                continue;

            // "250 ms" and "1.5 s" match by unit; "12" is accepted only when the name marked the
            // parameter as an envelope time.
            if (t.contains ("ms") || t.contains ("sec") || t.endsWith ("s") || envelope)
            {
                // Leaving the loop at the first match keeps the index from being added once per
                // sample position.
                offered.add (k);
                break;
            }
        }
    }

    return offered;
}

// Lets the user link one time parameter of the slot's plugin to a note length. The rows of the
// parameter list are positions in offered, not plugin indices: with offered = { 3, 7 }, the second
// row means parameter 7.
void SlotComponent::showTempoSyncDialog()
{
    auto* graph = channel.graph.get();

    if (! isSlotIndex (slotIndex) || graph == nullptr)
        return;

    const juce::AudioProcessorGraph::Node::Ptr node = graph->slotNodes[(size_t) slotIndex];

    if (node == nullptr || node->getProcessor() == nullptr)
        return;

    auto& processor = *node->getProcessor();
    const auto offered = findTimeParameters (processor);

    if (offered.isEmpty())
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, juce::translate ("Tempo Sync"),
                                                juce::translate ("This plugin has no time parameters (ms / s) to link."));
        return;
    }

    // The modal callback below deletes this window. enterModalState is told not to do so on
    // dismissal, because the callback still has to read the two combo boxes.
    auto* dialog = new juce::AlertWindow (juce::translate ("Tempo Sync"),
                                          juce::translate ("Link the host tempo to a time parameter (e.g. a "
                                                           "delay/reverb time). When you tap a tempo, the parameter "
                                                           "is set to the chosen note."),
                                          juce::MessageBoxIconType::NoIcon);

    juce::StringArray names;

    // Must keep the order of offered, since the callback turns the selected row back into a
    // parameter index through that array.
    for (auto k : offered)
        names.add (processor.getParameters()[k]->getName (48));

    juce::StringArray notes;

    for (auto* note : TempoSync::kTempoSyncNames)
        notes.add (note);

    const auto& setting = channel.tempoSync[(size_t) slotIndex];
    dialog->addComboBox ("param", names, juce::translate ("Parameter"));
    dialog->addComboBox ("note", notes, juce::translate ("Note"));
    // indexOf gives -1 when the stored parameter is not among those offered, and jmax turns that
    // into the first row. A stored index 7 in { 3, 7 } selects row 1.
    dialog->getComboBoxComponent ("param")->setSelectedItemIndex (juce::jmax (0, offered.indexOf (setting.parameterIndex)),
                                                                  juce::dontSendNotification);
    // Limited so that a stored division outside the table still selects an existing row.
    dialog->getComboBoxComponent ("note")->setSelectedItemIndex (juce::jlimit (0, numNotes - 1, setting.divisionIndex),
                                                                 juce::dontSendNotification);
    // The callback tells the buttons apart by these values. Cancel's 0 matches neither branch
    // there, so the link stays as it was.
    dialog->addButton (juce::translate ("Apply"), 1, juce::KeyPress (juce::KeyPress::returnKey));
    dialog->addButton (juce::translate ("Clear"), 2);
    dialog->addButton (juce::translate ("Cancel"), 0, juce::KeyPress (juce::KeyPress::escapeKey));
    AlertFit::keepWhole (*dialog);

    juce::Component::SafePointer<SlotComponent> self (this);
    juce::Component::SafePointer<juce::AlertWindow> window (dialog);

    // Takes offered by value, because the local array is gone by the time a button is pressed.
    dialog->enterModalState (true, juce::ModalCallbackFunction::create ([self, window, offered] (int result) {
                                 if (self != nullptr && window != nullptr)
                                 {
                                     auto& sync = self->channel.tempoSync[(size_t) self->slotIndex];

                                     if (result == 2)
                                     {
                                         // Assigning a fresh value drops the stored parameter and
                                         // note along with the enabled flag.
                                         sync = RackChannel::TempoSync {};
                                         self->markSessionModified();
                                     }
                                     else if (result == 1)
                                     {
                                         const auto p = offered[window->getComboBoxComponent ("param")
                                                                    ->getSelectedItemIndex()];
                                         const auto note
                                             = window->getComboBoxComponent ("note")->getSelectedItemIndex();

                                         // JUCE's Array returns 0 for a row out of range, such as
                                         // -1 for no selection, so the value is checked against
                                         // the offered indices before it is stored.
                                         if (p >= 0 && offered.contains (p))
                                         {
                                             sync.enabled = true;
                                             sync.parameterIndex = p;
                                             sync.divisionIndex = juce::jlimit (0, numNotes - 1, note);
                                             // Hands over the play head's present bpm at once, so
                                             // the link does not wait for the next tapped tempo.
                                             // The three fields are written before this call.
                                             self->channel.applyTempoSync (
                                                 self->slotIndex,
                                                 self->engine->tempoPlayHead.bpm.load (std::memory_order_acquire));
                                         }

                                         self->markSessionModified();
                                     }
                                 }

                                 // Outside the check above, so the dialog is freed even when the
                                 // slot component has gone. If the window itself has gone, the
                                 // pointer is null and delete does nothing.
                                 delete window.getComponent();
                             }),
                             false);
}

//==============================================================================
void SlotComponent::onEditorClicked()
{
    // Shows the editor window of the node in this slot. An empty slot, a bad index or a missing
    // graph makes the click do nothing.
    auto* graph = channel.graph.get();

    if (! isSlotIndex (slotIndex) || graph == nullptr)
        return;

    const juce::AudioProcessorGraph::Node::Ptr node = graph->slotNodes[(size_t) slotIndex];

    if (node == nullptr)
        return;

    // Falls back to "Plugin" when the node has no processor. Slots are counted from 1 for the
    // user, so slotIndex 0 reads "Slot 1".
    const auto title = (node->getProcessor() != nullptr ? node->getProcessor()->getName() : juce::String ("Plugin"))
                       + "  -  " + channel.getNameOrActivePathLabel() + " / Slot " + juce::String (slotIndex + 1);

    windowManager.showFor (node, false, title);
}
} // namespace ko
