#include "Rack/PluginTeardown.h"

#include "Foundation/SehGuard.h"

#include <pluginterfaces/vst/ivstcomponent.h>

namespace ko
{
namespace
{
    // The component's object and its type information come from the plugin's own module:
    // the sanitizers' type check cannot know that type, and would report every call.
    __attribute__ ((no_sanitize ("vptr"))) void addReference (Steinberg::FUnknown& object) { object.addRef(); }
    __attribute__ ((no_sanitize ("vptr"))) void dropReference (Steinberg::FUnknown& object) { object.release(); }

    /** A reference of our own to a VST3 instance's component; null for any other kind of
        processor. Plugin code: call it under the fault guard. */
    Steinberg::Vst::IComponent* holdVst3Component (juce::AudioProcessor& processor)
    {
        struct Visitor : juce::ExtensionsVisitor
        {
            void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
            Steinberg::Vst::IComponent* component = nullptr;
        } visitor;

        if (auto* instance = dynamic_cast<juce::AudioPluginInstance*> (&processor))
            instance->getExtensions (visitor);

        if (visitor.component != nullptr)
            addReference (*visitor.component);

        return visitor.component;
    }

    /** Releases processor, then runs destroy (which deletes it) and lets go of the
        component last. False when the release faulted (logged here; destroy was not run)
        or destroy faulted (reported to onFault). */
    template <typename Destroy>
    bool releaseThenDestroy (juce::AudioProcessor* processor, Destroy&& destroy,
                             const PluginTeardown::FaultCallback& onFault)
    {
        Steinberg::Vst::IComponent* component = nullptr;
        juce::String name = "a plugin";

        const auto releaseFaulted = [&name] (const juce::String& fault)
        {
            juce::Logger::writeToLog ("[Watchdog] releaseResources() crashed for '" + name + "' before it was deleted: "
                                      + fault + " - it is not deleted and stays in memory.");
        };

        if (processor != nullptr
            && ! SehGuard::runProtected (
                [&]
                {
                    name = processor->getName();
                    processor->releaseResources();
                    component = holdVst3Component (*processor);
                },
                releaseFaulted))
            return false;

        if (! SehGuard::runProtected (destroy, onFault))
            return false;

        return component == nullptr || SehGuard::runProtected ([component] { dropReference (*component); }, onFault);
    }
} // namespace

bool PluginTeardown::releaseNode (juce::AudioProcessorGraph::Node::Ptr& node, const FaultCallback& onFault)
{
    if (node == nullptr)
        return true;

    jassert (juce::MessageManager::existsAndIsCurrentThread());

    if (node->getReferenceCount() > 1)
    {
        node = nullptr;
        return true;
    }

    auto* const held = node.get();
    const bool released = releaseThenDestroy (
        node->getProcessor(),
        // reset() nulls the pointer before it deletes: a destructor that faults leaves the
        // rest of the plugin in memory and no dangling owner.
        [&node] { node.reset(); },
        onFault);

    // A release that faulted: the node (and so the plugin) stays, owned by nobody.
    if (node != nullptr)
    {
        held->incReferenceCount();
        node = nullptr;
    }

    return released;
}

bool PluginTeardown::destroy (std::unique_ptr<juce::AudioPluginInstance>& instance, const FaultCallback& onFault)
{
    if (instance == nullptr)
        return true;

    jassert (juce::MessageManager::existsAndIsCurrentThread());

    const bool released = releaseThenDestroy (instance.get(), [&instance] { instance.reset(); }, onFault);

    if (instance != nullptr)
        [[maybe_unused]] auto* leaked = instance.release();

    return released;
}
} // namespace ko
