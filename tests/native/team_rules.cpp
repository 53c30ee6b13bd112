// The rules by which a call's team is decided (runtime/teams.cpp), driven
// with readings made up by the test instead of the machine's. Commands, one a
// line on standard input; each answer a line on standard output:
//
//   at MS                  the clock, in milliseconds (only forward)
//   cpus C…                the calling thread's CPUs
//   online N               CPUs online (and those the OpenMP runtime counted)
//   busy C RATE            CPU C busy RATE of the time from now on (0…1);
//                          C may be a range FIRST-LAST
//   own RATE               the process's CPU time from now on, in CPUs
//   runnable N             the machine's runnable tasks now
//   quota Q                the process's quota in CPUs (0: none)
//   decide NAME WANT       → the team of call NAME, asking for WANT
//   fixed NAME TEAM        call NAME holds TEAM whatever the load
//   due NAME               → 1 when call NAME decides again at its next region
//   release NAME           call NAME ends
//   pool N                 the calling thread's last region ran on N threads
//   other N                another thread's pool keeps N threads (0: that thread ends)
//   free                   → the CPUs other programs leave free
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <condition_variable>
#include <vector>

#include "runtime/teams.hpp"

namespace teams = sorvane::rt::teams;

namespace {

constexpr unsigned kCpus = 64;
constexpr double kTicks = 100.0;

class MadeUp final : public teams::Source {
public:
    std::int64_t now_ns() override { return now_; }
    std::int64_t process_cpu_ns() override { return static_cast<std::int64_t>(own_ns_); }
    bool cpu_times(std::uint64_t* busy, std::uint64_t* total, unsigned max) override {
        // Whole ticks, as /proc/stat counts them.
        for (unsigned c = 0; c < online_ && c < max; ++c) {
            busy[c] = static_cast<std::uint64_t>(busy_ns_[c] * kTicks / 1e9);
            total[c] = static_cast<std::uint64_t>(static_cast<double>(now_) * kTicks / 1e9);
        }
        return true;
    }
    double ticks() override { return kTicks; }
    long runnable() override { return runnable_; }
    unsigned online() override { return online_; }
    unsigned openmp_cpus() override { return openmp_; }
    double quota() override { return quota_; }
    unsigned affinity(unsigned char* mask, unsigned max) override {
        unsigned n = 0;
        for (unsigned c = 0; c < max; ++c) {
            mask[c] = c < kCpus && mine_[c];
            n += mask[c];
        }
        return n;
    }

    /// Moves the clock to `ns`, counting the busy time meanwhile.
    void advance(std::int64_t ns) {
        const double dt = static_cast<double>(ns - now_);
        for (unsigned c = 0; c < kCpus; ++c) busy_ns_[c] += rate_[c] * dt;
        own_ns_ += own_rate_ * dt;
        now_ = ns;
    }

    std::int64_t now_ = 1'000'000'000;
    double busy_ns_[kCpus] = {}, rate_[kCpus] = {};
    double own_ns_ = 0.0, own_rate_ = 0.0;
    bool mine_[kCpus] = {};
    unsigned online_ = 8;
    unsigned openmp_ = 8;
    long runnable_ = 1;
    double quota_ = 0.0;
};

/// A thread that keeps a pool of its own until told to end.
class Other {
public:
    explicit Other(unsigned threads) : thread_([this, threads] {
        teams::note_pool(threads);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            noted_ = true;
        }
        changed_.notify_all();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return end_; });
    }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return noted_; });
    }
    ~Other() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            end_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool noted_ = false, end_ = false;
    std::thread thread_;
};

}  // namespace

int main() {
    MadeUp source;
    for (unsigned c = 0; c < 8; ++c) source.mine_[c] = true;
    teams::use_source(&source);
    std::map<std::string, teams::Hold> holds;
    std::vector<Other*> others;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        if (!(in >> command)) continue;
        if (command == "at") {
            double ms;
            in >> ms;
            source.advance(static_cast<std::int64_t>(ms * 1e6) + 1'000'000'000);
        } else if (command == "cpus") {
            for (bool& m : source.mine_) m = false;
            for (unsigned c; in >> c;) source.mine_[c] = true;
        } else if (command == "online") {
            in >> source.online_;
            source.openmp_ = source.online_;
        } else if (command == "busy") {
            // "busy C RATE" or "busy FIRST-LAST RATE"
            std::string cpus;
            double rate;
            in >> cpus >> rate;
            const std::size_t dash = cpus.find('-');
            const unsigned first = std::stoul(cpus.substr(0, dash));
            const unsigned last = dash == std::string::npos ? first : std::stoul(cpus.substr(dash + 1));
            for (unsigned c = first; c <= last && c < kCpus; ++c) source.rate_[c] = rate;
        } else if (command == "own") {
            in >> source.own_rate_;
        } else if (command == "runnable") {
            in >> source.runnable_;
        } else if (command == "quota") {
            in >> source.quota_;
        } else if (command == "decide") {
            std::string name;
            std::uint64_t want;
            in >> name >> want;
            std::cout << teams::decide(holds[name], want) << std::endl;
        } else if (command == "fixed") {
            std::string name;
            unsigned team;
            in >> name >> team;
            teams::hold_fixed(holds[name], team);
        } else if (command == "due") {
            std::string name;
            in >> name;
            std::cout << (teams::due(holds[name]) ? 1 : 0) << std::endl;
        } else if (command == "release") {
            std::string name;
            in >> name;
            teams::release(holds[name]);
        } else if (command == "pool") {
            unsigned n;
            in >> n;
            teams::note_pool(n);
        } else if (command == "other") {
            unsigned n;
            in >> n;
            if (n == 0) {
                for (Other* o : others) delete o;
                others.clear();
            } else {
                others.push_back(new Other(n));
            }
        } else if (command == "free") {
            std::cout << teams::free_cpus() << std::endl;
        } else {
            std::cerr << "unknown command: " << command << std::endl;
            return 2;
        }
    }
    for (Other* o : others) delete o;
    return 0;
}
