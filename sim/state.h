// Internal state of the simulated phone, shared by the seam binding and the sandbox.
#pragma once

#include <map>
#include <vector>

#include "phone.h"

namespace sim {

struct FdInfo {
    Node node = Node::other;
    int flags = 0;
    int64_t last_write_lo = -1, last_write_hi = -1;  // byte range of the last write
};

struct State {
    Config cfg;
    std::map<int, FdInfo> fds;
    std::vector<Call> calls;
    long ncalls = 0;
    Fault numbered;  // what --fail-call did to its call, once it acted
};

State& state();

// Whether an exclusive open of userdata meets a holder: a mount of it in the simulated mount
// table, or a descriptor of this run that opened it exclusively.
bool userdata_busy();

}  // namespace sim
