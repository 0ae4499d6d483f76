// The states a power cut can leave, checked with the real code. A recording file layer behind
// the platform seam notes every creation, write, cut, flush, rename, removal and folder flush
// that one cache operation makes in the cache folder. At every point between two recorded
// calls, every state that a cut of power could leave is built from what was flushed and what
// was not: unflushed writes dropped or landed page by page (pages torn at 512-byte sectors), a
// size change landing before or after the data, names created, renamed or removed since the
// last folder flush landing in the order they were made, or not at all. Each state is put in a
// fresh store and checked twice: read through a new front, and written through one (a key set
// and synchronised) and read again. Every value acknowledged before the operation must read
// back, the values in flight must read all old or all new, and no document may be lost or moved
// aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache/document/test_support.h"
#include "cache/front/front.h"
#include "cache/store/store_test_support.h"
#include "platform/platform.h"
#include "platform/testing/file_layers.h"

namespace {

using platform_test::FileCall;
using platform_test::ScopedFileLayer;
using platform_test::WatchedFile;
using slcache_test::ReadWhole;
using slcache_test::WriteWhole;
namespace fs = std::filesystem;

constexpr size_t kPage = 4096;
constexpr size_t kSector = 512;

// One recorded call that changes the cache folder or a file in it.
struct Event {
  enum Kind { kCreate, kWrite, kCut, kFlush, kRename, kRemove, kFolderFlush, kParentFlush };
  Event(Kind kind, int inode = -1, std::string name = "", std::string target = "",
        uint64_t offset = 0, std::string data = "")
      : kind(kind), inode(inode), name(std::move(name)), target(std::move(target)),
        offset(offset), data(std::move(data)) {}
  Kind kind;
  int inode = -1;
  std::string name;    // create, remove, rename (source)
  std::string target;  // rename
  uint64_t offset = 0;
  std::string data;    // write
};

// What the cache folder holds: whether it exists, and each file's bytes by name.
struct Disk {
  bool folder = false;
  std::map<std::string, std::string> files;
  bool operator<(const Disk& other) const {
    return folder != other.folder ? folder < other.folder : files < other.files;
  }
};

class RecordingFileLayer : public platform::testing::FileLayer {
 public:
  RecordingFileLayer(const std::string& folder, const Disk& initial)
      : folder_(folder), parent_(folder.substr(0, folder.rfind(platform::kPathSeparator))) {
    for (const auto& file : initial.files) names_[file.first] = next_++;
  }

  std::vector<Event> events;

  int OpenFile(const std::string& path, const platform::FileOpenOptions& options,
               std::unique_ptr<platform::File>* file) override {
    std::string name;
    const bool inside = Inside(path, &name);
    const bool existed = inside && names_.count(name) != 0;
    std::unique_ptr<platform::File> real;
    const int error = FileLayer::OpenFile(path, options, &real);
    if (error != 0 || !inside) {
      if (error == 0) *file = std::move(real);
      return error;
    }
    int inode;
    if (!existed) {
      inode = next_++;
      names_[name] = inode;
      events.push_back({Event::kCreate, inode, name});
    } else {
      inode = names_[name];
      if (options.disposition == platform::FileDisposition::kCreateAlways)
        events.push_back({Event::kCut, inode, name, "", 0});
    }
    *file = std::make_unique<WatchedFile>(
        std::move(real), [](FileCall, const void*, uint32_t) { return 0; },
        [this, inode](FileCall call, uint64_t offset, const void* data, uint32_t size) {
          switch (call) {
            case FileCall::kWrite:
              events.push_back({Event::kWrite, inode, "", "", offset,
                                std::string(static_cast<const char*>(data), size)});
              break;
            case FileCall::kCut:
              events.push_back({Event::kCut, inode, "", "", offset});
              break;
            case FileCall::kFlush:
              events.push_back({Event::kFlush, inode});
              break;
            default:
              break;  // a reservation changes no byte
          }
        });
    return 0;
  }

  int RemoveFile(const std::string& path) override {
    const int error = FileLayer::RemoveFile(path);
    std::string name;
    if (error == 0 && Inside(path, &name)) {
      events.push_back({Event::kRemove, names_[name], name});
      names_.erase(name);
    }
    return error;
  }

  int RenameFile(const std::string& source, const std::string& target) override {
    const int error = FileLayer::RenameFile(source, target);
    std::string from, to;
    if (error == 0 && Inside(source, &from) && Inside(target, &to)) {
      events.push_back({Event::kRename, names_[from], from, to});
      names_[to] = names_[from];
      names_.erase(from);
    }
    return error;
  }

  int FlushFolder(const std::string& folder) override {
    const int error = FileLayer::FlushFolder(folder);
    if (error == 0 && folder == folder_) events.push_back({Event::kFolderFlush});
    if (error == 0 && folder == parent_) events.push_back({Event::kParentFlush});
    return error;
  }

 private:
  bool Inside(const std::string& path, std::string* name) const {
    const std::string prefix = folder_ + platform::kPathSeparator;
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    *name = path.substr(prefix.size());
    return name->find(platform::kPathSeparator) == std::string::npos;
  }

  std::string folder_;
  std::string parent_;
  std::map<std::string, int> names_;
  int next_ = 0;
};

// Every image a file can have after a power cut: `old` is what its last flush left, `now` what
// was written since, `pages` the pages those writes touched, `sizes` the sizes it had since.
std::set<std::string> FileImages(const std::string& old, const std::string& now,
                                 const std::set<size_t>& pages, std::set<size_t> sizes) {
  sizes.insert(old.size());
  sizes.insert(now.size());
  const std::vector<size_t> touched(pages.begin(), pages.end());
  // `sectors[i]`: how many sectors of touched page i hold the new bytes (0 old, 8 new).
  auto build = [&](const std::vector<int>& sectors, size_t size) {
    const size_t length = std::max({old.size(), now.size(), size});
    std::string image = old;
    image.resize(length, '\0');
    std::string newer = now;
    newer.resize(length, '\0');
    for (size_t i = 0; i < touched.size(); ++i) {
      const size_t start = touched[i] * kPage;
      const size_t end = std::min(length, start + sectors[i] * kSector);
      if (start < end) image.replace(start, end - start, newer, start, end - start);
    }
    image.resize(size);
    return image;
  };
  const size_t n = touched.size();
  std::set<std::string> images;
  for (size_t size : sizes) {
    images.insert(build(std::vector<int>(n, 0), size));
    images.insert(build(std::vector<int>(n, 8), size));
    for (size_t i = 0; i < n; ++i) {
      std::vector<int> one(n, 0), allBut(n, 8), prefix(n, 0);
      one[i] = 8;
      allBut[i] = 0;
      for (size_t j = 0; j < i; ++j) prefix[j] = 8;
      images.insert(build(one, size));
      images.insert(build(allBut, size));
      // Written back in order and cut inside page i, at each sector.
      for (int sector = 1; sector < 8; ++sector) {
        prefix[i] = sector;
        images.insert(build(prefix, size));
      }
    }
    if (n <= 4) {
      for (unsigned mask = 0; mask < (1u << n); ++mask) {
        std::vector<int> subset(n, 0);
        for (size_t i = 0; i < n; ++i) subset[i] = (mask >> i) & 1 ? 8 : 0;
        images.insert(build(subset, size));
      }
    }
  }
  return images;
}

// The states that a power cut right after the first `count` events can leave.
std::set<Disk> StatesAfter(const Disk& initial, const std::vector<Event>& events, size_t count) {
  std::map<std::string, int> names, durableNames;
  std::vector<Event> pendingNames;
  std::map<int, std::string> now, durable;
  std::map<int, std::set<size_t>> pages;
  std::map<int, std::set<size_t>> sizes;
  bool folderDurable = initial.folder;
  int next = 0;
  for (const auto& file : initial.files) {
    names[file.first] = next;
    now[next] = durable[next] = file.second;
    ++next;
  }
  durableNames = names;
  for (size_t i = 0; i < count; ++i) {
    const Event& e = events[i];
    switch (e.kind) {
      case Event::kCreate:
        names[e.name] = e.inode;
        now[e.inode] = durable[e.inode] = "";
        pendingNames.push_back(e);
        break;
      case Event::kWrite: {
        std::string& bytes = now[e.inode];
        if (bytes.size() < e.offset + e.data.size()) bytes.resize(e.offset + e.data.size(), '\0');
        bytes.replace(e.offset, e.data.size(), e.data);
        for (size_t page = e.offset / kPage;
             !e.data.empty() && page <= (e.offset + e.data.size() - 1) / kPage; ++page)
          pages[e.inode].insert(page);
        sizes[e.inode].insert(bytes.size());
        break;
      }
      case Event::kCut:
        now[e.inode].resize(e.offset, '\0');
        sizes[e.inode].insert(e.offset);
        break;
      case Event::kFlush:
        durable[e.inode] = now[e.inode];
        pages[e.inode].clear();
        sizes[e.inode].clear();
        break;
      case Event::kRename:
        names[e.target] = names[e.name];
        names.erase(e.name);
        pendingNames.push_back(e);
        break;
      case Event::kRemove:
        names.erase(e.name);
        pendingNames.push_back(e);
        break;
      case Event::kFolderFlush:
        durableNames = names;
        pendingNames.clear();
        break;
      case Event::kParentFlush:
        folderDurable = true;
        break;
    }
  }
  std::set<Disk> states;
  if (!folderDurable) states.insert(Disk{});  // the folder's own name had not landed
  for (size_t landed = 0; landed <= pendingNames.size(); ++landed) {
    std::map<std::string, int> table = durableNames;
    for (size_t i = 0; i < landed; ++i) {
      const Event& e = pendingNames[i];
      if (e.kind == Event::kCreate) table[e.name] = e.inode;
      if (e.kind == Event::kRemove) table.erase(e.name);
      if (e.kind == Event::kRename) {
        table[e.target] = table[e.name];
        table.erase(e.name);
      }
    }
    // Each file's images; the files with pending bytes vary one at a time beside the others'
    // extremes (all old, all new), which covers every state our protocol can reach, since it
    // never leaves two files unflushed at once.
    std::map<std::string, std::vector<std::string>> images;
    for (const auto& entry : table) {
      const int inode = entry.second;
      const std::set<std::string> found =
          FileImages(durable[inode], now[inode], pages[inode], sizes[inode]);
      images[entry.first].assign(found.begin(), found.end());
    }
    Disk base;
    base.folder = true;
    for (const auto& entry : images) base.files[entry.first] = durable[table[entry.first]];
    for (int extreme = 0; extreme < 2; ++extreme) {
      Disk around = base;
      if (extreme == 1)
        for (const auto& entry : table) around.files[entry.first] = now[entry.second];
      states.insert(around);
      for (const auto& entry : images) {
        for (const std::string& image : entry.second) {
          Disk state = around;
          state.files[entry.first] = image;
          states.insert(state);
        }
      }
    }
  }
  return states;
}

// A value expected in a state: "" stands for "no such key".
struct Expected {
  std::string subDomain, key, value;
};
struct InFlight {
  std::string subDomain, key, before, after;
};

struct Scenario {
  const char* name;
  std::function<void(SLCache&)> prepare;          // through the real code, then synchronised
  std::function<void(const std::string&)> damage;  // changes files after that (the folder)
  std::function<SLCacheStatus(SLCache&)> operation;
  std::vector<Expected> acknowledged;
  std::vector<InFlight> inFlight;
  const char* written;  // the sub-domain that the writing check sets a key in
};

std::string Big(char c, size_t size) { return std::string(size, c); }

std::vector<Expected> Keys(const std::string& subDomain, int count) {
  std::vector<Expected> keys;
  for (int i = 0; i < count; ++i)
    keys.push_back({subDomain, "k" + std::to_string(i), "value " + std::to_string(i) + Big('v', 150)});
  return keys;
}

void Set(SLCache& cache, const std::vector<Expected>& keys) {
  for (const Expected& key : keys)
    ASSERT_EQ(kSLCacheOk, cache.setKey(key.subDomain.c_str(), key.key.c_str(), key.value.c_str()));
}

std::vector<Expected> Plus(std::vector<Expected> a, const std::vector<Expected>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CrashStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On POSIX the states are built in memory when a memory file system is at hand: the
    // test then spends its time on the checks, not on the disk.
    if (!slcache_test::OnWindows() && platform::PathExists("/dev/shm")) {
      root_ = "/dev/shm/qem-crash-" + std::to_string(platform::ProcessId());
      fs::remove_all(root_);
      fs::create_directories(root_);
      platform::SetEnv("QemSystemRoot", root_.c_str());
    }
    SLCacheStore store;
    store.getCacheFolderPath(&folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  Disk Snapshot() const {
    Disk disk;
    disk.folder = fs::exists(folder_);
    if (disk.folder)
      for (const auto& entry : fs::directory_iterator(folder_))
        disk.files[entry.path().filename().string()] = ReadWhole(entry.path().string());
    return disk;
  }

  void Restore(const Disk& disk) const {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    fs::create_directories(fs::path(folder_).parent_path());
    if (!disk.folder) return;
    fs::create_directories(folder_);
    for (const auto& file : disk.files) WriteWhole(folder_ + platform::kPathSeparator + file.first, file.second);
  }

  static std::string Read(SLCache& cache, const std::string& subDomain, const std::string& key) {
    const char* value = nullptr;
    const SLCacheStatus result = cache.getKey(subDomain.c_str(), key.c_str(), &value);
    if (result == kSLCacheOk) return value;
    if (result == kSLCacheNotFound || result == kSLCacheNoDocument) return "";
    return "code " + std::to_string(result);
  }

  // What is wrong with the store as it stands, or "" when nothing is. `answered`: the operation
  // had returned (every call made), so the values in flight must read new.
  std::string Judge(const Scenario& scenario, const std::string& written, bool answered) {
    SLCache cache;
    if (cache.store.prepare() != kSLCacheOk) return "no store";
    for (const Expected& e : scenario.acknowledged) {
      const std::string value = Read(cache, e.subDomain, e.key);
      if (value != e.value) return e.subDomain + "/" + e.key + " reads \"" + value.substr(0, 40) + "\"";
    }
    if (!written.empty() && Read(cache, written, "probe") != "p") return "the probe is lost";
    int before = 0, after = 0;
    for (const InFlight& f : scenario.inFlight) {
      const std::string value = Read(cache, f.subDomain, f.key);
      if (value == f.before) ++before;
      if (value == f.after) ++after;
      if (value != f.before && value != f.after)
        return f.subDomain + "/" + f.key + " in flight reads \"" + value.substr(0, 40) + "\"";
    }
    if (before != static_cast<int>(scenario.inFlight.size()) &&
        after != static_cast<int>(scenario.inFlight.size()))
      return "the values in flight are neither all old nor all new";
    if (answered && after != static_cast<int>(scenario.inFlight.size()))
      return "a change answered with success is not on disk";
    if (fs::exists(folder_))
      for (const auto& entry : fs::directory_iterator(folder_))
        if (entry.path().filename().string().find(".bad-") != std::string::npos)
          return "a document was moved aside: " + entry.path().filename().string();
    return "";
  }

  // Reads the state, then writes into it; "" when both find everything.
  std::string Check(const Scenario& scenario, const Disk& state, bool answered) {
    Restore(state);
    std::string fault = Judge(scenario, "", answered);
    if (!fault.empty()) return "reading: " + fault;
    Restore(state);
    {
      SLCache cache;
      if (cache.store.prepare() != kSLCacheOk) return "no store";
      if (cache.setKey(scenario.written, "probe", "p") != kSLCacheOk ||
          cache.syncToFile() != kSLCacheOk)
        return "writing: the synchronisation failed";
    }
    fault = Judge(scenario, scenario.written, answered);
    return fault.empty() ? "" : "after writing: " + fault;
  }

  std::string root_;
  std::string folder_;
};

TEST_F(CrashStateTest, EveryStateAPowerCutLeavesKeepsWhatWasAcknowledged) {
  const std::vector<Expected> doc = Keys("doc", 30);  // about 5.5 KB: two pages
  const std::vector<Expected> bystander = {{"bystander", "b", "kept"}};
  const std::string grown = Big('g', 5000);
  const std::vector<Expected> large = Keys("large", 200);  // about 37 KB: ten pages
  const std::string longer = "longer " + large[0].value;
  const std::vector<Scenario> scenarios = {
      {"set the first key of a ten-page document (every page changes)",
       [&](SLCache& c) { Set(c, Plus(large, bystander)); }, nullptr,
       [&](SLCache& c) {
         SLCacheStatus r = c.setKey("large", "k0", longer.c_str());
         return r != kSLCacheOk ? r : c.syncToFile();
       },
       Plus({large.begin() + 1, large.end()}, bystander),
       {{"large", "k0", large[0].value, longer}}, "large"},
      {"set a key (the document grows by a page)",
       [&](SLCache& c) { Set(c, Plus(doc, bystander)); }, nullptr,
       [&](SLCache& c) {
         SLCacheStatus r = c.setKey("doc", "k5", grown.c_str());
         return r != kSLCacheOk ? r : c.syncToFile();
       },
       Plus({doc.begin(), doc.begin() + 5}, Plus({doc.begin() + 6, doc.end()}, bystander)),
       {{"doc", "k5", doc[5].value, grown}}, "doc"},
      {"add a key",
       [&](SLCache& c) { Set(c, Plus(doc, bystander)); }, nullptr,
       [&](SLCache& c) {
         SLCacheStatus r = c.setKey("doc", "added", "new value");
         return r != kSLCacheOk ? r : c.syncToFile();
       },
       Plus(doc, bystander), {{"doc", "added", "", "new value"}}, "doc"},
      {"remove a key (the document shrinks by a page)",
       [&](SLCache& c) {
         Set(c, Plus(doc, bystander));
         ASSERT_EQ(kSLCacheOk, c.setKey("doc", "large", grown.c_str()));
       },
       nullptr,
       [&](SLCache& c) {
         SLCacheStatus r = c.removeKey("doc", "large");
         return r != kSLCacheOk ? r : c.syncToFile();
       },
       Plus(doc, bystander), {{"doc", "large", grown, ""}}, "doc"},
      {"remove a sub-domain (its document goes)",
       [&](SLCache& c) { Set(c, Plus({doc.begin(), doc.begin() + 3}, bystander)); }, nullptr,
       [&](SLCache& c) {
         SLCacheStatus r = c.removeSubDomain("doc");
         return r != kSLCacheOk ? r : c.syncToFile();
       },
       bystander,
       {{"doc", "k0", doc[0].value, ""}, {"doc", "k1", doc[1].value, ""},
        {"doc", "k2", doc[2].value, ""}},
       "bystander"},
      {"first write into an empty store", [](SLCache&) {}, nullptr,
       [&](SLCache& c) {
         SLCacheStatus r = c.setKey("doc", "first", grown.c_str());
         return r != kSLCacheOk ? r : c.syncToFile();
       },
       {}, {{"doc", "first", "", grown}}, "doc"},
      {"first write of a document whose side copy was left behind (by an older process's deletion)",
       [&](SLCache& c) { Set(c, bystander); },
       [](const std::string& folder) {
         std::string fileName;
         SLCacheStore::subDomainToFileName("doc", &fileName);
         WriteWhole(folder + platform::kPathSeparator + fileName + ".side", "");
       },
       [&](SLCache& c) {
         SLCacheStatus r = c.setKey("doc", "first", grown.c_str());
         return r != kSLCacheOk ? r : c.syncToFile();
       },
       bystander, {{"doc", "first", "", grown}}, "doc"},
      {"recovery of a rewrite cut short (a reader restores the side copy)",
       [&](SLCache& c) { Set(c, Plus(doc, bystander)); },
       [](const std::string& folder) {
         std::string fileName;
         SLCacheStore::subDomainToFileName("doc", &fileName);
         const std::string path = folder + platform::kPathSeparator + fileName;
         const std::string text = ReadWhole(path);
         WriteWhole(path + ".side", text);
         // The new length landed, the data only in its first page.
         WriteWhole(path, text.substr(0, kPage) + std::string(text.size() - kPage, '\0'));
       },
       [](SLCache& c) {
         const char* value = nullptr;
         return c.getKey("doc", "k0", &value);
       },
       Plus(doc, bystander), {}, "doc"},
  };

  size_t crashPoints = 0, statesBuilt = 0, statesChecked = 0, bad = 0;
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Restore(Disk{});
    {
      SLCache cache;
      ASSERT_EQ(kSLCacheOk, cache.store.prepare());
      scenario.prepare(cache);
      ASSERT_EQ(kSLCacheOk, cache.syncToFile());
    }
    if (scenario.damage) scenario.damage(folder_);
    const Disk initial = Snapshot();
    RecordingFileLayer recorder(folder_, initial);
    {
      SLCache cache;
      ASSERT_EQ(kSLCacheOk, cache.store.prepare());
      ScopedFileLayer installed(&recorder);
      ASSERT_EQ(kSLCacheOk, scenario.operation(cache));
    }
    ASSERT_FALSE(recorder.events.empty());
    // A state is judged once before the operation has answered and once after: after, what it
    // changed must be on disk.
    std::set<std::pair<bool, Disk>> seen;
    for (size_t point = 0; point <= recorder.events.size(); ++point) {
      ++crashPoints;
      const bool answered = point == recorder.events.size();
      const std::set<Disk> states = StatesAfter(initial, recorder.events, point);
      for (const Disk& state : states) {
        ++statesBuilt;
        if (!seen.insert({answered, state}).second) continue;
        ++statesChecked;
        const std::string fault = Check(scenario, state, answered);
        if (!fault.empty()) {
          ++bad;
          if (bad <= 10) ADD_FAILURE() << "after " << point << " of " << recorder.events.size()
                                       << " calls: " << fault;
        }
      }
    }
  }
  std::printf("crash states: %zu operations, %zu crash points, %zu states built, %zu distinct "
              "states checked, %zu bad\n",
              scenarios.size(), crashPoints, statesBuilt, statesChecked, bad);
  EXPECT_EQ(bad, 0u);
}

}  // namespace
