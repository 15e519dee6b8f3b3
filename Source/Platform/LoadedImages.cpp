#include "Platform/LoadedImages.h"

#include <cstring>
#include <elf.h>
#include <link.h>

namespace ko::platform
{

namespace
{
bool headerSaysElf64 (const ElfW (Phdr) * firstLoad, ElfW (Addr) base)
{
    // The ELF header is mapped only when the first loadable segment starts
    // at file offset 0, which is the normal layout.
    if (firstLoad == nullptr || firstLoad->p_offset != 0 || firstLoad->p_filesz < EI_NIDENT
        || (firstLoad->p_flags & PF_R) == 0)
        return sizeof (void*) == 8;

    const auto* ident = reinterpret_cast<const unsigned char*> (base + firstLoad->p_vaddr);
    return std::memcmp (ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS64;
}

int collectImage (dl_phdr_info* info, std::size_t, void* context)
{
    auto& images = *static_cast<std::vector<LoadedImage>*> (context);
    const ElfW (Phdr)* firstLoad = nullptr;
    LoadedImage image;

    for (ElfW (Half) i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& header = info->dlpi_phdr[i];

        if (header.p_type != PT_LOAD)
            continue;

        if (firstLoad == nullptr)
            firstLoad = &header;

        if ((header.p_flags & PF_R) != 0 && (header.p_flags & PF_W) == 0 && header.p_memsz > 0)
            image.readOnlySegments.push_back ({ reinterpret_cast<const void*> (info->dlpi_addr + header.p_vaddr),
                                                static_cast<std::size_t> (header.p_memsz) });
    }

    if (firstLoad == nullptr)
        return 0;

    image.key = reinterpret_cast<const void*> (info->dlpi_addr + firstLoad->p_vaddr);
    image.is64Bit = headerSaysElf64 (firstLoad, info->dlpi_addr);

    if (info->dlpi_name != nullptr && info->dlpi_name[0] != 0)
        image.path = juce::String::fromUTF8 (info->dlpi_name);

    images.push_back (std::move (image));
    return 0;
}
} // namespace

std::vector<LoadedImage> listLoadedImages()
{
    std::vector<LoadedImage> images;
    ::dl_iterate_phdr (collectImage, &images);

    // The dynamic linker names the main program "". Its path is looked up only
    // here, outside the iteration, which holds the linker's lock.
    if (! images.empty() && images.front().path.isEmpty())
        images.front().path = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName();

    return images;
}

} // namespace ko::platform
