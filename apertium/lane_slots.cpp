/*
 * Keeps two arrays with one entry per slot, lanes and processes, both sized once at construction,
 * so a slot number means the same in each. Indexes are not range-checked.
 */
#include "apertium/lane_slots.h"

#include <algorithm>

#include "apertium/text_placement.h"

namespace lumaglot {

LaneSlots::LaneSlots(std::size_t count) : lanes(count), processes(count) {}

void LaneSlots::record(std::size_t i, std::shared_ptr<ApertiumPipeline> pipeline) {
  std::lock_guard lock(mutex);
  processes[i] = std::move(pipeline);
}

void LaneSlots::clear(std::size_t i) {
  // Outside the lock, since the mutex guards only processes.
  lanes[i].reset();
  std::lock_guard lock(mutex);
  processes[i].reset();
}

std::optional<std::size_t> LaneSlots::slotOf(const PipelineLane& lane) const {
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    // Matches by address, so a lane already replaced in its slot gives nullopt.
    if (lanes[i].get() == &lane) return i;
  }
  return std::nullopt;
}

std::size_t LaneSlots::running() const {
  return static_cast<std::size_t>(std::count_if(lanes.begin(), lanes.end(), [](const LanePointer& lane) {
    return lane != nullptr;
  }));
}

LaneSlots::Active LaneSlots::active() const {
  Active result;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (!lanes[i]) continue;
    // Both lists skip free slots: with lanes in 0 and 2, slots is {0, 2} and loads[1] belongs to
    // slot 2.
    result.slots.push_back(i);
    result.loads.push_back(placementLoad(lanes[i]->queuedCost(), lanes[i]->answered()));
  }
  return result;
}

std::vector<std::vector<pid_t>> LaneSlots::processIds() const {
  std::lock_guard lock(mutex);
  std::vector<std::vector<pid_t>> ids;
  for (const std::shared_ptr<ApertiumPipeline>& pipeline : processes) {
    // A free slot still adds an empty list, which keeps positions equal to slot numbers.
    ids.push_back(pipeline ? pipeline->processIds() : std::vector<pid_t>{});
  }
  return ids;
}

void LaneSlots::killAll() {
  std::lock_guard lock(mutex);
  for (const std::shared_ptr<ApertiumPipeline>& pipeline : processes) {
    // The entry stays recorded until clear() or record() replaces it.
    if (pipeline) pipeline->kill();
  }
}

}  // namespace lumaglot
