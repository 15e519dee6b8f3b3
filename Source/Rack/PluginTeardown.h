#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace ko
{
/** How a plugin instance ends, once nothing plays it any more (out of the chain, the
    framework's render structures rebuilt): on the message thread, outside every lock.

    First it is released as its format requires: releaseResources, which for a VST3
    plugin turns processing off and deactivates it. Then it is destroyed. JUCE 7.0.5's
    VST3 host lets go of the plugin's component before the other interfaces it took from
    it (its audio processor and connection points among them), and a plugin may take that
    as being deleted while still in use: some print so on every deletion, others keep the
    component alive until they are unloaded. So for a VST3 instance one reference of our
    own to the component is held across the destruction and let go of last, when the host
    holds nothing else of the plugin and the component's own end comes in the order the
    format expects.

    Each step runs under the fault guard. A release that faults is logged here and leaves
    the instance in memory, never called again (it may still hold its own locks, which
    its destructor would wait for); a destruction that faults is reported to the caller's
    onFault and leaves what is left of it in memory. */
class PluginTeardown
{
public:
    using FaultCallback = std::function<void (const juce::String&)>;

    /** Drops node. When it is the last reference, the node's processor is released and
        destroyed as above; otherwise only this reference goes (the last owner comes
        here in turn). node is null afterwards. Returns false when a step faulted. */
    static bool releaseNode (juce::AudioProcessorGraph::Node::Ptr& node, const FaultCallback& onFault = {});

    /** Releases and destroys an instance that is owned here alone. instance is null
        afterwards. Returns false when a step faulted. */
    static bool destroy (std::unique_ptr<juce::AudioPluginInstance>& instance, const FaultCallback& onFault = {});

    PluginTeardown() = delete;
};
} // namespace ko
