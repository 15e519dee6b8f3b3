/*
 * Holds a fixed table that describes the host's tuning settings and runtime facts, and compares
 * two snapshots of their readings. The table is built on first use, sorted by id, and from then on
 * only read; lookups by id hand out pointers into it. The comparison depends on it too: a reading
 * with no stored preference takes the default text of its row, so a default left unset and the
 * same value stored explicitly count as equal. Differences in the snapshot headers are kept as
 * ready-made text, differences in readings as separate fields, and ids found on one side only go
 * into their own lists.
 */
#include "Tuning/ResourceRegistry.h"

#include <algorithm>

namespace ko::ResourceRegistry
{
namespace
{
using AL = ApplyLevel;
using AC = Access;
using VI = Vitality;

// Short names for the two adjacent bool arguments of addRow, windowsSpecific first and
// linuxImplemented second. The compiler accepts them in either order, so a swapped pair goes
// unnoticed.
constexpr bool yes = true;
constexpr bool no = false;

// Appends one row. Seven of the parameters are plain text pointers, so two texts in the wrong
// order still compile; check a new row against this parameter list. The default is free text, not
// a typed value: "true", "100", "0 s" and "derivado" all occur, and effectivePref returns it
// exactly as written here.
void addRow (std::vector<Descriptor>& rows, const char* id, const char* label, const char* settingsKey,
             const char* source, const char* defaultValue, ApplyLevel applyLevel, Access access, bool windowsSpecific,
             bool linuxImplemented, const char* howApplied, const char* remarks, Vitality vitality)
{
    // A null text stands for "none" and becomes an empty string.
    const auto text
        = [] (const char* utf8) { return utf8 == nullptr ? juce::String() : juce::String::fromUTF8 (utf8); };

    Descriptor d;
    d.id = text (id);
    d.label = text (label);
    d.settingsKey = text (settingsKey);
    d.source = text (source);
    d.defaultValue = text (defaultValue);
    d.applyLevel = applyLevel;
    d.access = access;
    d.windowsSpecific = windowsSpecific;
    d.linuxImplemented = linuxImplemented;
    d.howApplied = text (howApplied);
    d.remarks = text (remarks);
    d.vitality = vitality;
    rows.push_back (std::move (d));
}

// The notes are for the developer reading a snapshot; nothing parses them.
std::vector<Descriptor> buildDescriptors()
{
    // Rows are written grouped by theme, since the sort at the end fixes the final order. In every
    // row a null settings key goes with readOnly access, and every readWrite row names its key;
    // keep the two in step when adding one.
    std::vector<Descriptor> r;
    // Matches the number of addRow calls below. It only saves reallocations: a 35th row would
    // still be stored correctly.
    r.reserve (34);

    addRow (r, "process_priority_class", "Process priority", "processPriorityClass", "settings", "high", AL::hot,
            AC::readWrite, yes, no, "Clase de prioridad del proceso en Windows; se aplicaria al cambiarla.",
            "En Linux el host no cambia su prioridad de proceso: solo sus workers piden SCHED_FIFO.", VI::active);
    addRow (r, "audio_thread_affinity_pin", "Pin audio threads to fixed cores", "audioThreadAffinityEnabled",
            "settings", "true", AL::restartHost, AC::readWrite, yes, no,
            "Fija el hilo de audio a su core al arrancar el host.",
            "En Linux el hilo de audio lo crea el servidor de audio; el host solo anota su core. "
            "Los workers se fijan siempre.",
            VI::active);
    addRow (r, "parallel_worker_pool", "Parallel worker pool", "useParallelWorkerPool", "settings", "true",
            AL::restartHost, AC::readWrite, no, no, "El rack crea el pool de workers al construirse.",
            "El rack crea el pool siempre que queden cores libres; con 2 cores o menos queda en serie.", VI::active);
    addRow (r, "reserve_ui_core", "Reserve one core for the UI", "reserveUiCore", "settings", "false", AL::restartHost,
            AC::readWrite, yes, no, "Reservaria un core para la interfaz al construir el rack.",
            "En Linux el rack no reserva core de interfaz (queda en -1).", VI::active);
    addRow (r, "reserved_cpu_sets", "Reserve cores from Windows (ReservedCpuSets)", "reserveSystemCpuSets",
            "settings+HKLM", "false", AL::restartWindows, AC::readWrite, yes, no,
            "Registro de la maquina (ReservedCpuSets); efecto tras reiniciar el sistema.",
            "Solo Windows; en Linux la politica nunca es aplicable.", VI::active);
    // The one row marked inert: as its remark says, nothing acts on the setting and it is just
    // reported.
    addRow (r, "reserved_cpu_sets_aggressive", "Aggressive core reservation", "reserveCpuSetsAggressive", "settings",
            "false", AL::restartWindows, AC::readWrite, yes, no, "Variante agresiva de la reserva de cores.",
            "Nadie la lee: solo se informa.", VI::inert);
    addRow (r, "harden_power_plan", "Live hardening: power plan", "hardenPowerPlan", "settings", "false", AL::hot,
            AC::readWrite, yes, no, "Plan de energia de alto rendimiento mientras el host vive.",
            "En Linux el arranque solo anota el indicador; no cambia el perfil de energia.", VI::active);
    addRow (r, "harden_mmcss_registry", "Live hardening: MMCSS registry tweaks", "hardenMmcss", "settings+HKLM",
            "false", AL::restartWindows, AC::readWrite, yes, no, "Ajustes MMCSS en el registro de la maquina.",
            "En Linux el arranque solo anota el indicador; no hay MMCSS.", VI::active);
    // The only row with yes for both flags, a Windows-specific feature that also has a Linux
    // implementation. A no in the second flag does not by itself mean that Linux lacks the
    // feature: cpu_topology is no, no and is read from a Linux path.
    addRow (r, "harden_pause_processes", "Live hardening: pause background apps", "hardenPauseProcesses", "settings",
            "false", AL::hot, AC::readWrite, yes, yes,
            "Al arrancar detiene (SIGSTOP) las apps de fondo de la lista y guarda sus PIDs en "
            "harden.procs.suspendedPids; al cerrar las reanuda.",
            "Sin PIDs guardados no se distingue entre apagado y aplicado sin objetivos.", VI::active);
    addRow (r, "direct2d_rendering", "Direct2D rendering", "useDirect2DRendering", "settings", "false", AL::hot,
            AC::readWrite, yes, no, "Motor de dibujo Direct2D de Windows.", "Solo Windows.", VI::active);
    addRow (r, "ui_scale_percent", "UI scale percent", "uiScalePercent", "settings", "100", AL::restartHost,
            AC::readWrite, no, no, "Escala global de la interfaz, leida al arrancar.", nullptr, VI::active);
    addRow (r, "meter_plugin_avg", "Meter: plugin average CPU", "showPluginAvgMeter", "settings", "false", AL::hot,
            AC::readWrite, no, no, "Medidor de CPU media por plugin en la interfaz.", nullptr, VI::active);
    addRow (r, "meter_plugin_peak", "Meter: plugin peak CPU", "showPluginPeakMeter", "settings", "false", AL::hot,
            AC::readWrite, no, no, "Medidor de CPU de pico por plugin en la interfaz.", nullptr, VI::active);
    addRow (r, "meter_channel_avg", "Meter: channel average CPU", "showChannelAvgMeter", "settings", "false", AL::hot,
            AC::readWrite, no, no, "Medidor de CPU media por canal en la interfaz.", nullptr, VI::active);
    addRow (r, "meter_channel_peak", "Meter: channel peak CPU", "showChannelPeakMeter", "settings", "false", AL::hot,
            AC::readWrite, no, no, "Medidor de CPU de pico por canal en la interfaz.", nullptr, VI::active);
    addRow (r, "working_set_hard_floor", "Working-set hard floor", nullptr, "runtime", "256 MB", AL::hot, AC::readOnly,
            yes, no, "Suelo duro del working set del proceso en Windows.",
            "En Linux no se bloquea memoria: el calentamiento solo toca paginas.", VI::active);
    addRow (r, "timer_resolution", "System timer resolution", nullptr, "runtime", "sistema", AL::hot, AC::readOnly, yes,
            no, "Resolucion del temporizador del sistema en Windows.",
            "Linux usa temporizadores de alta resolucion sin peticion.", VI::active);
    addRow (r, "process_power_throttling_optout", "Power throttling (EcoQoS) opt-out", nullptr, "runtime", "sistema",
            AL::hot, AC::readOnly, yes, no, "Exclusion de EcoQoS del proceso.", "Solo Windows.", VI::active);
    addRow (r, "module_page_warmup", "Plugin module page warm-up", nullptr, "runtime", "on", AL::hot, AC::readOnly, no,
            no, "Al arrancar y tras cargar plugins se tocan las paginas de solo lectura de cada modulo nuevo.", nullptr,
            VI::active);
    addRow (r, "audio_thread_mmcss_pro_audio", "Audio thread MMCSS 'Pro Audio'", nullptr, "runtime", "on", AL::hot,
            AC::readOnly, yes, no, "Tarea MMCSS 'Pro Audio' del hilo de audio.",
            "En Linux la prioridad del hilo de audio la da el servidor de audio.", VI::active);
    addRow (r, "audio_thread_time_critical", "Audio thread TIME_CRITICAL", nullptr, "runtime", "on", AL::hot,
            AC::readOnly, yes, no, "Prioridad TIME_CRITICAL del hilo de audio.",
            "En Linux la prioridad del hilo de audio la da el servidor de audio.", VI::active);
    addRow (r, "worker_pool_size", "Worker pool size", nullptr, "runtime", "derivado", AL::restartHost, AC::readOnly,
            no, no, "Un worker por core libre tras el de audio, al construir el rack.", nullptr, VI::active);
    // The default must agree with the initial value of workerSpin in RealtimeWorkerPool, which is
    // 0. Each worker reads that value again at the start of every pass, hence the hot level.
    addRow (r, "worker_spin_iterations", "Worker join spin iterations", nullptr, "runtime", "0", AL::hot, AC::readOnly,
            no, no, "Espera activa de los workers antes de dormir; la leen en cada bloque.", nullptr, VI::active);
    addRow (r, "message_thread_core_isolation", "Message thread kept off audio cores", nullptr, "runtime", "off",
            AL::hot, AC::readOnly, yes, no, "Aparta el hilo de mensajes de los cores de audio.",
            "No implementado en Linux.", VI::active);
    addRow (r, "denormal_ftz_daz", "Denormal flush-to-zero / DAZ", nullptr, "runtime", "on", AL::hot, AC::readOnly, no,
            no, "Se activa en el hilo de audio en el primer bloque tras cada arranque del device.", nullptr,
            VI::active);
    addRow (r, "audio_buffer_size", "Buffer size (samples)", nullptr, "driver", "driver", AL::hot, AC::readOnly, no, no,
            "Lo decide el driver; se lee del device actual.", nullptr, VI::active);
    addRow (r, "audio_sample_rate", "Sample rate", nullptr, "driver", "driver", AL::hot, AC::readOnly, no, no,
            "Lo decide el driver; se lee del device actual.", nullptr, VI::active);
    addRow (r, "audio_device_name", "Audio device", nullptr, "driver", "driver", AL::hot, AC::readOnly, no, no,
            "Device abierto por el gestor de audio.", nullptr, VI::active);
    addRow (r, "audio_device_type", "Audio backend", nullptr, "driver", "driver", AL::hot, AC::readOnly, no, no,
            "Tipo de device del gestor de audio (JACK, ALSA).", nullptr, VI::active);
    addRow (r, "waves_local_server_autostart", "Waves local server auto-start", "wavesLocalServerAutoStart", "settings",
            "true", AL::restartHost, AC::readWrite, yes, no,
            "Arranque del servidor local del fabricante al iniciar el host.",
            "En Linux el host solo informa del estado; no arranca programas del fabricante.", VI::active);
    // The source is the settings, yet the key is null: the value is gathered over the plugins in
    // the catalogue, so no single key could stand for it.
    addRow (r, "plugin_time_bypass", "Per-plugin Time-Bypass warm-up", nullptr, "settings", "0 s", AL::restartHost,
            AC::readOnly, no, no, "Calentamiento por plugin guardado en el catalogo.",
            "Agregado por plugin: solo el host con el catalogo cargado lo conoce.", VI::active);
    // The default here is a condition, not a value: one channel with work fails it, two pass.
    addRow (r, "parallel_dispatch_gate", "Parallel-dispatch gate", nullptr, "runtime", "channelsWithWork > 1", AL::hot,
            AC::readOnly, no, no, "En cada bloque: el pool solo se usa con al menos dos canales con plugins.", nullptr,
            VI::active);
    addRow (r, "cpu_topology", "CPU topology", nullptr, "hardware", "hardware", AL::hot, AC::readOnly, no, no,
            "Leida de /sys/devices/system/cpu una vez por proceso.", nullptr, VI::active);
    addRow (r, "core_parking_live", "Parked cores (live)", nullptr, "hardware", "sistema", AL::hot, AC::readOnly, yes,
            no, "Cores aparcados por la gestion de energia de Windows.", "Solo Windows.", VI::active);

    // std::sort does not keep the order of equal elements, so the result is fully determined only
    // while every id is distinct. An id that is the start of another sorts first:
    // reserved_cpu_sets comes before reserved_cpu_sets_aggressive.
    std::sort (r.begin(), r.end(), [] (const Descriptor& a, const Descriptor& b) { return a.id < b.id; });
    return r;
}
} // namespace

juce::String applyLevelText (ApplyLevel level)
{
    // There is no default case, so a compiler with switch warnings on can point out a level added
    // to the enum but not handled here.
    switch (level)
    {
        case ApplyLevel::hot:
            return "hot";
        case ApplyLevel::restartHost:
            return "restart-host";
        case ApplyLevel::restartWindows:
            return "restart-windows";
    }

    // Reached only by a value that matches no case; it gets the same text as the hot level.
    return "hot";
}

const std::vector<Descriptor>& descriptors()
{
    // A function-local static is initialised once, even when several threads make the first call
    // together. The vector is const, so it never reallocates and references or pointers to its
    // rows stay valid until static destruction.
    static const std::vector<Descriptor> table = buildDescriptors();
    return table;
}

// Searches from the front and returns the first row with this id, or null when there is none, so
// callers must test the result. The pointer refers to the shared table and must not be deleted.
const Descriptor* findDescriptor (const juce::String& id)
{
    for (const auto& d : descriptors())
        if (d.id == id)
            return &d;

    return nullptr;
}

juce::String effectivePref (const Reading& reading)
{
    // Presence decides, not content: a preference stored as an empty string is returned empty and
    // does not fall back to the default.
    if (reading.prefPresent)
        return reading.pref;

    // With nothing stored, process_priority_class yields "high". Because the default is looked up
    // at the time of the call, editing it in the table also changes how snapshots taken earlier
    // compare.
    if (const auto* d = findDescriptor (reading.id))
        return d->defaultValue;

    // Neither a stored value nor a row for the id, for instance a reading whose id has since been
    // removed from the table.
    return {};
}

void Diff::recordHeader (const juce::String& field, const juce::String& before, const juce::String& after)
{
    // Equal values leave no trace, so an empty list means equal headers. A change of host from A
    // to B is stored as "host: 'A' -> 'B'".
    if (before != after)
        headerChanges.add (field + ": '" + before + "' -> '" + after + "'");
}

void Diff::recordRow (const juce::String& readingId, const juce::String& field, const juce::String& before,
                      const juce::String& after)
{
    // The braces fill the fields of the change by position: reading id, field name, old value, new
    // value. All four are strings, so a different order would still compile.
    if (before != after)
        changes.push_back ({ readingId, field, before, after });
}

// Matches readings by id, so the order of readings in the two snapshots does not affect which
// differences are found. An id that was renamed between them shows up twice, the old one as only
// in before and the new one as only in after.
Diff diff (const Snapshot& before, const Snapshot& after)
{
    Diff d;
    d.recordHeader ("host", before.host, after.host);
    d.recordHeader ("platform", before.platform, after.platform);
    d.recordHeader ("machine", before.machine, after.machine);
    d.recordHeader ("cpu", before.cpu, after.cpu);

    // Turns a bool into text so that divergence can go through recordRow like the other fields.
    const auto flag = [] (bool b) { return juce::String (b ? "true" : "false"); };

    for (const auto& r : before.readings)
    {
        // Finds the first match. If an id occurred twice in the later snapshot, the second
        // occurrence would be ignored here.
        const auto s = std::find_if (after.readings.begin(), after.readings.end(),
                                     [&] (const Reading& x) { return x.id == r.id; });

        if (s == after.readings.end())
        {
            // The continue is essential: s is the end iterator here and must not be dereferenced
            // by the comparisons below.
            d.onlyInBefore.add (r.id);
            continue;
        }

        // Compares effective values, not stored ones. If ui_scale_percent is unset in one snapshot
        // and stored as "100" in the other, both sides give "100" and nothing is recorded.
        d.recordRow (r.id, "pref", effectivePref (r), effectivePref (*s));
        d.recordRow (r.id, "live", r.live, s->live);
        d.recordRow (r.id, "divergence", flag (r.divergent), flag (s->divergent));
    }

    // The second pass looks for additions alone; ids present on both sides were already compared
    // above, and comparing them again would record each change twice.
    for (const auto& s : after.readings)
    {
        const auto inBefore = std::any_of (before.readings.begin(), before.readings.end(),
                                           [&] (const Reading& x) { return x.id == s.id; });

        if (! inBefore)
            d.onlyInAfter.add (s.id);
    }

    return d;
}
} // namespace ko::ResourceRegistry
