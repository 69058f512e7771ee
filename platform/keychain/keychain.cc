/*
 * Keeps text items in a JSON file named after the bundle id, shaped as an object of services whose
 * members map accounts to strings. A read loads the whole document and picks out one string. A
 * write or delete holds a process-wide mutex while it loads the document, edits it and stores it
 * again, and the store step first makes the directory private. A second mutex guards the directory
 * setting, which falls back to a path computed from the environment.
 */
#include "platform/keychain/keychain.h"

#include <errno.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/fs/fs.h"

namespace plat {
namespace {

// `lock` guards `directory`; an empty `directory` means the default is in force.
struct KeychainState {
  std::mutex lock;
  std::string directory;
};

KeychainState& State() {
  // Never deleted, so calls made while static objects are being destroyed at exit still find a
  // live mutex.
  static KeychainState* state = new KeychainState();
  return *state;
}

std::string DefaultDirectory() {
  const char* xdg = getenv("XDG_DATA_HOME");
  std::string base;
  // A relative XDG_DATA_HOME is ignored, as XDG asks.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home ? home : "") + "/.local/share";
  }
  return base + "/lumen/keychains";
}

// `path` and its missing parents, made with mode 0700; the last one is
// brought to 0700 when it belongs to this user.
bool MakePrivateDirectory(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips the root slash: "/a/b" makes "/a", then "/a/b". EEXIST is accepted even
  // for a plain file, which is why the final path is checked with stat below.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0777) != 0700) {
    // A directory of another user is refused unless its mode is already 0700.
    if (st.st_uid != geteuid() || chmod(path.c_str(), 0700) != 0) return false;
  }
  return true;
}

// A file name from the bundle id: letters, digits, '.', '-' and '_' kept.
std::string FileName(const std::string& bundle_id) {
  std::string name;
  for (char c : bundle_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  // An empty id would otherwise give the bare name ".json".
  if (name.empty() || name == "." || name == "..") name = "default";
  return name + ".json";
}

void Load(const std::string& path, rapidjson::Document* doc) {
  std::string text;
  // A missing file, broken JSON and a root that is not an object all end as an empty object, so
  // callers can look up members without further checks.
  if (!ReadWholeFile(path, &text) || doc->Parse(text.data(), text.size()).HasParseError() ||
      !doc->IsObject()) {
    doc->SetObject();
  }
}

bool Store(const std::string& path, const rapidjson::Document& doc) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || !MakePrivateDirectory(path.substr(0, slash))) return false;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return WriteFileAtomically(path, std::string(buffer.GetString(), buffer.GetSize()), 0600);
}

// The member `name` of an object, or null.
rapidjson::Value* Member(rapidjson::Value& object, const std::string& name) {
  // The key borrows the bytes of `name` and lives only for this lookup. HasMember comes first
  // because operator[] asserts on a missing member.
  const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
  return object.HasMember(key) ? &object[key] : nullptr;
}

rapidjson::Value Text(const std::string& s, rapidjson::Document::AllocatorType& alloc) {
  // Passing the allocator makes rapidjson copy the bytes, so the value does not depend on `s`
  // staying alive.
  return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

}  // namespace

std::string KeychainDirectory() {
  {
    std::lock_guard<std::mutex> l(State().lock);
    // The scope ends the lock before the default is worked out. The default is computed on each
    // call, so a changed environment takes effect at once.
    if (!State().directory.empty()) return State().directory;
  }
  return DefaultDirectory();
}

void SetKeychainDirectory(const std::string& path) {
  std::lock_guard<std::mutex> l(State().lock);
  State().directory = path;
}

std::string KeychainFilePath() {
  return KeychainDirectory() + "/" + FileName(GetAppInfo().bundle_id);
}

std::optional<std::string> KeychainRead(const std::string& service, const std::string& account) {
  // Writers replace the file whole, so a read needs no lock.
  rapidjson::Document doc;
  Load(KeychainFilePath(), &doc);
  rapidjson::Value* items = Member(doc, service);
  if (!items || !items->IsObject()) return std::nullopt;
  const rapidjson::Value* item = Member(*items, account);
  if (!item || !item->IsString()) return std::nullopt;
  return std::string(item->GetString(), item->GetStringLength());
}

namespace {

// Separate from State().lock on purpose: writers call KeychainFilePath while holding this one, and
// that takes State().lock. A single std::mutex for both would deadlock.
std::mutex& WriteLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

}  // namespace

bool KeychainWrite(const std::string& service, const std::string& account,
                   const std::string& data) {
  // Held from load to store; otherwise two threads could start from the same document and the
  // later store would drop the other's item.
  std::lock_guard<std::mutex> l(WriteLock());
  const std::string path = KeychainFilePath();
  rapidjson::Document doc;
  Load(path, &doc);
  auto& alloc = doc.GetAllocator();
  rapidjson::Value* items = Member(doc, service);
  if (!items) {
    doc.AddMember(Text(service, alloc), rapidjson::Value(rapidjson::kObjectType), alloc);
    // AddMember moves the new object into the document and returns the document, so the stored
    // member has to be looked up again.
    items = Member(doc, service);
  } else if (!items->IsObject()) {
    // A service entry of another type, say a number, is replaced by an empty object so that the
    // account can be added.
    items->SetObject();
  }
  if (rapidjson::Value* item = Member(*items, account)) {
    *item = Text(data, alloc);
  } else {
    items->AddMember(Text(account, alloc), Text(data, alloc), alloc);
  }
  return Store(path, doc);
}

bool KeychainDelete(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> l(WriteLock());
  const std::string path = KeychainFilePath();
  rapidjson::Document doc;
  Load(path, &doc);
  rapidjson::Value* items = Member(doc, service);
  if (!items || !items->IsObject()) return true;
  // An absent item counts as deleted, and the file is not rewritten. When the last account goes,
  // its service stays as an empty object.
  if (!items->RemoveMember(rapidjson::StringRef(account.data(), account.size()))) return true;
  return Store(path, doc);
}

}  // namespace plat
