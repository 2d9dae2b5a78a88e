// The hub's handle for code that only passes it on (the servers' headers).
#pragma once

#include <memory>

namespace pelk {

class Hub;
using HubPtr = std::shared_ptr<Hub>;

}  // namespace pelk
