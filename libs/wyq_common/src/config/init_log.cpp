#include <filesystem>

#include "log_file.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/init_log.h"

namespace wyq_common {
namespace {

// Creates the application's log directory with its missing parents.
std::filesystem::path default_log_dir() { return config::Config::log_path(); }

}  // namespace

std::optional<LoggerHandle> init_log(std::string_view role) {
  return log_file::start_once([role] {
    return log_file::start_file_logger(log_file::init_options(default_log_dir(), role));
  });
}

}  // namespace wyq_common
