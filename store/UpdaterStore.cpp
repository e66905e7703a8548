/*
 * Implements the on-disk store. Root and device folders are created on demand with mode 0755. A
 * device folder is found by listing the root with a callback that stops at the first matching
 * name. Each item loads its settings from its own folder's settings file when it is built or
 * found. BuildPath joins path parts from null-terminated argument lists, and file writes go
 * through ReplaceFile. UpdaterStore keeps only the root path, so each lookup lists the disk again.
 */
#include "store/UpdaterStore.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/aDirectory.h"
#include "common/aFile.h"
#include "console/Log.h"
#include "store/ReplaceFile.h"

namespace {

// Permissions for folders that aDirectory_Ensure creates: owner read/write/execute, everyone else
// read/execute.
constexpr uint16_t _folder_mode = 0755;

// State passed to _find_item through the listing's void* reference: the name to match, whether it
// must match whole, whether a match was seen, and the item to fill (null when only presence
// matters).
struct Search {
  const char* wanted;
  bool whole;  // the name must be wanted itself, not merely contain it
  bool found;
  UpdaterStoreItem* item;
};

// Eight upper-case hex digits with leading zeros: serial 0x0BADF00D gives "0BADF00D" and 0x42
// gives "00000042". The buffer holds those 8 digits plus the terminator.
std::string _serial_name(uint32_t serial) {
  char name[9];
  snprintf(name, sizeof name, "%08X", serial);
  return name;
}

// Text after the last '/'. With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole
// path comes back.
std::string _entry_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Text before the last '/', or empty when there is none; an item built with an empty base is not
// IsValid.
std::string _entry_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool _is_dot_entry(const std::string& name) { return name == "." || name == ".."; }

store_item_t _item_type(const aDirectoryListData* entry) {
  return entry->isDirectory ? STORE_ITEM_FOLDER : STORE_ITEM_FILE;
}

// Builds <base>/<name>/<settings file name>, the file that holds each item's own settings.
std::string _item_settings_path(const std::string& base, const std::string& name) {
  return BuildPath(base.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

// The order of checks matters. An existing folder returns at once. A plain file of that name
// throws instead of being handed to aDirectory_Ensure. Only then is the folder created, together
// with its missing parents.
void _ensure_directory(const std::string& path) {
  if (aDirectory_Exists(path.c_str())) {
    Log::log(Log::DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    return;
  }
  if (aFile_Exists(path.c_str())) {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  }
  aErr err = aDirectory_Ensure(path.c_str(), _folder_mode);
  if (err != aErrNone) {
    throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " + std::to_string(err));
  }
  Log::log(Log::DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Listing callback. Returning true goes on to the next entry and returning false stops the
// listing, so the first matching entry wins. "." and ".." never count, even when wanted is one of
// them. On a match, the item (when given) gets the entry's folder, name, type and freshly loaded
// settings.
bool _find_item(const aDirectoryListData* entry, void* ref) {
  Search* search = static_cast<Search*>(ref);
  Log::log(Log::DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
           static_cast<int>(entry->isDirectory), static_cast<int>(entry->size), search->wanted);
  std::string name = _entry_name(entry->path);
  // In substring mode, wanted "bird" matches "12345.bird". In whole mode, only an entry named
  // exactly wanted matches.
  const bool matches = search->whole ? name == search->wanted : name.find(search->wanted) != std::string::npos;
  if (_is_dot_entry(name) || !matches) return true;
  search->found = true;
  if (search->item != nullptr) {
    UpdaterStoreItem& item = *search->item;
    item.base = _entry_folder(entry->path);
    item.name = name;
    item.type = _item_type(entry);
    item.settings.Load(_item_settings_path(item.base, item.name).c_str());
  }
  return false;
}

// Keeps every entry whose name does not start with '.', which leaves out ".", "..", the settings
// file and the store lock file. It always returns true, so the whole folder is listed. Each
// emplaced item reads its own settings file in its constructor.
bool _find_items(const aDirectoryListData* entry, void* ref) {
  auto* items = static_cast<std::vector<UpdaterStoreItem>*>(ref);
  Log::log(Log::DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, static_cast<int>(entry->isDirectory),
           static_cast<int>(entry->size));
  std::string name = _entry_name(entry->path);
  if (!name.empty() && name[0] != '.') {
    items->emplace_back(_entry_folder(entry->path).c_str(), name.c_str(), _item_type(entry));
  }
  return true;
}

// Lists the folder looking for the entry named `wanted` (whole) or whose name contains it.
bool _search(const std::string& folder, const char* wanted, bool whole, UpdaterStoreItem* item) {
  // A null name finds nothing and does not list the folder at all.
  if (wanted == nullptr) return false;
  Search search{wanted, whole, false, item};
  aDirectory_List(folder.c_str(), _find_item, &search);
  Log::log(Log::DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found", wanted);
  return search.found;
}

}  // namespace

std::string build_file_name(uint32_t build) { return build_file_name(std::to_string(build)); }
std::string build_file_name(const std::string& build) { return build + BIRD_FILE_EXTENSION; }

// The argument list must end with nullptr, as the header's sentinel attribute demands, or va_arg
// reads past the real arguments. A null first part starts from empty text. For example, ("/s",
// "0BADF00D", nullptr) gives "/s" + separator + "0BADF00D".
std::string BuildPath(const char* first, ...) {
  std::string path = first ? first : "";
  va_list parts;
  va_start(parts, first);
  while (const char* part = va_arg(parts, const char*)) {
    path += aDIR_PATH_SEP;
    path += part;
  }
  va_end(parts);
  return path;
}

UpdaterStoreItem::UpdaterStoreItem() = default;

// A null base or name becomes empty text. Settings are read here once, so changes made on disk
// later need ReloadSettings.
UpdaterStoreItem::UpdaterStoreItem(const char* base_, const char* name_, store_item_t type_)
    : base(base_ ? base_ : ""), name(name_ ? name_ : ""), type(type_) {
  settings.Load(_item_settings_path(base, name).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !base.empty() && !name.empty(); }

// Searches the folder by substring, so FileExists("12") is true when "12345.bird" is there.
bool UpdaterStoreItem::FileExists(const char* fileName) const {
  return _search(BuildPath(base.c_str(), name.c_str(), nullptr), fileName, false, nullptr);
}

// The writer lambda reports success only when aFile_Write succeeds and all count bytes were
// written; ReplaceFile decides what happens to the earlier file.
aErr UpdaterStoreItem::WriteFile(const char* fileName, const uint8_t* bytes, size_t count) {
  if (bytes == nullptr) return aErrNotFound;
  std::string path = BuildPath(base.c_str(), name.c_str(), fileName, nullptr);
  return ReplaceFile(path, [&](aFile* file) {
    size_t written = 0;
    return aFile_Write(file, bytes, count, &written) == aErrNone && written == count;
  });
}

std::string UpdaterStoreItem::FolderPath() const { return BuildPath(base.c_str(), name.c_str(), nullptr); }

std::string UpdaterStoreItem::PathOf(const char* fileName) const {
  return BuildPath(base.c_str(), name.c_str(), fileName, nullptr);
}

// Replaces the whole settings object with one built from the settings file.
void UpdaterStoreItem::ReloadSettings() { settings = KeyValueStore(_item_settings_path(base, name).c_str()); }

// The header is verified before loading, so a wrong file throws a message that names its path.
BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const {
  std::string path = BuildPath(base.c_str(), name.c_str(), fileName, nullptr);
  if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
  return BirdFile(path.c_str());
}

// The root is ensured in the constructor, so a store that was built had its root folder at that
// moment; failure throws out of construction.
UpdaterStore::UpdaterStore(const char* root_) : root(root_ ? root_ : "") { _ensure_directory(root); }

const char* UpdaterStore::BasePath() const { return root.c_str(); }

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(_serial_name(serial).c_str()); }

// Ensures <root>/<name>, reusing an existing folder as it is, then returns an item for it with its
// settings loaded.
UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
  _ensure_directory(BuildPath(root.c_str(), name, nullptr));
  return UpdaterStoreItem(root.c_str(), name, STORE_ITEM_FOLDER);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) {
  return FindDevice(_serial_name(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
  // Only the folder of exactly that name: "0012ABCD.old" is no entry of 0012ABCD.
  return _search(root, name, true, item);
}

// Returns true whether or not the device folder exists; a missing device simply appends nothing.
// Found items are appended to items, never replacing what is already there.
bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) {
  UpdaterStoreItem device;
  if (FindDevice(serial, &device)) {
    aDirectory_List(BuildPath(device.base.c_str(), device.name.c_str(), nullptr).c_str(), _find_items, &items);
  }
  return true;
}
