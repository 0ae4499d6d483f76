// Durable single-key writes, interleaved write by write: the configuration database service
// writing one key into the cache store (each write synchronised to disk), SQLite committing one
// row per write with synchronous FULL (rollback journal; WAL in steady state, past its automatic
// checkpoint; WAL in growth, before its first checkpoint), and the bare floor of the file
// system (the same number of bytes written in place, cut to length and synchronised).
//
// Every connection and file stays open for the whole run, as a process that writes holds it.
// Each round writes once through every variant of every document size, in an order shuffled
// anew for every round, so that the disk's drift falls on all variants alike. The program
// prints one line per variant (tab-separated: name, keys, document bytes, writes, then the
// median, fastest and slowest wall time and the median processor time of one write, in
// microseconds); scripts/bench.sh runs it several times and sets the runs side by side.
//
// Portable (no benchmark library): the Windows build runs it under Wine for the Windows column.
// Arguments: rounds (default 200), then the document sizes in keys (default 10 100 1000).
// QEM_BENCH_VARIANTS=Service,Floor (for instance) runs only the variants named.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "services/flat/qem_flat.h"

namespace {

constexpr int kServiceIndex = 900000;  // sub-domain numbers of the written documents
constexpr int kAutoCheckpointFrames = 1000;  // SQLite's default automatic checkpoint

std::filesystem::path WriteRoot() {
  static const std::filesystem::path root = bench::FreshFolder("write");
  return root;
}

std::string CacheFolder() {
  static const std::string folder = bench::UseSystemRoot(WriteRoot() / "root");
  return folder;
}

struct Variant {
  Variant(std::string name, int keys, size_t bytes, std::function<bool(int round)> write)
      : name(std::move(name)), keys(keys), bytes(bytes), write(std::move(write)) {}

  std::string name;
  int keys;
  size_t bytes;  // the written document's size
  std::function<bool(int round)> write;
  std::vector<double> wallUs, cpuUs;  // one sample per write
};

// SQLite with one connection held open. The WAL hook does what SQLite's automatic checkpoint
// does (a checkpoint once the log holds 1,000 frames), or nothing for the growth variant, and
// counts what happened so that the run can prove which state it measured.
class SqliteWriter {
 public:
  enum class Journal { kDelete, kWalSteady, kWalGrowth };

  SqliteWriter(Journal journal, int keys) : journal_(journal), keys_(keys) {
    static const char* const names[] = {"delete", "wal-steady", "wal-growth"};
    path_ = (WriteRoot() / (std::string(names[static_cast<int>(journal)]) + "-" +
                            std::to_string(keys) + ".db"))
                .string();
    Open();
    if (journal_ == Journal::kWalSteady) {
      // Past the first automatic checkpoint: from then on the log is rewritten from its start.
      for (; checkpoints_ == 0; ++warmUpCommits_) {
        if (warmUpCommits_ > 20 * kAutoCheckpointFrames || !Write(-1 - warmUpCommits_))
          bench::Fail("no automatic checkpoint while warming up " + path_);
      }
      checkpoints_ = 0;
    }
  }

  ~SqliteWriter() { Finalise(); }
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;

  bool Write(int round) {
    if (journal_ == Journal::kWalGrowth && frames_ >= kAutoCheckpointFrames - 50) {
      // About to reach the checkpoint: start a fresh database between writes.
      db_.reset();
      Open();
    }
    const int key = (round < 0 ? -round : round) % keys_;
    const std::string name = bench::KeyName(key);
    const std::string value = bench::Value(kServiceIndex + keys_, key, round);
    bool ok = sqlite3_step(begin_) == SQLITE_DONE;
    sqlite3_reset(begin_);
    sqlite3_bind_text(insert_, 1, subDomain_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, value.c_str(), -1, SQLITE_STATIC);
    ok = sqlite3_step(insert_) == SQLITE_DONE && ok;
    sqlite3_reset(insert_);
    ok = sqlite3_step(commit_) == SQLITE_DONE && ok;
    sqlite3_reset(commit_);
    return ok;
  }

  const std::string& path() const { return path_; }
  int checkpoints() const { return checkpoints_; }  // automatic checkpoints since warming up
  int largestLog() const { return largestLog_; }    // most frames the log held
  int warmUpCommits() const { return warmUpCommits_; }  // commits before the first checkpoint

 private:
  static int Hook(void* self, sqlite3* db, const char* name, int frames) {
    SqliteWriter* writer = static_cast<SqliteWriter*>(self);
    writer->frames_ = frames;
    writer->largestLog_ = std::max(writer->largestLog_, frames);
    if (writer->journal_ == Journal::kWalSteady && frames >= kAutoCheckpointFrames) {
      sqlite3_wal_checkpoint(db, name);
      ++writer->checkpoints_;
    }
    return SQLITE_OK;
  }

  void Open() {
    Finalise();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(path_ + suffix);
    db_ = std::make_unique<bench::Database>(path_);
    const bool wal = journal_ != Journal::kDelete;
    db_->Exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    db_->Exec("PRAGMA synchronous=FULL");
    if (wal) sqlite3_wal_hook(db_->handle(), &Hook, this);
    frames_ = 0;
    subDomain_ = bench::SubDomainName(kServiceIndex + keys_);
    bench::SeedDatabase(db_.get(), 1, keys_, kServiceIndex + keys_);
    begin_ = db_->Prepare("BEGIN");
    insert_ = db_->Prepare("INSERT OR REPLACE INTO kv VALUES(?1, ?2, ?3)");
    commit_ = db_->Prepare("COMMIT");
  }

  void Finalise() {
    for (sqlite3_stmt** statement : {&begin_, &insert_, &commit_}) {
      sqlite3_finalize(*statement);
      *statement = nullptr;
    }
  }

  const Journal journal_;
  const int keys_;
  std::string path_;
  std::string subDomain_;
  std::unique_ptr<bench::Database> db_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  int frames_ = 0;
  int checkpoints_ = 0;
  int largestLog_ = 0;
  int warmUpCommits_ = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 100, 1000};
  if (rounds <= 0) bench::Fail("rounds must be positive");

  CacheFolder();
  _QemPCDService* service = QemPCDServiceCreate(nullptr);
  if (service == nullptr) bench::Fail("QemPCDServiceCreate");

  // QEM_BENCH_VARIANTS (names separated by commas) keeps only those, for a profile of one.
  const char* only = std::getenv("QEM_BENCH_VARIANTS");
  const std::string wanted = std::string(",") + (only ? only : "") + ",";
  auto runs = [only, &wanted](const std::string& name) {
    return only == nullptr || wanted.find("," + name + ",") != std::string::npos;
  };

  std::vector<std::unique_ptr<SqliteWriter>> writers;
  std::vector<std::unique_ptr<platform::File>> floorFiles;
  std::vector<std::vector<Variant>> bySize;
  for (int keys : sizes) {
    std::vector<Variant> variants;
    const size_t bytes = bench::SeedDocument(CacheFolder(), kServiceIndex + keys, keys);
    const std::string subDomain = bench::SubDomainName(kServiceIndex + keys);

    if (runs("Service")) {
      variants.emplace_back("Service", keys, bytes, [service, subDomain, keys](int round) {
        const int key = round % keys;
        const std::string value = bench::Value(kServiceIndex + keys, key, round);
        return QemPCDServiceSetValueForKeyInSubDomain(service, value.c_str(),
                                                      bench::KeyName(key).c_str(),
                                                      subDomain.c_str(), PCDStoreCache) == 0;
      });
    }
    const struct {
      const char* name;
      SqliteWriter::Journal journal;
    } journals[] = {{"SqliteDeleteFull", SqliteWriter::Journal::kDelete},
                    {"SqliteWalSteadyFull", SqliteWriter::Journal::kWalSteady},
                    {"SqliteWalGrowthFull", SqliteWriter::Journal::kWalGrowth}};
    for (const auto& journal : journals) {
      if (!runs(journal.name)) continue;
      writers.push_back(std::make_unique<SqliteWriter>(journal.journal, keys));
      SqliteWriter* writer = writers.back().get();
      variants.emplace_back(journal.name, keys, bytes,
                            [writer](int round) { return writer->Write(round); });
    }

    if (!runs("Floor")) {
      bySize.push_back(std::move(variants));
      continue;
    }
    platform::FileOpenOptions options;
    options.write = true;
    options.disposition = platform::FileDisposition::kOpenAlways;
    const std::string path = (WriteRoot() / ("floor-" + std::to_string(keys) + ".bin")).string();
    floorFiles.emplace_back();
    if (platform::OpenFile(path, options, &floorFiles.back()) != 0) bench::Fail("open " + path);
    platform::File* file = floorFiles.back().get();
    auto text = std::make_shared<std::string>(bytes, 'x');
    variants.emplace_back("Floor", keys, bytes, [file, text](int round) {
      (*text)[round % text->size()] ^= 1;
      uint64_t position = 1;
      uint32_t moved = 0;
      return file->Seek(0, &position) == 0 &&
             file->Write(text->data(), static_cast<uint32_t>(text->size()), &moved) == 0 &&
             moved == text->size() && file->SetEndOfFile() == 0 && file->Flush() == 0;
    });
    bySize.push_back(std::move(variants));
  }

  std::mt19937 random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int round = 1; round <= rounds; ++round) {
    for (std::vector<Variant>& variants : bySize) {
      std::vector<Variant*> order;
      for (Variant& variant : variants) order.push_back(&variant);
      std::shuffle(order.begin(), order.end(), random);
      for (Variant* variant : order) {
        const std::clock_t cpuStart = std::clock();
        const auto start = std::chrono::steady_clock::now();
        if (!variant->write(round))
          bench::Fail(variant->name + " write failed at " + std::to_string(variant->keys) +
                      " keys");
        const auto end = std::chrono::steady_clock::now();
        const std::clock_t cpuEnd = std::clock();
        variant->wallUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        variant->cpuUs.push_back(1e6 * static_cast<double>(cpuEnd - cpuStart) / CLOCKS_PER_SEC);
      }
    }
  }

  // What the SQLite variants measured, as comment lines: the steady state goes on being
  // checkpointed when the run fills the log again; the growth state never reaches it.
  for (const auto& writer : writers) {
    std::printf("# %s: %d warm-up commits to the first checkpoint, %d automatic checkpoints "
                "during the run, at most %d frames in the log\n",
                writer->path().c_str(), writer->warmUpCommits(), writer->checkpoints(),
                writer->largestLog());
  }
  for (const std::vector<Variant>& variants : bySize) {
    for (const Variant& variant : variants) {
      std::printf("%s\t%d\t%zu\t%zu\t%.2f\t%.2f\t%.2f\t%.2f\n", variant.name.c_str(), variant.keys,
                  variant.bytes, variant.wallUs.size(), Median(variant.wallUs),
                  *std::min_element(variant.wallUs.begin(), variant.wallUs.end()),
                  *std::max_element(variant.wallUs.begin(), variant.wallUs.end()),
                  Median(variant.cpuUs));
    }
  }
  QemObjectRelease(service);
  // QEM_BENCH_SAVE_DOCUMENTS: a folder that receives a copy of each service document as the
  // run left it (service-<keys>.slc), so that two builds' files can be compared.
  const char* save = std::getenv("QEM_BENCH_SAVE_DOCUMENTS");
  // The service's documents go again: under Wine the cache folder is the prefix's own.
  for (int keys : sizes) {
    std::string fileName;
    SLCacheStore::subDomainToFileName(bench::SubDomainName(kServiceIndex + keys).c_str(),
                                      &fileName);
    const std::string path = CacheFolder() + platform::kPathSeparator + fileName;
    if (save != nullptr && *save != '\0') {
      std::error_code ignored;
      std::filesystem::create_directories(save, ignored);
      std::filesystem::copy_file(
          path, std::filesystem::path(save) / ("service-" + std::to_string(keys) + ".slc"),
          std::filesystem::copy_options::overwrite_existing, ignored);
    }
    platform::RemoveFile(path);
    platform::RemoveFile(path + ".side");
  }
  return 0;
}
