#pragma once

// The controlled side's registry: the services that publish to peers, the
// authorised connections, and the counter that numbers incoming streams. One
// per server process, shared by handle; connections keep weak handles.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "incoming/incoming.h"
#include "server/core/queues.h"
#include "server/core/service.h"
#include "server/core/service_thread.h"

namespace server {

class Server;
using ServerPtr = std::shared_ptr<Server>;

class Server {
 public:
  Server();
  // Ends the services' threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the service under its name; one of the same name is replaced.
  void add_service(std::unique_ptr<Service> service);
  // The id of the next incoming stream.
  ConnId next_connection_id();

  void add_connection(ConnSubscriber sub);
  void remove_connection(ConnId id);
  // Under one write lock: every service drops the connection, then the map does.
  void release_connection(ConnId id);
  size_t connection_count() const;

  // False when no service has that name.
  bool subscribe(std::string_view service, ConnSubscriber sub);
  void unsubscribe(std::string_view service, ConnId id);
  // Brings the connection to the wanted state; an unknown name is ignored.
  void subscribe(std::string_view service, const ConnSubscriber& sub, bool wanted);
  bool is_subscribed(std::string_view service, ConnId id) const;
  // The video services ("monitor…", "camera…") the connection is subscribed to.
  size_t count_subscriptions_of(ConnId id) const;
  std::vector<std::string> service_names() const;
  bool has_service(std::string_view name) const;
  std::optional<std::string> get_service_option(std::string_view service, std::string_view key) const;
  std::optional<std::string> set_service_option(std::string_view service, std::string key, std::string value);

  // Under one write lock: creates the video service when missing, subscribes the
  // connection to every service but the skipped ones and the other video services,
  // and enters it into the connection map.
  void join(const ConnSubscriber& sub, const std::vector<std::string>& skip, const std::string& video,
            const std::function<std::unique_ptr<Service>()>& make_video);
  // The camera session's join: the camera service (made when missing) when `camera`
  // names one, then the connection map.
  void join_camera(const ConnSubscriber& sub, const std::optional<std::string>& camera,
                   const std::function<std::unique_ptr<Service>()>& make_camera);

  // Under one write lock: creates the video service `to` when missing, takes the
  // connection off `from` when `leave_from`, and subscribes it to `to`.
  void switch_video(const ConnSubscriber& sub, const std::string& from, const std::string& to, bool leave_from,
                    const std::function<std::unique_ptr<Service>()>& make_video);

  // Tells every connection that the service stops (a Misc with stop_service).
  void send_stop_notice();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<ConnId, ConnSubscriber> connections_;
  std::unordered_map<std::string, std::unique_ptr<Service>> services_;
  int32_t id_count_;
};

}  // namespace server
