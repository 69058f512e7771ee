/*
 * Keeps string values in one JSON object on disk, with no copy held in memory between calls. Each
 * public call that touches a value takes the same mutex, loads the whole object and looks up the
 * key; a change then edits the object and stores all of it. Holding the mutex from load to store
 * keeps two threads from starting at the same old object and losing one of the changes.
 */
#include "platform/defaults/defaults.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <mutex>

#include "platform/fs/fs.h"

namespace plat {
namespace {

// The mutex is never destroyed, so code that runs during static destruction at exit can still lock
// it.
std::mutex& Lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// The stored object, or an empty one.
void Load(rapidjson::Document* doc) {
  std::string text;
  // A failed read, a parse error and a root that is not an object all end as an empty object,
  // because the member calls that follow require one.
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

// The member `name` of an object, or null.
rapidjson::Value* Member(rapidjson::Value& object, const std::string& name) {
  // The key borrows the bytes of name without a copy, which is enough for a lookup within this
  // call.
  const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
  // The check must come first: RapidJSON's operator[] asserts when the member is absent.
  return object.HasMember(key) ? &object[key] : nullptr;
}

}  // namespace

std::string DefaultsFilePath() { return DataDirectory() + "/defaults.json"; }

std::optional<std::string> DefaultsString(const std::string& key) {
  std::lock_guard<std::mutex> l(Lock());
  rapidjson::Document doc;
  Load(&doc);
  const rapidjson::Value* value = Member(doc, key);
  if (!value || !value->IsString()) return std::nullopt;
  return std::string(value->GetString(), value->GetStringLength());
}

bool SetDefaultsString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(Lock());
  rapidjson::Document doc;
  Load(&doc);
  auto& alloc = doc.GetAllocator();
  // The text is copied into the document's allocator. RapidJSON then moves it on assignment or in
  // AddMember, so only one of the two branches may use it.
  rapidjson::Value text(value.data(), static_cast<rapidjson::SizeType>(value.size()), alloc);
  if (rapidjson::Value* present = Member(doc, key)) {
    *present = text;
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
  // An absent key counts as removed, and the file is not rewritten.
  if (!doc.RemoveMember(rapidjson::StringRef(key.data(), key.size()))) return true;
  return Store(doc);
}

}  // namespace plat
