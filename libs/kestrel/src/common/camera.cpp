#include "kestrel/common/camera.h"

namespace kestrel::common::camera {

wyq_common::Result<std::vector<message::DisplayInfo>> camera_displays() { return wyq_common::make_error("No camera found"); }
std::vector<message::DisplayInfo> camera_infos() { return {}; }
wyq_common::Result<message::Resolution> camera_resolution(size_t) { return wyq_common::make_error("No camera found"); }
void set_device_dir(std::string) {}

}  // namespace kestrel::common::camera
