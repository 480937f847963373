#include "app/archive.hpp"

#include <exception>

#include "common/json.hpp"

namespace app {

std::string job_failure(uint64_t job, std::exception_ptr fault) {
  std::string prefix = "task " + std::to_string(job) + " panicked";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return prefix + " with message " + common::compact(common::Json(e.what()));
  } catch (...) {
    return prefix;
  }
}

}  // namespace app
