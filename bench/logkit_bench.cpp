// Throughput of the logging kit against spdlog's asynchronous file logger.
//
//   logkit_bench [N] [logkit|spdlog] [--runs R]
//
// Four threads each log N records of about 100 bytes (default 1,000,000) through one logger,
// through our kit and through spdlog, each into its own temporary folder; R pairs (default 1),
// the two taking turns to go first. The clock runs from starting the threads until the logger
// has been stopped and has written everything. Afterwards every record is counted in the files,
// per thread. Prints both rates of each run, each pair's ratio and the median of the per-pair
// ratios; exits with 1 when either lost a record. "logkit" or "spdlog" runs only that one (for
// profiling).
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "load_watch.h"
#include "platform/logkit.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int kThreads = 4;
constexpr std::string_view kMarker = "bench-record t";

// "bench-record t<thread> #<seq, 9 digits> " padded with letters to 100 bytes.
class Message {
 public:
  explicit Message(int thread) {
    text_ = std::string(kMarker) + std::to_string(thread) + " #000000000 ";
    digits_ = text_.size() - 10;
    while (text_.size() < 100) text_ += static_cast<char>('a' + text_.size() % 26);
  }
  std::string_view Set(std::uint32_t seq) {
    for (std::size_t i = 0; i < 9; ++i) {
      text_[digits_ + 8 - i] = static_cast<char>('0' + seq % 10);
      seq /= 10;
    }
    return text_;
  }

 private:
  std::string text_;
  std::size_t digits_ = 0;
};

// Counts the records of each thread in every file of a folder, checking each thread's order.
struct Count {
  std::array<std::uint64_t, kThreads> perThread{};
  std::uint64_t outOfOrder = 0;
};

Count CountRecords(const stdfs::path& folder) {
  Count count;
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::directory_iterator(folder)) files.push_back(e.path());
  std::sort(files.begin(), files.end());  // the kit's names sort by time, then index
  std::vector<char> buffer(1 << 20);
  std::string carry;
  const auto line = [&](std::string_view l) {
    const auto at = l.find(kMarker);
    if (at == std::string_view::npos || at + kMarker.size() + 12 > l.size()) return;
    const int t = l[at + kMarker.size()] - '0';
    if (t < 0 || t >= kThreads) return;
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < 9; ++i)
      seq = seq * 10 + static_cast<std::uint64_t>(l[at + kMarker.size() + 3 + i] - '0');
    auto& n = count.perThread[static_cast<std::size_t>(t)];
    if (seq != n) ++count.outOfOrder;
    ++n;
  };
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      std::string_view chunk(buffer.data(), static_cast<std::size_t>(in.gcount()));
      while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          carry.append(chunk);
          break;
        }
        if (carry.empty()) {
          line(chunk.substr(0, nl));
        } else {
          carry.append(chunk.substr(0, nl));
          line(carry);
          carry.clear();
        }
        chunk.remove_prefix(nl + 1);
      }
    }
    if (!carry.empty()) line(carry);
    carry.clear();
  }
  return count;
}

// Runs the producers; returns the seconds from their start until `finish` has returned.
double Run(std::uint32_t perThread, const std::function<void(int, std::string_view)>& log,
           const std::function<void()>& finish) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, perThread, &log] {
        Message message(t);
        for (std::uint32_t i = 0; i < perThread; ++i) log(t, message.Set(i));
      });
    }
  }
  finish();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Report(const char* name, const stdfs::path& folder, std::uint32_t perThread, double seconds) {
  const Count count = CountRecords(folder);
  std::uint64_t total = 0;
  bool complete = count.outOfOrder == 0;
  for (auto n : count.perThread) {
    total += n;
    complete = complete && n == perThread;
  }
  std::printf("%-13s %llu of %llu records in %.2f s = %.3f M records/s%s\n", name,
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(perThread) * kThreads, seconds,
              static_cast<double>(total) / seconds / 1e6, complete ? "" : "  RECORDS MISSING OR OUT OF ORDER");
  return complete;
}

double RunLogkit(std::uint32_t perThread, const stdfs::path& folder) {
  using namespace cvn;
  logkit::Configure("[Bench]\npath = " + folder.string() + "/\nname=bench\nfileline = 0\n");
  const logkit::LoggerId id = logkit::FindLogger("Bench");
  logkit::Start();
  return Run(
      perThread,
      [id](int, std::string_view message) {
        if (logkit::IsEnabled(id, logkit::kInfo)) logkit::Push(id, logkit::kInfo, message, __FILE__, __LINE__);
      },
      [] { logkit::Stop(); });
}

double RunSpdlog(std::uint32_t perThread, const stdfs::path& folder) {
  spdlog::init_thread_pool(8192, 1);  // spdlog's defaults: 8,192 queued records, one thread
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench", (folder / "bench.log").string(), true);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %l %v");
  return Run(
      perThread, [&logger](int, std::string_view message) { logger->info(message); },
      [&logger] {
        logger.reset();
        spdlog::shutdown();  // drains the queue and joins the pool's thread
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t perThread = 1000000;
  std::string only;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "logkit" || arg == "spdlog") only = arg;
    else perThread = static_cast<std::uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
  }
  const bool runOurs = only.empty() || only == "logkit";
  const bool runTheirs = only.empty() || only == "spdlog";
  std::random_device random;
  const stdfs::path root = stdfs::temp_directory_path() / ("cvn-logbench-" + std::to_string(random()));
  std::printf("%d threads x %u records of ~100 bytes, %d run(s) each, files under %s\n", kThreads, perThread, runs,
              root.c_str());

  cvn::bench::LoadWatch load;
  bool complete = true;
  std::vector<double> ratios;
  for (int r = 0; r < runs; ++r) {
    double oursSeconds = 0, theirSeconds = 0;
    // Take turns to go first, so neither always meets the other's write-back.
    for (int k = 0; k < 2; ++k) {
      const bool ours = (k == 0) == (r % 2 == 0);
      if (!(ours ? runOurs : runTheirs)) continue;
      // The files of one run at a time: 4M records fill about 0.5 GB.
      const stdfs::path folder = root / (ours ? "logkit" : "spdlog");
      stdfs::create_directories(folder);
      if (ours) {
        oursSeconds = RunLogkit(perThread, folder);
        complete = Report("logkit", folder, perThread, oursSeconds) && complete;
      } else {
        theirSeconds = RunSpdlog(perThread, folder);
        complete = Report("spdlog async", folder, perThread, theirSeconds) && complete;
      }
      stdfs::remove_all(folder);
      load.Sample();
    }
    if (runOurs && runTheirs) {
      ratios.push_back(theirSeconds / oursSeconds);
      std::printf("run %d: ratio logkit/spdlog %.2f\n", r + 1, ratios.back());
    }
    std::fflush(stdout);
  }
  if (runOurs && runTheirs) {
    std::printf("ratio logkit/spdlog, median of the %d pairs: %.2f (goal >= 3.00)\n", runs, cvn::bench::Median(ratios));
    std::printf("load average: highest %.2f during the run, %u processors\n", load.highest(), load.processors());
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return complete ? 0 : 1;
}
