// The ordered pipeline of the scan's file checks: the walk queues the
// checks of each listed folder's files as jobs, helper threads (one unless
// the tests ask for more) and the walk's own thread run them, and
// the walk settles them strictly in the order it queued them.
#pragma once

#include "scan/file_checks.h"
#include "scan/probe_ring.h"
#include "util/thread_pool.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace scan_walk {

class CheckPipeline {
 public:
  // The checks of a folder's files are queued as jobs of at most this many
  // files, the size of a batch through the ring: a folder of many files is
  // checked on both threads too.
  static constexpr std::size_t JOB_FILES = ProbeRing::BATCH;

  // Jobs queued ahead at least, and per helper.
  static constexpr std::size_t MIN_JOBS_AHEAD = 16;
  static constexpr std::size_t JOBS_AHEAD_PER_HELPER = 4;

  // Files are checked by `checks` and handed, each with its verdict, to
  // `settle` on the thread that calls settle_jobs. Starts the helpers
  // (unless the tests' hooks say otherwise, or no thread can be had).
  CheckPipeline(const FileChecks& checks, std::function<void(FileCheck&)> settle);
  // Stops the helpers once their current jobs are done, before the jobs go.
  ~CheckPipeline();
  CheckPipeline(const CheckPipeline&) = delete;
  CheckPipeline& operator=(const CheckPipeline&) = delete;

  // Queues the checks of `files` of `folder`, after all queued before.
  void queue(const std::shared_ptr<const CheckedFolder>& folder, std::vector<ListedEntry> files);

  // Settles the finished jobs at the front of the queue, in order: a job's
  // or a file's failure is raised here, where a walk that checked each
  // folder before listing the next would have raised it. While more than
  // `keep` jobs are queued it runs the oldest one not started (or, a
  // helper having it, waits for the oldest to finish).
  void settle_jobs(std::size_t keep);

  // How many jobs the walk keeps queued before it checks files itself:
  // enough to keep every helper supplied, few enough that a huge tree's
  // listing is not held in memory.
  std::size_t jobs_ahead() const { return jobs_ahead_; }

 private:
  // The checks of some files of one folder.
  struct CheckJob {
    std::shared_ptr<const CheckedFolder> folder;
    std::vector<ListedEntry> files;
    std::vector<FileCheck> checks;
    std::exception_ptr failure;  // of the job as a whole: raised before its files are settled
    bool done = false;           // guarded by jobs_mutex_
  };

  void settle_job(CheckJob& job);
  void run_job(CheckJob& job, std::unique_ptr<ProbeRing>& ring) const noexcept;
  void start_helper();
  void run_helper();
  void stop_helper();

  const FileChecks& checks_;
  std::function<void(FileCheck&)> settle_;
  // Batches the checks the walk's thread runs; none when the system
  // refuses io_uring, or once the ring failed. The helper has its own.
  std::unique_ptr<ProbeRing> ring_;

  std::mutex jobs_mutex_;
  std::condition_variable job_queued_;  // the helpers wait for a job
  std::condition_variable job_done_;    // the walk waits for a helper's
  // In walk order; those before `first_unstarted_` are running or done.
  std::deque<std::unique_ptr<CheckJob>> jobs_;
  std::size_t first_unstarted_ = 0;
  bool stopping_ = false;
  bool walk_runs_jobs_ = true;
  std::size_t jobs_ahead_ = MIN_JOBS_AHEAD;
  // The helpers' threads, each running the helpers' loop; stopped by the
  // destructor, before any member the loops use goes.
  std::optional<ThreadPool> helper_;
};

}  // namespace scan_walk
