// The pipeline slots of one Apertium session: the lane in each (null while
// stopped), and the processes of each, which the session's handles and its
// memory budget read from any thread. The lanes are the session's and used
// on its strand only; the processes have a mutex of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "apertium/apertium_pipeline.h"
#include "apertium/pipeline_lane.h"

namespace lumaglot {

using LanePointer = std::shared_ptr<PipelineLane>;

class LaneSlots {
 public:
  explicit LaneSlots(std::size_t count);
  LaneSlots(const LaneSlots&) = delete;
  LaneSlots& operator=(const LaneSlots&) = delete;

  std::size_t size() const { return lanes.size(); }
  const LanePointer& operator[](std::size_t i) const { return lanes[i]; }
  // The lane goes into slot i; its processes, when recorded before, stay.
  void put(std::size_t i, LanePointer lane) { lanes[i] = std::move(lane); }
  // Any thread: before a lane is put, its processes are already findable.
  void record(std::size_t i, std::shared_ptr<ApertiumPipeline> pipeline);
  // The slot is free: no lane, no processes.
  void clear(std::size_t i);
  std::optional<std::size_t> slotOf(const PipelineLane& lane) const;
  std::size_t running() const;

  // The running slots and their loads as placement counts them.
  struct Active {
    std::vector<std::size_t> slots;
    std::vector<std::size_t> loads;
  };
  Active active() const;

  // Any thread.
  std::vector<std::vector<pid_t>> processIds() const;
  void killAll();

 private:
  std::vector<LanePointer> lanes;
  mutable std::mutex mutex;  // guards processes
  std::vector<std::shared_ptr<ApertiumPipeline>> processes;
};

}  // namespace lumaglot
