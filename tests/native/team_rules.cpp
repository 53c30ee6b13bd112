// The rules by which a call's team is decided (runtime/teams.cpp), driven
// with readings made up by the test instead of the machine's. Commands, one a
// line on standard input; each answer a line on standard output:
//
//   at MS                  the clock, in milliseconds (only forward)
//   cpus C…                the calling thread's CPUs
//   online N               CPUs online
//   busy C RATE            CPU C busy RATE of the time from now on (0…1);
//                          C may be a range FIRST-LAST
//   own RATE [C…]          the process's CPU time from now on, in CPUs, spread
//                          over CPUs C… (its threads there, each running
//                          while its CPU's share is at least a half;
//                          default: CPU 0) beside the calling thread
//   runnable N             the machine's runnable tasks now
//   quota Q                the process's quota in CPUs (0: none)
//   decide NAME WANT       → the team of call NAME, asking for WANT
//   fixed NAME TEAM        call NAME holds TEAM whatever the load
//   due NAME               → 1 when call NAME decides again at its next region
//   release NAME           call NAME ends
//   free                   → the CPUs other programs leave free
#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/teams.hpp"

namespace teams = sorvane::rt::teams;

namespace {

constexpr unsigned kCpus = 64;
constexpr double kTicks = 100.0;

class MadeUp final : public teams::Source {
public:
    std::int64_t now_ns() override { return now_; }
    std::int64_t process_cpu_ns() override {
        double all = 0.0;
        for (double ns : own_ns_) all += ns;
        return static_cast<std::int64_t>(all);
    }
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
    double quota() override { return quota_; }
    unsigned affinity(unsigned char* mask, unsigned max) override {
        unsigned n = 0;
        for (unsigned c = 0; c < max; ++c) {
            mask[c] = c < kCpus && mine_[c];
            n += mask[c];
        }
        return n;
    }

    long threads(Thread* out, unsigned max) override {
        // The calling thread, running, then one thread on each CPU the
        // process's time goes to.
        long n = 0;
        if (max > 0) out[n++] = {1, 0, 0, true};
        for (unsigned c = 0; c < kCpus && static_cast<unsigned long>(n) < max; ++c)
            if (own_ns_[c] > 0.0 || own_rate_[c] > 0.0)
                out[n++] = {static_cast<long>(100 + c), static_cast<std::uint64_t>(own_ns_[c] * kTicks / 1e9), c,
                            own_rate_[c] >= 0.5};
        return n;
    }

    /// Moves the clock to `ns`, counting the busy time meanwhile.
    void advance(std::int64_t ns) {
        const double dt = static_cast<double>(ns - now_);
        for (unsigned c = 0; c < kCpus; ++c) {
            busy_ns_[c] += rate_[c] * dt;
            own_ns_[c] += own_rate_[c] * dt;
        }
        now_ = ns;
    }

    std::int64_t now_ = 1'000'000'000;
    double busy_ns_[kCpus] = {}, rate_[kCpus] = {};
    double own_ns_[kCpus] = {}, own_rate_[kCpus] = {};
    bool mine_[kCpus] = {};
    unsigned online_ = 8;
    long runnable_ = 1;
    double quota_ = 0.0;
};

}  // namespace

int main() {
    MadeUp source;
    for (unsigned c = 0; c < 8; ++c) source.mine_[c] = true;
    teams::use_source(&source);
    std::map<std::string, teams::Hold> holds;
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
            double rate;
            in >> rate;
            std::vector<unsigned> cpus;
            for (unsigned c; in >> c;) cpus.push_back(c);
            if (cpus.empty()) cpus.push_back(0);
            for (double& r : source.own_rate_) r = 0.0;
            for (unsigned c : cpus) source.own_rate_[c] = rate / static_cast<double>(cpus.size());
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
        } else if (command == "free") {
            std::cout << teams::free_cpus() << std::endl;
        } else {
            std::cerr << "unknown command: " << command << std::endl;
            return 2;
        }
    }
    return 0;
}
