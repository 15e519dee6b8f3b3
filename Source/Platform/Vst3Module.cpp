/*
 * Loads a plugin's shared object from its bundle, enters it when nobody has yet, and keeps the
 * factory it hands out. open() first asks whether the module is already mapped, then loads it,
 * settles the entry under modulesLock and only then calls for the factory. The outcome of the
 * entry is shared by all instances through knownModules.
 */
#include "Platform/Vst3Module.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>
#include <sys/utsname.h>

#include <map>
#include <mutex>

namespace ko::platform
{
namespace
{
using EntryFunction = bool (PLUGIN_API*) (void*);
using FactoryFunction = Steinberg::IPluginFactory*(PLUGIN_API*) ();

juce::String dlErrorText()
{
    // Reading dlerror also clears it, so it is called once and the result kept.
    const char* text = dlerror();
    return text != nullptr ? juce::String (text) : juce::String ("unknown error");
}

// Every module this loader has opened, and whether it is entered: by this loader, or
// by whoever had loaded it before (the framework's own plugin format). Handles stay
// valid for the life of the process, the modules being never unloaded.
std::mutex modulesLock;
std::map<void*, bool> knownModules;
} // namespace

juce::String Vst3Module::architectureFolderName()
{
    utsname names {};
    if (uname (&names) != 0)
        return {};
    return juce::String (names.machine) + "-linux";
}

juce::File Vst3Module::moduleFileOf (const juce::File& bundle)
{
    return bundle.getChildFile ("Contents")
        .getChildFile (architectureFolderName())
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

std::unique_ptr<Vst3Module> Vst3Module::open (const juce::File& bundle, juce::String& error)
{
    if (! bundle.isDirectory())
    {
        error = "not a bundle folder";
        return {};
    }

    const auto moduleFile = moduleFileOf (bundle);
    if (! moduleFile.existsAsFile())
    {
        error = "no module " + moduleFile.getFullPathName();
        return {};
    }

    const auto pathText = moduleFile.getFullPathName();
    // Points into pathText, which must therefore outlive both dlopen calls.
    const char* path = pathText.toRawUTF8();
    bool loadedBefore = false;
    // RTLD_NOLOAD only asks. It has to come before the real load, after which the answer would be
    // yes for every module.
    if (void* existing = dlopen (path, RTLD_NOW | RTLD_NOLOAD))
    {
        loadedBefore = true;
        dlclose (existing);
    }

    // From here on, each early return destroys this object, which closes the handle if there is
    // one.
    std::unique_ptr<Vst3Module> module (new Vst3Module());
    module->handle = dlopen (path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module->handle == nullptr)
    {
        error = "dlopen failed: " + dlErrorText();
        return {};
    }

    const auto getFactory = reinterpret_cast<FactoryFunction> (dlsym (module->handle, "GetPluginFactory"));
    if (getFactory == nullptr)
    {
        error = "no GetPluginFactory";
        return {};
    }

    {
        const std::lock_guard<std::mutex> lock (modulesLock);
        const auto known = knownModules.find (module->handle);
        // The map outranks loadedBefore: a module whose entry refused stays mapped, so a second
        // open finds it loaded, yet the stored false still makes that open fail.
        bool entered = known != knownModules.end() ? known->second : loadedBefore;

        if (known == knownModules.end() && ! loadedBefore)
        {
            // Some modules export no entry point at all; they are still usable.
            const auto entry = reinterpret_cast<EntryFunction> (dlsym (module->handle, "ModuleEntry"));
            entered = entry == nullptr || entry (module->handle);
        }
        knownModules[module->handle] = entered;

        if (! entered)
        {
            error = "ModuleEntry refused";
            return {};
        }
    }

    module->factory = getFactory();
    if (module->factory == nullptr)
    {
        error = "null factory";
        return {};
    }
    return module;
}

Vst3Module::~Vst3Module()
{
    // Null when open() gave up before it had a factory. The release runs the module's code, so it
    // comes before the handle is closed.
    if (factory != nullptr)
        factory->release();

    if (handle != nullptr)
        dlclose (handle);
}
} // namespace ko::platform
