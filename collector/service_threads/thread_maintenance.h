#pragma once
// The maintenance thread: every 120 s (polled every 5 s on the clock seam; a stop ends the wait) asks the
// action manager to probe its action threads. Started and stopped by the service core (ThreadWrapper).

#include "collector/actions/actions_manager.h"
#include "common/logging_file.h"
#include "common/thread_wrapper.h"

namespace dorvane::velmora::collector {

class ThreadMaintenance : public ThreadWrapper {
  public:
    ThreadMaintenance(logging::LoggingFile& log, ActionsManager& manager) : log_(log), manager_(manager) {}
    ~ThreadMaintenance() override;

  protected:
    void doWork() override;

  private:
    logging::LoggingFile& log_;
    ActionsManager& manager_;
};

}  // namespace dorvane::velmora::collector
