#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace Steinberg
{
class IPluginFactory;
}

namespace ko::platform
{
/** One VST3 module loaded straight from its bundle, without the framework's plugin format:
    the scanner child reads a factory with it before anything constructs a plugin.

    The module is "<Name>.vst3/Contents/<machine>-linux/<Name>.so" (machine as uname
    reports it). It is opened with RTLD_NOW (an unresolved symbol fails here, not later in
    the middle of a call), RTLD_LOCAL (its symbols do not leak into later modules) and
    RTLD_NODELETE (code the plugin left running, such as threads or exit handlers, stays
    mapped after the module is released).

    ModuleEntry is called with the handle, when the module exports it, only the first time
    the module is loaded into this process; ModuleExit is never called. Many modules do
    not count their entries: an exit here would tear down what the framework's own handle
    to the same module (which a probe in the same process uses to make instances) still
    relies on, and a second entry could set it up twice. The module stays mapped until
    the process ends in any case. */
class Vst3Module
{
public:
    /** The shared object inside a bundle for this machine's architecture. */
    static juce::File moduleFileOf (const juce::File& bundle);

    /** The architecture folder name of this machine, e.g. "x86_64-linux". */
    static juce::String architectureFolderName();

    /** Loads the module of bundle and gets its factory. Null (with why in error) when the
        bundle is not a folder, the module does not load, it exports no GetPluginFactory,
        ModuleEntry refuses, or the factory is null. */
    static std::unique_ptr<Vst3Module> open (const juce::File& bundle, juce::String& error);

    /** Releases the factory and closes the handle (the code stays mapped and entered). */
    ~Vst3Module();

    /** The factory, owned by this object (one reference, released in the destructor). */
    Steinberg::IPluginFactory* getFactory() const noexcept { return factory; }

    Vst3Module (const Vst3Module&) = delete;
    Vst3Module& operator= (const Vst3Module&) = delete;

private:
    Vst3Module() = default;

    void* handle = nullptr;
    Steinberg::IPluginFactory* factory = nullptr;
};
} // namespace ko::platform
