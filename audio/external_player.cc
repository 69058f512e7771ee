/*
 * Keeps three maps from a class name to a player factory, a global settings object and a URL
 * source factory, so an optional framework can be looked up at run time. One mutex guards them
 * all, held by each register, find and unregister call. Registering a name again replaces its
 * entry, and a lookup that finds nothing returns an empty result and inserts nothing.
 */
#include "audio/external_player.h"

#include <utility>

namespace avcore {

ExternalPlayerRegistry& ExternalPlayerRegistry::Instance() {
  // Allocated once and never deleted, so the registry still exists while static objects are
  // destroyed at exit.
  static ExternalPlayerRegistry* registry = new ExternalPlayerRegistry();
  return *registry;
}

void ExternalPlayerRegistry::RegisterPlayer(const std::string& name, PlayerFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  players_[name] = std::move(factory);
}

void ExternalPlayerRegistry::RegisterGlobalSettings(
    const std::string& name, std::shared_ptr<ExternalPlayerGlobalSettings> settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_[name] = std::move(settings);
}

void ExternalPlayerRegistry::RegisterUrlSource(const std::string& name, UrlSourceFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_sources_[name] = std::move(factory);
}

void ExternalPlayerRegistry::Unregister(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  players_.erase(name);
  settings_.erase(name);
  url_sources_.erase(name);
}

ExternalPlayerRegistry::PlayerFactory ExternalPlayerRegistry::FindPlayer(
    const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = players_.find(name);
  // Returned as a copy, so the caller runs the factory outside the lock; test it first, since
  // calling an empty one throws.
  return it == players_.end() ? PlayerFactory() : it->second;
}

std::shared_ptr<ExternalPlayerGlobalSettings> ExternalPlayerRegistry::FindGlobalSettings(
    const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = settings_.find(name);
  return it == settings_.end() ? nullptr : it->second;
}

ExternalPlayerRegistry::UrlSourceFactory ExternalPlayerRegistry::FindUrlSource(
    const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = url_sources_.find(name);
  return it == url_sources_.end() ? UrlSourceFactory() : it->second;
}

}  // namespace avcore
