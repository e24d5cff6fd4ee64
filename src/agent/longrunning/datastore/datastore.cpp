#include "agent/longrunning/datastore/datastore.h"

#include "agent/fileutil/fileutil.h"
#include "agent/jsonutil/jsonutil.h"
#include "base/format.h"
#include "platform/atomic_file.h"
#include "platform/file_owner.h"
#include "platform/file_system.h"

namespace agent::longrunning::datastore {
namespace {

// Far above any real set of plugins; keeps a runaway file from being read whole.
constexpr size_t kMaxStoreSize = 16 * 1024 * 1024;
constexpr uint32_t kStorePerm = 0600;

}  // namespace

std::string EncodeStore(const InfoMap& data) {
  // The map iterates in byte order of the names.
  json::Value top = json::Value::Object();
  for (const auto& [name, info] : data) top.AppendMember(name, plugin::PluginInfoToJson(info));
  return json::Marshal(top);
}

std::expected<InfoMap, base::Error> DecodeStore(std::string_view text) {
  auto v = json::Unmarshal(text);
  if (!v) return std::unexpected(v.error());
  InfoMap out;
  if (v->IsNull()) return out;
  if (!v->IsObject())
    return std::unexpected(base::Errorf("json: cannot unmarshal %v into the plugin store", KindName(*v)));
  // A repeated name: the last one wins.
  for (size_t i = 0; i < v->size(); ++i) {
    auto info = plugin::PluginInfoFromJson(v->items()[i]);
    if (!info) return std::unexpected(info.error());
    out[v->keys()[i]] = std::move(*info);
  }
  return out;
}

bool NothingStored(const base::Error& e) { return e.code() == base::Errc::NotFound; }

std::expected<InfoMap, base::Error> FileDataStore::load(const std::string& filepath) {
  if (!fileutil::Exists(filepath)) return std::unexpected(base::Error(base::Errc::NotFound, kFileNotExist));
  // The manager stops, kills and deletes on the strength of these records.
  if (base::Error e = platform::CheckTrustChain(filepath))
    return std::unexpected(base::Errorf("%v: refusing to use it", e));
  auto text = platform::ReadRegularFile(filepath, kMaxStoreSize);
  // Only the two answers below mean nothing is stored; a failed read, even of
  // a file gone since the check above, stays an error of its own.
  if (!text) return std::unexpected(base::Error(text.error().message()));
  // What NewFileDataStore leaves before the first write.
  if (text->empty()) return std::unexpected(base::Error(base::Errc::NotFound, kStoreEmpty));
  auto m = DecodeStore(*text);
  if (!m) return std::unexpected(base::Errorf("%v: %v", filepath, m.error()));
  return m;
}

std::expected<InfoMap, base::Error> FileDataStore::Read() {
  std::lock_guard guard(lock);
  if (!dataCache) {
    auto m = load(path);
    if (!m) return std::unexpected(m.error());
    dataCache = std::move(*m);
  }
  return *dataCache;
}

base::Error FileDataStore::Write(const InfoMap& data) {
  std::lock_guard guard(lock);
  std::string text = EncodeStore(data);
  // A folder another user can change would let that user swap what the next start reads.
  if (base::Error e = platform::CheckTrustChain(platform::ParentFolder(path)))
    return base::Errorf("couldn't write into file - %v: refusing to write there", e);
  if (base::Error e = platform::ReplaceFile(path, text, kStorePerm))
    return base::Errorf("couldn't write into file - %v", e);
  dataCache = data;
  return base::Error();
}

std::expected<InfoMap, base::Error> MemoryDataStore::Read() {
  std::lock_guard guard(lock);
  return data_;
}

base::Error MemoryDataStore::Write(const InfoMap& data) {
  std::lock_guard guard(lock);
  data_ = data;
  return base::Error();
}

std::expected<std::shared_ptr<DataStoreT>, base::Error> NewFileDataStore(const std::string& path) {
  if (!fileutil::IsFile(path)) {
    std::string dir = platform::ParentFolder(path);
    if (!fileutil::IsDirectory(dir)) {
      if (base::Error e = fileutil::MakeDirs(dir)) return std::unexpected(e);
    }
    if (fileutil::Exists(path)) return std::unexpected(base::Errorf("create %v: not a regular file", path));
    if (base::Error e = platform::ReplaceFile(path, "", kStorePerm)) return std::unexpected(e);
  }
  // Temporary files of writes a crash interrupted; nobody else writes the
  // store, unless its folder is one others can change: then nothing is removed.
  if (!platform::CheckTrustChain(platform::ParentFolder(path))) platform::RemoveReplaceLeftovers(path);
  return std::make_shared<FileDataStore>(path);
}

}  // namespace agent::longrunning::datastore
