/*
 * Turns accepted arguments into the timeline page and its printed summary. The snapshot is loaded,
 * reduced to one phase, scheduled and validated before page data is made from it. A failure at one
 * step returns at once and skips the later ones, so the page is written only after validation has
 * passed.
 */
#include "timeline/timeline_run.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/phase_selection.h"
#include "app/snapshot_loading.h"
#include "result/schedule_validation.h"
#include "scheduling/scheduling_options.h"
#include "support/atomic_file.h"
#include "support/output_stream.h"
#include "support/try.h"
#include "support/usable_cpus.h"
#include "timeline/timeline_order.h"
#include "timeline/timeline_page.h"
#include "timeline/timeline_schedule.h"

namespace vexa {

ProgramResult<PhaseTimeline> build_timeline(const TimelineArguments& arguments) {
  VEXA_TRY(ExchangeScheduleSnapshot snapshot, load_snapshot(arguments.snapshot));
  // The rewrite comes before the selection, so the phase drawn is taken from the rewritten
  // snapshot.
  if (arguments.first_iteration_only) keep_first_iteration(snapshot);
  VEXA_TRY(const std::vector<const ExchangeScheduleProblem*> selected,
           select_phases(snapshot, {arguments.phase}));

  const uint16_t tile_count = snapshot.tile_count;
  const TransferWidths widths =
      arguments.select_widths ? TransferWidths::Chosen : TransferWidths::AsGiven;
  std::optional<std::vector<size_t>> order;
  if (arguments.order) {
    VEXA_TRY(order, read_phase_order(*arguments.order, arguments.phase));
    // The order is checked before any scheduling, against the transfer count of the selected phase
    // as loaded.
    VEXA_TRY_VOID(check_phase_order(*arguments.order, arguments.phase, *order,
                                    selected.front()->transfers.size()));
  }
  // The one phase drawn is granted every CPU of the process's affinity mask.
  const SchedulingOptions scheduling{.cpus = usable_cpus()};
  const LoweringResult<TimelineSchedule> schedule =
      order ? schedule_timeline_order(tile_count, *selected.front(), widths, scheduling, *order)
            : schedule_timeline_phase(tile_count, *selected.front(), widths, scheduling);
  // Scheduling reports a lowering error, which is converted here to the error chain that this
  // function returns.
  if (!schedule) return std::unexpected(ErrorChain::from(schedule.error()));
  // The page shows only results that `vexa-tests` would report.
  LoweringResult<void> valid =
      validate_exchange_schedule(tile_count, schedule->scheduled, schedule->result);
  if (!valid) return std::unexpected(ErrorChain::from(valid.error()));

  PhaseTimeline timeline = phase_timeline(*schedule);
  // `phase_timeline` receives just the schedule, so what is known from the arguments is filled in
  // afterwards.
  timeline.snapshot = arguments.snapshot;
  timeline.select_widths = arguments.select_widths;
  timeline.repeat_aware = !arguments.first_iteration_only;
  return timeline;
}

std::string timeline_summary_line(const PhaseTimeline& timeline, const std::string& output) {
  // A bar is one activity in one row: a transfer with one send and two receive activities adds
  // three bars.
  size_t bars = 0;
  for (const TimelineRow& row : timeline.rows) bars += row.activities.size();
  return fmt::format(
      "phase={} transfers={} destinations={} rows={} bars={} criticalTransfers={} "
      "horizonCycles={} strategy={} timeline={}\n",
      timeline.phase, timeline.transfer_count, timeline.destination_count, timeline.rows.size(),
      bars, timeline.critical_path.size(), timeline.horizon, timeline.strategy, output);
}

ProgramResult<void> run_timeline(const TimelineArguments& arguments, std::FILE* out) {
  VEXA_TRY(const PhaseTimeline& timeline, build_timeline(arguments));
  // The page is written first, so a failed write prints no summary. If the printing fails, the
  // page is already in place.
  VEXA_TRY_VOID(write_file_atomically(arguments.output, timeline_page(timeline)));
  // The fingerprint is padded with zeros to 16 digits: 0xabc prints as 0000000000000abc.
  return write_output(out, fmt::format("{}rowFingerprint={:016x}\n",
                                       timeline_summary_line(timeline, arguments.output),
                                       timeline.row_fingerprint));
}

int timeline_main(const TimelineArguments& arguments, std::FILE* out, std::FILE* err) {
  return exit_status(run_timeline(arguments, out), out, err);
}

}  // namespace vexa
