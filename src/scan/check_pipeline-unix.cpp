#include "scan/check_pipeline.h"

#include "os/platform.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace scan_walk {

CheckPipeline::CheckPipeline(const FileChecks& checks, std::function<void(FileCheck&)> settle)
    : checks_(checks), settle_(std::move(settle)) {
  if (!batched_file_checks().plain_only) ring_ = ProbeRing::create();
  start_helper();
}

CheckPipeline::~CheckPipeline() { stop_helper(); }

void CheckPipeline::queue(const std::shared_ptr<const CheckedFolder>& folder, std::vector<ListedEntry> files) {
  for (std::size_t start = 0; start < files.size(); start += JOB_FILES) {
    auto job = std::make_unique<CheckJob>();
    job->folder = folder;
    const auto first = files.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), start + JOB_FILES));
    job->files.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    job->checks.resize(job->files.size());
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back(std::move(job));
    }
    job_queued_.notify_one();
  }
}

void CheckPipeline::settle_jobs(std::size_t keep) {
  std::unique_lock lock(jobs_mutex_);
  while (!jobs_.empty()) {
    if (jobs_.front()->done) {
      const std::unique_ptr<CheckJob> job = std::move(jobs_.front());
      jobs_.pop_front();
      --first_unstarted_;
      lock.unlock();
      settle_job(*job);
      lock.lock();
    } else if (jobs_.size() <= keep) {
      return;
    } else if (first_unstarted_ < jobs_.size() && walk_runs_jobs_) {
      CheckJob& job = *jobs_[first_unstarted_++];
      lock.unlock();
      run_job(job, ring_);
      lock.lock();
      job.done = true;
    } else {
      job_done_.wait(lock);
    }
  }
}

void CheckPipeline::settle_job(CheckJob& job) {
  if (job.failure) std::rethrow_exception(job.failure);
  for (FileCheck& check : job.checks) {
    if (check.failure) std::rethrow_exception(check.failure);
    settle_(check);
  }
}

// Never throws: what goes wrong is raised when the job is settled.
void CheckPipeline::run_job(CheckJob& job, std::unique_ptr<ProbeRing>& ring) const noexcept {
  try {
    checks_.check(*job.folder, job.files, job.checks, ring);
  } catch (...) {
    job.failure = std::current_exception();
  }
}

namespace {

// The walk's own thread (opening and listing folders, settling every
// file in order) is what a scan waits for once one helper checks files
// beside it: more helpers made the scan slower, not faster (per 20,000
// files, bench/README.md "The scan's listing and helpers"), by the
// wake-ups of idle helpers for jobs of a few files each.
constexpr unsigned MAX_HELPERS = 1;

// Helpers beside the walk's thread: one per other usable core (from the
// affinity and the CPU quota, as every pool), at most MAX_HELPERS, or as
// the tests set.
unsigned helper_count() {
  const BatchedFileChecks& hooks = batched_file_checks();
  using Threads = BatchedFileChecks::Threads;
  if (hooks.threads == Threads::walk_only) return 0;
  const unsigned cores = platform::usable_cores();
  unsigned wanted = hooks.helpers != 0 ? hooks.helpers : std::min(cores > 1 ? cores - 1 : 0, MAX_HELPERS);
  if (hooks.threads == Threads::helper_only) wanted = std::max(wanted, 1u);
  return wanted;
}

}  // namespace

void CheckPipeline::start_helper() {
  const unsigned helpers = helper_count();
  if (helpers > 0) {
    try {
      helper_.emplace(helpers);
      for (unsigned i = 0; i < helpers; ++i) helper_->submit([this] { run_helper(); });
    } catch (const std::system_error&) {
      stop_helper();  // no threads to be had: the walk's thread checks every file
      helper_.reset();
    }
  }
  walk_runs_jobs_ = !helper_ || batched_file_checks().threads != BatchedFileChecks::Threads::helper_only;
  jobs_ahead_ = std::max(MIN_JOBS_AHEAD, JOBS_AHEAD_PER_HELPER * helpers);
}

// A helper's loop: the oldest job not started, until told to stop.
void CheckPipeline::run_helper() {
  std::unique_ptr<ProbeRing> ring;
  if (!batched_file_checks().plain_only) ring = ProbeRing::create();
  std::unique_lock lock(jobs_mutex_);
  for (;;) {
    job_queued_.wait(lock, [&] { return stopping_ || first_unstarted_ < jobs_.size(); });
    if (stopping_) return;
    CheckJob& job = *jobs_[first_unstarted_++];
    lock.unlock();
    run_job(job, ring);
    ++batched_file_checks().helper_jobs;
    lock.lock();
    job.done = true;
    job_done_.notify_one();
  }
}

// On every way out of the walk, before the jobs the helper may be working on go.
void CheckPipeline::stop_helper() {
  if (!helper_) return;
  {
    std::lock_guard lock(jobs_mutex_);
    stopping_ = true;
  }
  job_queued_.notify_all();
  helper_.reset();  // waits for the loop, which ends now (or never started)
}

}  // namespace scan_walk
