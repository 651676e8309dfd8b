// The server record.

#include "server/core/server.h"

#include <algorithm>
#include <random>

namespace server {

namespace {

int32_t initial_connection_counter() {
  thread_local std::mt19937 gen{std::random_device{}()};
  const auto r = static_cast<int32_t>(gen());
  // The remainder keeps the sign of r: the first id lies in 1..1999.
  return r % 1000 + 1000;
}

}  // namespace

Server::Server() : id_count_(initial_connection_counter()) {}

Server::~Server() {
  for (auto& [name, service] : services_) service->join();
}

void Server::add_service(std::unique_ptr<Service> service) {
  std::unique_ptr<Service> replaced;
  std::string name = service->name();
  std::unique_lock lock(mu_);
  auto& slot = services_[std::move(name)];
  replaced = std::exchange(slot, std::move(service));
  lock.unlock();
}

ConnId Server::next_connection_id() {
  std::unique_lock lock(mu_);
  // Wraps like the 32-bit counter it is.
  id_count_ = static_cast<int32_t>(static_cast<uint32_t>(id_count_) + 1U);
  return id_count_;
}

void Server::add_connection(ConnSubscriber sub) {
  std::unique_lock lock(mu_);
  const ConnId id = sub.id;
  connections_.insert_or_assign(id, std::move(sub));
}

void Server::remove_connection(ConnId id) {
  std::unique_lock lock(mu_);
  connections_.erase(id);
}

size_t Server::connection_count() const {
  std::shared_lock lock(mu_);
  return connections_.size();
}

void Server::release_connection(ConnId id) {
  std::unique_lock lock(mu_);
  for (auto& [name, service] : services_) service->unsubscribe(id);
  connections_.erase(id);
}

bool Server::subscribe(std::string_view service, ConnSubscriber sub) {
  std::unique_lock lock(mu_);
  auto it = services_.find(std::string(service));
  if (it == services_.end()) return false;
  it->second->subscribe(std::move(sub));
  return true;
}

void Server::subscribe(std::string_view service, const ConnSubscriber& sub, bool wanted) {
  std::unique_lock lock(mu_);
  auto it = services_.find(std::string(service));
  if (it == services_.end() || it->second->is_subscribed(sub.id) == wanted) return;
  if (wanted) {
    it->second->subscribe(sub);
  } else {
    it->second->unsubscribe(sub.id);
  }
}

void Server::unsubscribe(std::string_view service, ConnId id) {
  std::unique_lock lock(mu_);
  if (auto it = services_.find(std::string(service)); it != services_.end()) it->second->unsubscribe(id);
}

bool Server::is_subscribed(std::string_view service, ConnId id) const {
  std::shared_lock lock(mu_);
  auto it = services_.find(std::string(service));
  return it != services_.end() && it->second->is_subscribed(id);
}

size_t Server::count_subscriptions_of(ConnId id) const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [name, service] : services_) {
    n += is_video_service_name(name) && service->is_subscribed(id);
  }
  return n;
}

std::vector<std::string> Server::service_names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, service] : services_) names.push_back(name);
  return names;
}

bool Server::has_service(std::string_view name) const {
  std::shared_lock lock(mu_);
  return services_.contains(std::string(name));
}

std::optional<std::string> Server::get_service_option(std::string_view service, std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = services_.find(std::string(service));
  if (it == services_.end()) return std::nullopt;
  return it->second->get_option(key);
}

std::optional<std::string> Server::set_service_option(std::string_view service, std::string key,
                                                      std::string value) {
  std::shared_lock lock(mu_);
  auto it = services_.find(std::string(service));
  if (it == services_.end()) return std::nullopt;
  return it->second->set_option(std::move(key), std::move(value));
}

void Server::join(const ConnSubscriber& sub, const std::vector<std::string>& skip, const std::string& video,
                  const std::function<std::unique_ptr<Service>()>& make_video) {
  std::unique_lock lock(mu_);
  if (!services_.contains(video)) {
    if (auto service = make_video ? make_video() : nullptr) services_[video] = std::move(service);
  }
  for (auto& [name, service] : services_) {
    if (is_video_service_name(name) && name != video) continue;
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    service->subscribe(sub);
  }
  connections_.insert_or_assign(sub.id, sub);
}

void Server::join_camera(const ConnSubscriber& sub, const std::optional<std::string>& camera,
                         const std::function<std::unique_ptr<Service>()>& make_camera) {
  std::unique_lock lock(mu_);
  if (camera) {
    if (!services_.contains(*camera)) {
      if (auto service = make_camera ? make_camera() : nullptr) services_[*camera] = std::move(service);
    }
    if (auto it = services_.find(*camera); it != services_.end()) it->second->subscribe(sub);
  }
  connections_.insert_or_assign(sub.id, sub);
}

void Server::switch_video(const ConnSubscriber& sub, const std::string& from, const std::string& to, bool leave_from,
                          const std::function<std::unique_ptr<Service>()>& make_video) {
  std::unique_lock lock(mu_);
  if (!services_.contains(to)) {
    if (auto service = make_video ? make_video() : nullptr) services_[to] = std::move(service);
  }
  if (leave_from && from != to) {
    if (auto it = services_.find(from); it != services_.end()) it->second->unsubscribe(sub.id);
  }
  if (auto it = services_.find(to); it != services_.end()) it->second->subscribe(sub);
}

void Server::send_stop_notice() {
  std::unique_lock lock(mu_);
  for (auto& [id, sub] : connections_) {
    message::Message msg;
    msg.mut_misc().set_stop_service(true);
    sub.send(std::make_shared<const message::Message>(std::move(msg)));
  }
}

}  // namespace server
