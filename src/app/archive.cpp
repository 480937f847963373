/*
 * Sets up the archive's two job pools on one shared stop state, and words the failure of a job
 * that threw.
 */
#include "app/archive.hpp"

#include <exception>

#include "common/json.hpp"

namespace app {

// The parameter `stopping` is moved from by then, so the pools take the member, declared before
// them.
Archive::Archive(std::filesystem::path dir, std::shared_ptr<Stopping> stopping)
    : dir(std::move(dir)),
      stopping(std::move(stopping)),
      reads(this->stopping, 1, 0, Runtime::IDLE_TIME),
      writes(this->stopping, 1, 0, Runtime::IDLE_TIME) {}

std::string job_failure(uint64_t job, std::exception_ptr fault) {
  std::string prefix = "task " + std::to_string(job) + " panicked";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    // As JSON text the message is quoted: job 7 throwing `bad` gives `task 7 panicked with message
    // "bad"`.
    return prefix + " with message " + common::compact(common::Json(e.what()));
  } catch (...) {
    return prefix;
  }
}

}  // namespace app
