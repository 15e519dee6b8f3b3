/*
 * Removes a slot's plugin after a confirmation, and lets the user pick the slot's sidechain source
 * from a menu. The menu packs a source channel and a tap point into one item id, and the result
 * handler unpacks it with the same constants, so the two must change together. Removal closes the
 * editor window before it clears the slot. The session is marked modified after a removal, and
 * after a sidechain choice only if the channel reported no error.
 */
#include "UI/Channel/SlotComponent.h"

#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Session/SessionManager.h"
#include "UI/Channel/PluginWindowManager.h"

namespace ko
{
namespace
{
    // Has to differ from 0, which JUCE returns for a dismissed menu, and stay below firstChannelId
    // so that it cannot be read as a channel.
    constexpr int noSidechainId = 1;
    constexpr int firstChannelId = 10;
    // Must not be smaller than numTaps, or the ids of neighbouring channels would overlap. Channel
    // index 2 with tap 3 becomes 8 * 2 + 10 + 3 = 29.
    constexpr int idsPerChannel = 8;
    constexpr int numTaps = 5;
} // namespace

// Asks first and does the work in the callback. A slot without a plugin name counts as empty, and
// no question appears.
void SlotComponent::confirmAndRemove()
{
    const auto name = channel.getSlotPluginName (slotIndex);

    if (name.isEmpty())
        return;

    // The question's own opening word, apart from the button's "Remove": Spanish opens a
    // question with its mark.
    const auto message = juce::translate ("Remove \"") + name + "\" " + juce::translate ("from slot") + " "
                         + juce::String (slotIndex + 1) + " " + juce::translate ("of channel") + " "
                         + channel.getActivePathLabel() + "?\n\n"
                         + juce::translate ("Audio passing through this slot will be unaffected, but the plugin's "
                                            "settings will be lost.");

    juce::Component::SafePointer<SlotComponent> self (this);
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (juce::translate ("Remove plugin?"))
                                      .withMessage (message)
                                      .withButton (juce::translate ("Remove"))
                                      .withButton (juce::translate ("Cancel")),
                                  [self] (int result) {
                                      if (result != 1 || self == nullptr)
                                          return;

                                      auto& ch = self->channel;
                                      const auto index = self->slotIndex;

                                      // The editor must not be the plugin's last owner when the
                                      // slot lets go of it.
                                      if (index >= 0 && index < RackChannel::numSlots && ch.graph != nullptr)
                                      {
                                          // Holds a reference of its own, so the node stays valid
                                          // while its window is being closed.
                                          const juce::AudioProcessorGraph::Node::Ptr node
                                              = ch.graph->slotNodes[(size_t) index];

                                          if (node != nullptr)
                                              self->windowManager.closeFor (node->nodeID);
                                      }

                                      ch.clearSlot (index);
                                      self->markSessionModified();
                                  });
}

//==============================================================================
juce::PopupMenu SlotComponent::buildSidechainMenu() const
{
    const auto& rackChannels = engine->channels;
    // Gives -1 if the channel is not in the rack list, in which case the loop below skips nothing.
    const int own = rackChannels.indexOf (&channel);
    // One load copies source and tap together, so the ticks below all come from the same route. An
    // index out of range falls back to a default route.
    const auto current = slotIndex >= 0 && slotIndex < RackChannel::numSlots
                             ? channel.slots[(size_t) slotIndex].sidechain.load()
                             : SidechainRoute {};

    juce::PopupMenu menu;
    menu.addSectionHeader (juce::translate ("Sidechain source"));
    menu.addItem (noSidechainId, juce::translate ("(none)"), true, current.sourceChannel < 0);
    menu.addSeparator();

    const char* const tapNames[numTaps] = { "Before all plugins", "After slot 1", "After slot 2", "After slot 3",
                                            "After all plugins" };

    for (int i = 0; i < rackChannels.size(); ++i)
    {
        // A channel is not offered as its own source. Ids are built from the rack index i, so
        // skipping one does not shift the others.
        if (i == own)
            continue;

        auto* other = rackChannels[i];
        int loaded = 0;

        // Counts occupied slots; a uid of 0 marks a slot without a node.
        if (other->graph != nullptr)
            for (const auto& id : other->graph->slotNodeIds)
                if (id.uid != 0)
                    ++loaded;

        juce::PopupMenu sub;

        for (int tap = 0; tap < numTaps; ++tap)
        {
            // The first and last taps are always available, while the ones between need that many
            // loaded plugins. With loaded == 2, taps 1 and 2 are enabled and tap 3 is greyed out.
            const bool enabled = tap == 0 || tap == numTaps - 1 || loaded >= tap;
            sub.addItem (idsPerChannel * i + firstChannelId + tap, juce::translate (tapNames[tap]), enabled,
                         current.sourceChannel == i && current.tap == tap);
        }

        menu.addSubMenu (juce::translate ("Channel") + " " + juce::String (i + 1) + " ("
                             + other->getActivePathLabel() + ")",
                         sub, true);
    }

    return menu;
}

void SlotComponent::onSidechainClicked()
{
    juce::Component::SafePointer<SlotComponent> self (this);
    buildSidechainMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&scButton), [self] (int id) {
        if (self != nullptr)
            self->handleSidechainResult (id);
    });
}

// Reverses the id arithmetic of buildSidechainMenu: 29 - 10 = 19 gives channel 19 / 8 = 2 and tap
// 19 % 8 = 3. Remainders of 5 to 7 are never issued and are ignored, as is 0 from a dismissed
// menu.
void SlotComponent::handleSidechainResult (int id)
{
    SidechainRoute route;

    // A source of -1 is what the menu's "below 0" test shows as a ticked "(none)".
    if (id == noSidechainId)
        route = { -1, SidechainRoute::postAll };
    else if (id >= firstChannelId && (id - firstChannelId) % idsPerChannel < numTaps)
        route = { (id - firstChannelId) / idsPerChannel, (id - firstChannelId) % idsPerChannel };
    else
        return;

    const auto error = channel.setSlotSidechain (slotIndex, route);

    // A non-empty text means the route was refused. It is shown as it is, and the early return
    // keeps the session from being marked as modified.
    if (error.isNotEmpty())
    {
        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::WarningIcon)
                                          .withTitle (juce::translate ("Sidechain not applied"))
                                          .withMessage (error)
                                          .withButton (juce::translate ("OK")),
                                      nullptr);
        return;
    }

    markSessionModified();
}
} // namespace ko
