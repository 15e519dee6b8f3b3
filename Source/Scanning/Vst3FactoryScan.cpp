/*
 * Turns the class list of a VST3 module's factory into plugin descriptions without creating a
 * plugin instance. scan opens the module, takes the vendor from the factory and asks for the
 * richer second-generation interface, which may be absent. It then walks the classes twice: first
 * to collect the names of ARA factories, then to build one description per audio class, with ids
 * from the two hash functions. Descriptions are appended to the caller's array, which may already
 * hold others.
 */
#include "Scanning/Vst3FactoryScan.h"

#include "Platform/Vst3Module.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <cstring>
#include <set>

namespace ko
{
namespace
{
// Category texts of the VST3 interfaces, as the factory reports them.
constexpr const char* audioModuleClass = "Audio Module Class";
constexpr const char* araMainFactoryClass = "ARA Main Factory Class";

// The interface id of the second-generation factory (classes with vendor, version and
// sub-categories), spelled out so nothing depends on the framework's id objects.
const Steinberg::TUID pluginFactory2Iid = INLINE_UID (0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);

// Fixed-size text fields need not be terminated.
template <size_t N> juce::String textOf (const Steinberg::char8 (&field)[N])
{
    // strnlen stops at N, so a field filled to its last byte is not read past its end.
    return juce::String (juce::CharPointer_UTF8 (field), strnlen (field, N));
}

// Gives back the reference that a successful queryInterface hands out. In scan the holder is
// declared after module, and locals are destroyed in reverse order, so release() runs while the
// module is still held.
struct ReleaseOnExit
{
    Steinberg::FUnknown* object = nullptr;
    ~ReleaseOnExit()
    {
        if (object != nullptr)
            object->release();
    }
};
} // namespace

int Vst3FactoryScan::deprecatedIdOf (const char (&classId)[16]) noexcept
{
    juce::uint32 h = 0;
    // Where char is signed, a byte of 0xFF adds 0xFFFFFFFF rather than 255: fifteen zero bytes and
    // a final 0xFF give -1 there, but 255 where char is unsigned.
    for (const char byte : classId)
        h = h * 31 + (juce::uint32) byte;
    return (int) h;
}

int Vst3FactoryScan::uniqueIdOf (const char (&classId)[16]) noexcept
{
    juce::uint32 h = 0;
    for (int word = 0; word < 4; ++word)
    {
        // Reading as uint8 prevents sign extension, and the shifts give the same word on any byte
        // order: 00 00 01 02 becomes 258. The four words 0, 0, 1, 2 hash to 1 * 31 + 2 = 33.
        const auto* b = reinterpret_cast<const juce::uint8*> (classId + word * 4);
        const juce::uint32 value = ((juce::uint32) b[0] << 24) | ((juce::uint32) b[1] << 16)
            | ((juce::uint32) b[2] << 8) | (juce::uint32) b[3];
        h = h * 31 + value;
    }
    return (int) h;
}

Vst3FactoryScan::Outcome Vst3FactoryScan::scan (const juce::String& bundlePath,
                                                juce::OwnedArray<juce::PluginDescription>& results)
{
    if (bundlePath.isEmpty())
        return Outcome::failed;
    const juce::File bundle (bundlePath);
    if (! bundle.isDirectory())
        return Outcome::failed;

    juce::String error;
    const auto module = platform::Vst3Module::open (bundle, error);
    if (module == nullptr)
        return Outcome::failed;

    auto* factory = module->getFactory();

    Steinberg::PFactoryInfo factoryInfo;
    juce::String vendor;
    if (factory->getFactoryInfo (&factoryInfo) == Steinberg::kResultOk)
        vendor = textOf (factoryInfo.vendor).trim();

    ReleaseOnExit factory2Holder;
    {
        void* object = nullptr;
        if (factory->queryInterface (pluginFactory2Iid, &object) == Steinberg::kResultOk && object != nullptr)
            factory2Holder.object = static_cast<Steinberg::IPluginFactory2*> (object);
    }
    // Stays null when the factory lacks the interface; the loop below then does without version,
    // sub-categories and per-class vendor.
    auto* factory2 = static_cast<Steinberg::IPluginFactory2*> (factory2Holder.object);

    const int count = factory->countClasses();

    std::set<juce::String> araNames;
    // A separate pass, because a factory may list its ARA class after the audio class of the same
    // name. The two are paired by trimmed name, case included.
    for (Steinberg::int32 i = 0; i < count; ++i)
    {
        Steinberg::PClassInfo info;
        if (factory->getClassInfo (i, &info) == Steinberg::kResultOk
            && std::strncmp (info.category, araMainFactoryClass, Steinberg::PClassInfo::kCategorySize) == 0)
            araNames.insert (textOf (info.name).trim());
    }

    const auto modTime = bundle.getLastModificationTime();
    const auto now = juce::Time::getCurrentTime();
    juce::StringArray taken;
    // Remembered so that the outcome counts only what this call adds.
    const int before = results.size();

    for (Steinberg::int32 i = 0; i < count; ++i)
    {
        Steinberg::PClassInfo info;
        if (factory->getClassInfo (i, &info) != Steinberg::kResultOk
            || std::strncmp (info.category, audioModuleClass, Steinberg::PClassInfo::kCategorySize) != 0)
            continue;

        const auto name = textOf (info.name).trim();
        // Classes whose names differ only in case would collide in the catalogue: the
        // first one stands for them, as in the framework's scan.
        if (taken.contains (name, true))
            continue;
        // The name is claimed before the id is checked, so a class left out for an id of 0 still
        // blocks later classes of that name.
        taken.add (name);

        auto d = std::make_unique<juce::PluginDescription>();
        d->name = name;
        d->descriptiveName = name;
        d->pluginFormatName = "VST3";
        d->manufacturerName = vendor;
        d->fileOrIdentifier = bundle.getFullPathName();
        d->lastFileModTime = modTime;
        d->lastInfoUpdateTime = now;
        d->deprecatedUid = deprecatedIdOf (info.cid);
        d->uniqueId = uniqueIdOf (info.cid);
        d->numInputChannels = 0;
        d->numOutputChannels = 0;
        d->isInstrument = false;
        d->hasSharedContainer = false;
        d->hasARAExtension = araNames.count (name) > 0;

        Steinberg::PClassInfo2 info2;
        if (factory2 != nullptr && factory2->getClassInfo2 (i, &info2) == Steinberg::kResultOk)
        {
            d->version = textOf (info2.version).trim();
            d->category = textOf (info2.subCategories).trim();
            // A factory without a vendor of its own names it per class.
            if (d->manufacturerName.isEmpty())
                d->manufacturerName = textOf (info2.vendor).trim();
        }
        // Without sub-categories the category falls back to "Audio Module Class", which never
        // marks an instrument; "Instrument|Synth" from the second interface does.
        if (d->category.isEmpty())
            d->category = textOf (info.category).trim();
        d->isInstrument = d->category.containsIgnoreCase ("Instrument");

        // The framework's scan leaves out a class whose id hashes to 0; so does this one.
        if (d->uniqueId != 0)
            results.add (d.release());
    }

    // Also empty when audio classes exist but each was left out for an id of 0.
    return results.size() > before ? Outcome::loaded : Outcome::empty;
}
} // namespace ko
