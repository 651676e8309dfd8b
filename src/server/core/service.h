#pragma once

// The server's names for the service framework, which both ends run
// (service/service.h).

#include "server/core/queues.h"
#include "service/service.h"

namespace server {

using service::ConnServiceState;
using service::Service;
using service::ServiceHandle;
using service::ServiceState;
using service::ServiceStateBase;
using service::ServiceThread;
using service::TrackedServiceState;
using service::TrackedSubscriber;
using service::conn_of;
using service::is_video_service_name;
using service::kSwitchRun;
using service::spawn_service_thread;
using service::switch_error;

}  // namespace server
