# What keeps a clean build of everything short on a machine of two cores. Nothing here
# changes what is built, only what the build costs.
#
# - mold links a test program in well under a second where ld.bfd takes about four.
# - RelWithDebInfo writes line tables (-g1): backtraces, sanitizer reports and profiles
#   name file and line, and a source compiles in about 60 % of the time full debug
#   information takes. KO_FULL_DEBUG_INFO=ON gives full information for a debugger,
#   split into .dwo files beside the objects so the linker copies none of it.
# - Our targets share precompiled JUCE module headers: every one of our sources includes
#   some of them, and reading them is most of what compiling a source costs. The host's
#   sources share one, the tests (which add GoogleTest) another. gcc only: clang's
#   campaign build compiles without them.
# - Test code compiles with -Og: it calls into the host's optimised libraries and needs
#   no optimisation of its own, and it is most of what the build compiles.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    find_program(KO_MOLD mold)
    if(KO_MOLD)
        add_link_options(-fuse-ld=mold)
    endif()
endif()

option(KO_FULL_DEBUG_INFO "RelWithDebInfo with full debug information instead of line tables" OFF)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Later -g options win over the -g of the configuration's flags. A sanitized target
    # keeps its line tables in the objects, where the sanitizers' reports read them.
    if(KO_FULL_DEBUG_INFO)
        add_compile_options(
            "$<$<AND:$<CONFIG:RelWithDebInfo>,$<NOT:$<BOOL:$<TARGET_PROPERTY:KO_SANITIZED>>>>:-gsplit-dwarf>")
    else()
        add_compile_options("$<$<CONFIG:RelWithDebInfo>:-g1>")
    endif()
    set(KO_PRECOMPILED_HEADERS_DEFAULT ON)
else()
    set(KO_PRECOMPILED_HEADERS_DEFAULT OFF)
endif()
option(KO_PRECOMPILED_HEADERS "Precompile the JUCE module headers for our own targets (gcc)"
    ${KO_PRECOMPILED_HEADERS_DEFAULT})

set(KO_PRECOMPILED_JUCE_HEADERS
    <juce_core/juce_core.h>
    <juce_events/juce_events.h>
    <juce_data_structures/juce_data_structures.h>
    <juce_cryptography/juce_cryptography.h>
    <juce_graphics/juce_graphics.h>
    <juce_gui_basics/juce_gui_basics.h>
    <juce_gui_extra/juce_gui_extra.h>
    <juce_audio_basics/juce_audio_basics.h>
    <juce_audio_devices/juce_audio_devices.h>
    <juce_audio_formats/juce_audio_formats.h>
    <juce_audio_processors/juce_audio_processors.h>
    <juce_audio_utils/juce_audio_utils.h>)

# ko_precompile_juce(<target> [<more headers>...])
#   Gives the target a precompiled header of the JUCE modules (and the headers named).
#   Targets that reuse it must define every macro this target defines, the same way.
function(ko_precompile_juce target)
    if(KO_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} PRIVATE ${KO_PRECOMPILED_JUCE_HEADERS} ${ARGN})
        # A header that silently stops being usable would only make the build slow again.
        target_compile_options(${target} PRIVATE -Winvalid-pch)
    endif()
endfunction()

# ko_reuse_precompiled(<target> <from>)
#   The target compiles with the precompiled header of <from>.
function(ko_reuse_precompiled target from)
    if(KO_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} REUSE_FROM ${from})
        target_compile_options(${target} PRIVATE -Winvalid-pch)
    endif()
endfunction()

# ko_test_code(<target>)
#   The target is test code: see -Og above. Everything that shares its precompiled header
#   must be test code too.
function(ko_test_code target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-Og>")
    endif()
endfunction()
