#pragma once

// The server's names for the outgoing queues of a connection, which both ends use
// (service/queues.h).

#include "service/queues.h"

namespace server {

using service::ConnId;
using service::ConnSubscriber;
using service::QueueItem;
using service::QueueReceiver;
using service::QueueSender;
using service::SharedMessage;
using service::SteadyClock;
using service::goes_to_video_queue;

}  // namespace server
