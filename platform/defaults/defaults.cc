#include "platform/defaults/defaults.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <mutex>

#include "platform/fs/fs.h"

namespace plat {
namespace {

std::mutex& Lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// The stored object, or an empty one.
void Load(rapidjson::Document* doc) {
  std::string text;
  if (!ReadWholeFile(DefaultsFilePath(), &text) || doc->Parse(text.data(), text.size()).HasParseError() ||
      !doc->IsObject()) {
    doc->SetObject();
  }
}

bool Store(const rapidjson::Document& doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return WriteFileAtomically(DefaultsFilePath(), std::string(buffer.GetString(), buffer.GetSize()),
                             0600);
}

}  // namespace

std::string DefaultsFilePath() { return DataDirectory() + "/defaults.json"; }

std::optional<std::string> DefaultsString(const std::string& key) {
  std::lock_guard<std::mutex> l(Lock());
  rapidjson::Document doc;
  Load(&doc);
  const auto it = doc.FindMember(rapidjson::StringRef(key.data(), key.size()));
  if (it == doc.MemberEnd() || !it->value.IsString()) return std::nullopt;
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

bool SetDefaultsString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(Lock());
  rapidjson::Document doc;
  Load(&doc);
  auto& alloc = doc.GetAllocator();
  rapidjson::Value text(value.data(), static_cast<rapidjson::SizeType>(value.size()), alloc);
  const auto it = doc.FindMember(rapidjson::StringRef(key.data(), key.size()));
  if (it != doc.MemberEnd()) {
    it->value = text;
  } else {
    doc.AddMember(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                  text, alloc);
  }
  return Store(doc);
}

bool RemoveDefaultsValue(const std::string& key) {
  std::lock_guard<std::mutex> l(Lock());
  rapidjson::Document doc;
  Load(&doc);
  if (!doc.RemoveMember(rapidjson::StringRef(key.data(), key.size()))) return true;
  return Store(doc);
}

}  // namespace plat
