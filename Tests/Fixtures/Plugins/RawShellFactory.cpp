// A vendor-shell stand-in: a VST3 module written straight on the SDK interfaces, without
// JUCE, whose factory declares a chosen list of classes and can make none of them. It is what
// a shell looks like whose licence engine has not started (no classes at all), or one that
// lists a plugin twice under names that differ only in letter case.
// KO_RAW_SHELL_CASE_PAIR selects the second; the default is the empty factory.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <atomic>
#include <cstring>

using namespace Steinberg;

namespace
{
struct ShellClass
{
    TUID cid;
    const char* name;
};

#if KO_RAW_SHELL_CASE_PAIR
const ShellClass shellClasses[] = {
    { INLINE_UID (0x4b4f4678, 0x53484c4c, 0x43415345, 0x00000001), "KO Shell Fixture" },
    { INLINE_UID (0x4b4f4678, 0x53484c4c, 0x43415345, 0x00000002), "KO SHELL FIXTURE" },
};
constexpr int32 numShellClasses = 2;
#else
const ShellClass* const shellClasses = nullptr;
constexpr int32 numShellClasses = 0;
#endif

constexpr const char* vendor = "KO Fixtures";

void copyText (char8* dest, const char* text, size_t size)
{
    std::strncpy (dest, text, size - 1);
    dest[size - 1] = 0;
}

bool sameIid (const TUID a, const TUID b)
{
    return std::memcmp (a, b, sizeof (TUID)) == 0;
}

class ShellFactory : public IPluginFactory2
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (sameIid (iid, IPluginFactory2_iid) || sameIid (iid, IPluginFactory_iid) || sameIid (iid, FUnknown_iid))
        {
            addRef();
            *obj = this;
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    // One factory for the life of the module, as the JUCE wrapper keeps it.
    uint32 PLUGIN_API addRef() override { return ++refCount; }
    uint32 PLUGIN_API release() override { return --refCount; }

    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override
    {
        if (info == nullptr)
            return kInvalidArgument;

        *info = {};
        copyText (info->vendor, vendor, PFactoryInfo::kNameSize);
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }

    int32 PLUGIN_API countClasses() override { return numShellClasses; }

    // The fields every class-info form shares.
    template <typename Info>
    static bool fillClassInfo (int32 index, Info* info)
    {
        if (info == nullptr || index < 0 || index >= numShellClasses)
            return false;

        *info = {};
        std::memcpy (info->cid, shellClasses[index].cid, sizeof (TUID));
        info->cardinality = PClassInfo::kManyInstances;
        copyText (info->category, kVstAudioEffectClass, PClassInfo::kCategorySize);
        copyText (info->name, shellClasses[index].name, PClassInfo::kNameSize);
        return true;
    }

    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        return fillClassInfo (index, info) ? kResultOk : kInvalidArgument;
    }

    tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
    {
        if (! fillClassInfo (index, info))
            return kInvalidArgument;

        copyText (info->subCategories, "Fx", PClassInfo2::kSubCategoriesSize);
        copyText (info->vendor, vendor, PClassInfo2::kVendorSize);
        copyText (info->version, "1.0.0", PClassInfo2::kVersionSize);
        copyText (info->sdkVersion, "VST 3.7", PClassInfo2::kVersionSize);
        return kResultOk;
    }

    // The shell's plugins exist only behind its licence engine: nothing can be made here.
    tresult PLUGIN_API createInstance (FIDString, FIDString, void** obj) override
    {
        if (obj != nullptr)
            *obj = nullptr;

        return kNotImplemented;
    }

private:
    std::atomic<uint32> refCount { 1 };
};

ShellFactory factory;
} // namespace

extern "C"
{
    SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
    {
        factory.addRef();
        return &factory;
    }

    SMTG_EXPORT_SYMBOL bool ModuleEntry (void*)
    {
        return true;
    }
    SMTG_EXPORT_SYMBOL bool ModuleExit()
    {
        return true;
    }
}
